#!/bin/bash
# The filter's includes against its layers: a file of kernel/filter includes
# the headers of its own layer and of the layers below, never one above. The
# layers are the "Files:" lines of kernel/filter/README.md, the bottom one
# first. Names every offending include, and every file in no layer or in two.
#
#   include_order_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: include_order_test.sh SOURCE_DIR}
dir=$src/kernel/filter
readme=$dir/README.md

declare -A layer=()
names=("")
while IFS= read -r heading; do
  names+=("${heading#\#\#\# }")
done < <(grep '^### [0-9]' "$readme")

status=0
n=0
while IFS= read -r line; do
  n=$((n + 1))
  for stem in $(grep -o '`[a-z_0-9]*`' <<<"$line" | tr -d '`'); do
    if [[ -n ${layer[$stem]:-} ]]; then
      echo "kernel/filter/README.md: $stem stands in layers ${layer[$stem]} and $n"
      status=1
    fi
    layer[$stem]=$n
  done
done < <(grep '^Files: ' "$readme")
if ((n == 0 || n + 1 != ${#names[@]})); then
  echo "kernel/filter/README.md: $n \"Files:\" lines, $((${#names[@]} - 1)) numbered layer headings"
  exit 1
fi

files=0
includes=0
for f in "$dir"/*.h "$dir"/*.cpp; do
  base=$(basename "$f")
  stem=${base%.*}
  files=$((files + 1))
  own=${layer[$stem]:-}
  if [[ -z $own ]]; then
    echo "kernel/filter/$base: in no layer of kernel/filter/README.md"
    status=1
    continue
  fi
  while IFS=: read -r lineno header; do
    [[ -f $dir/$header.h ]] || continue   # kernel/include, crypto/, the C library
    includes=$((includes + 1))
    their=${layer[$header]:-}
    if [[ -z $their ]]; then
      echo "kernel/filter/$base:$lineno: includes $header.h, which is in no layer"
      status=1
    elif ((their > own)); then
      echo "kernel/filter/$base:$lineno: includes $header.h (${names[$their]})," \
        "a layer above its own (${names[$own]})"
      status=1
    fi
  done < <(grep -nE '^#[[:space:]]*include[[:space:]]*"' "$f" |
    sed -nE 's|^([0-9]+):#[[:space:]]*include[[:space:]]*"(kernel/filter/)?([a-z_0-9]+)\.h".*|\1:\3|p')
done

if ((status == 0)); then
  echo "kernel/filter: $files files, $includes includes of its own headers, none above its layer"
fi
exit $status
