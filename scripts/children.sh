# Sourced: signals and waits for the background children of this shell by
# its job table. Bash reaps a child as soon as it ends, whether or not the
# script waits for it, and from then on its pid may be another process's:
# a pid kept in a variable is signalled here only while the table still
# holds that child unreaped, never after.
#
#   pids                       the children to end on exit; the script adds
#                              them ($! of a simple command), reap drops them
#   child_running PID          the child has not ended (or not been reaped)
#   signal_children SIG PID... SIG to each that has not; the others are
#                              left alone
#   reap PID                   waits for the child, drops it from pids; its
#                              exit status
#   stop_child PID             SIGTERM, SIGKILL when it still runs 5 s
#                              later; reaped
pids=()

child_running() {  # pid
  jobs -rp | grep -qx -- "$1"
}

signal_children() {  # signal pid...
  local sig=$1 pid job
  shift
  for pid; do
    job=$(jobs -l | sed -nE "s/^\[([0-9]+)\][-+ ]+$pid .*/\1/p")
    # With a job spec, bash signals only the processes of the job it has
    # not reaped, and holds SIGCHLD off meanwhile: none can end and be
    # reaped between its look and the signal.
    if [ -n "$job" ]; then kill -s "$sig" "%$job" 2>/dev/null || true; fi
  done
}

reap() {  # pid
  local status=0 keep=() pid
  wait "$1" 2>/dev/null || status=$?
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
  pids=("${keep[@]}")
  return "$status"
}

stop_child() {  # pid
  signal_children TERM "$1"
  for _ in $(seq 50); do
    child_running "$1" || break
    sleep 0.1
  done
  signal_children KILL "$1"
  reap "$1" || true
}
