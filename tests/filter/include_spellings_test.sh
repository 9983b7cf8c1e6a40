#!/bin/bash
# include_order_test.sh against a filter of two layers (a fixture made
# here): a file of the lower layer that includes the upper layer's header
# fails in every spelling the compiler reads, and names the line; includes
# the compiler finds elsewhere, or that are no includes, pass.
#
#   include_spellings_test.sh SOURCE_DIR
set -euo pipefail
checker=${1:?usage: include_spellings_test.sh SOURCE_DIR}/tests/filter/include_order_test.sh
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture/kernel/filter" "$fixture/kernel/include"
cat >"$fixture/kernel/filter/README.md" <<'EOF'
### 1. low
Files: `low`
### 2. high
Files: `high`
EOF
touch "$fixture/kernel/filter/low.h" "$fixture/kernel/filter/high.h" "$fixture/kernel/include/kern_host.h"
echo '#include "low.h"' >"$fixture/kernel/filter/high.cpp"

tab=$'\t'
# Each line of low.cpp after its first, and whether it includes high.h.
cases=(
  'above|#include "high.h"'
  'above|#include "kernel/filter/high.h"'
  'above|#include <kernel/filter/high.h>'
  'above|#include "./high.h"'
  'above|#include "../filter/high.h"'
  'above|#include "../../kernel/filter/./high.h"'
  'above|#include <kernel/include/../filter/high.h>'
  'above|  #include "high.h"'
  'above|#  include "high.h"'
  'above|  #  include "high.h"'
  "above|$tab#${tab}include$tab\"high.h\""
  'above|#include<kernel/filter/high.h>'
  'above|%:include "high.h"'
  'above|/* why */ #include "high.h"'
  'above|#/**/include /**/"high.h" // why'
  'fine|#include "low.h"'
  'fine|#include <kernel/filter/low.h>'
  'fine|#include "kern_host.h"'
  'fine|#include "../include/kern_host.h"'
  'fine|#include <stdint.h>'
  'fine|// #include "high.h"'
  'fine| * #include "high.h"'
)
failures=0
for c in "${cases[@]}"; do
  want=${c%%|*} line=${c#*|}
  printf '#include "low.h"\n%s\n' "$line" >"$fixture/kernel/filter/low.cpp"
  status=0
  out=$(bash "$checker" "$fixture" 2>&1) || status=$?
  if [ "$want" = above ]; then
    if [ "$status" = 1 ] && grep -q '^kernel/filter/low.cpp:2: includes high.h (2. high)' <<<"$out"; then continue; fi
  elif [ "$status" = 0 ]; then
    continue
  fi
  echo "FAIL: [$line] wants $want, got status $status: $out"
  failures=$((failures + 1))
done
[ "$failures" = 0 ] && echo "include spellings: ${#cases[@]} cases, ok"
