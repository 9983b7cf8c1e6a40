#!/bin/bash
# The filter's includes against its layers: a file of kernel/filter includes
# the headers of its own layer and of the layers below, never one above. The
# layers are the "Files:" lines of kernel/filter/README.md, the bottom one
# first. Names every offending include, and every file in no layer or in two.
# An include is read in every spelling the compiler takes (spaces or tabs
# around "#" or its digraph "%:", comments between, quotes or angle
# brackets, "./" and "../" in the path) and found as the compiler finds it:
# a quoted name first beside the file, then on the include path the filter
# is built with (kernel/include, the source tree).
#
#   include_order_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?usage: include_order_test.sh SOURCE_DIR}" && pwd)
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

# Every include directive of a file as "LINE <name>" or "LINE \"name\"".
# Comments within a line are spaces to the preprocessor, so they go first.
includes_of() {
  sed -E 's#/\*([^*]|\*+[^*/])*\*+/# #g' "$1" |
    grep -nE '^[[:space:]]*(#|%:)[[:space:]]*include[[:space:]]*[<"]' |
    sed -nE 's/^([0-9]+):[[:space:]]*(#|%:)[[:space:]]*include[[:space:]]*(<[^>]*>|"[^"]*").*/\1 \3/p'
}

# The path without "." and "dir/.." steps.
normal_path() {
  local part out=()
  local -a parts
  IFS=/ read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    case $part in
      "" | .) ;;
      ..) ((${#out[@]})) && unset 'out[-1]' ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  echo "/${out[*]}"
}

# The stem of the filter's header that an include spelled "name" or <name>
# names, found as the compiler finds it; fails for any other file.
filter_header() {
  local name=${1:1:${#1}-2} place found
  local -a places=("$src/kernel/include" "$src")
  [[ $1 == \"* ]] && places=("$dir" "${places[@]}")
  for place in "${places[@]}"; do
    if [[ -f $place/$name ]]; then
      found=$(normal_path "$place/$name")
      [[ ${found%/*} == "$dir" && $found == *.h ]] || return 1
      found=${found##*/}
      echo "${found%.h}"
      return 0
    fi
  done
  return 1
}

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
  while read -r lineno spelled; do
    header=$(filter_header "$spelled") || continue   # kernel/include, crypto/, the C library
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
  done < <(includes_of "$f")
done

if ((status == 0)); then
  echo "kernel/filter: $files files, $includes includes of its own headers, none above its layer"
fi
exit $status
