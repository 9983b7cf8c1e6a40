#!/bin/bash
# scripts/shuffle-units.sh on a build of its own (made here): unit test
# programs that ctest lists, one that fails among them or not. The run
# fails, with the failing program's output and the line that repeats it,
# when a program fails or crashes, and when there is no program to run;
# it passes when every program passes; every program gets the seed and the
# arguments.
#
#   shuffle_units_test.sh SOURCE_DIR
set -euo pipefail
script=${1:?usage: shuffle_units_test.sh SOURCE_DIR}/scripts/shuffle-units.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

# A build of programs named after what they do: each writes its arguments
# beside itself, then passes, fails or crashes.
make_build() {
  local build=$work/$1 program
  shift
  rm -rf "$build"
  mkdir -p "$build"
  : >"$build/CTestTestfile.cmake"
  for program in "$@"; do
    {
      echo '#!/bin/bash'
      echo "echo \"\$*\" >\"\$(dirname \"\$0\")/$program.args\""
      echo "echo \"$program ran\""
      case $program in
        passes*) echo 'exit 0' ;;
        fails*) echo 'exit 1' ;;
        crashes*) echo 'kill -SEGV $$' ;;
      esac
    } >"$build/$program"
    chmod +x "$build/$program"
    echo "add_test($program.Case \"$build/$program\" \"--gtest_filter=Case.*\")" >>"$build/CTestTestfile.cmake"
  done
  echo "$build"
}

# Runs the script on a build: its status into $status, its words into $out.
shuffle() {
  status=0
  out=$(BUILD_DIR=$1 SEED=4242 JOBS=2 bash "$script" --gtest_repeat=2 2>&1) || status=$?
}

# Builds, what the run must end with, and the words it must say.
cases=(
  'passes_a passes_b|0|2 unit test programs shuffled with seed 4242 in [0-9]+ s; 0 failed$'
  'passes_a fails_b|1|; 1 failed$'
  'fails_a passes_b fails_c|1|; 2 failed$'
  'passes_a crashes_b|1|FAILED \(status 139\): \(cd .* && .*/crashes_b --gtest_shuffle --gtest_random_seed=4242 --gtest_repeat=2\)$'
  'passes_a fails_b|1|^fails_b ran$'
  'passes_a fails_b|1|^FAILED \(status 1\): \(cd .* && .*/fails_b --gtest_shuffle --gtest_random_seed=4242 --gtest_repeat=2\)$'
  '|1|no unit test program in'
)
for c in "${cases[@]}"; do
  IFS='|' read -r programs want words <<<"$c"
  # shellcheck disable=SC2086  # one word a program
  build=$(make_build b $programs)
  shuffle "$build"
  [ "$status" -ne 0 ] && got=1 || got=0
  [ "$got" = "$want" ] || fail "[$programs]: status $status, want $([ "$want" = 0 ] && echo 0 || echo "not 0"): $out"
  grep -Eq -- "$words" <<<"$out" || fail "[$programs]: no line matches \"$words\" in: $out"
  for program in $programs; do
    [ "$(cat "$build/$program.args")" = "--gtest_shuffle --gtest_random_seed=4242 --gtest_repeat=2" ] ||
      fail "[$programs]: $program was run with: $(cat "$build/$program.args" 2>/dev/null)"
  done
done

# A build directory that ctest cannot list fails the run too.
shuffle "$work/none"
[ "$status" -ne 0 ] || fail "a missing build passed: $out"
echo "shuffle-units: ${#cases[@]} builds and a missing one, ok"
