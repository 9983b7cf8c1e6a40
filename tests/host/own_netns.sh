# Sourced first by the host's shell tests that run in a network namespace of
# their own, with the script's arguments: without root the test is skipped
# (status 77); else the script runs again, whole, in a fresh namespace
# (unshare -n: no named namespace to clean up, gone with the script).
if [ "$(id -u)" != 0 ]; then
  echo "needs root for a network namespace and /run: skipped"
  exit 77
fi
[ -n "${ZOR_OWN_NETNS:-}" ] || exec env ZOR_OWN_NETNS=1 unshare -n bash "$0" "$@"
