#!/usr/bin/env bash
# Fails when a row of a mutant list no longer applies to the sources: its file is missing, its
# text to change does not occur exactly once there, it changes nothing, or its name is used
# twice. tools/mutants.sh would only skip such a row, and the list would measure less than it
# says. Run by tools/lint.sh.
#   tools/check-mutant-lists.sh [LIST...]   default: tools/mutants.txt tools/mutants-windows.txt
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/mutant-rows.sh"
if [ $# -eq 0 ]; then
  set -- "$root/tools/mutants.txt" "$root/tools/mutants-windows.txt"
fi

status=0
for list in "$@"; do
  declare -A seen=()
  line_number=0
  while IFS= read -r -u 3 line; do
    line_number=$((line_number + 1))
    [[ -z $line || $line == \#* ]] && continue
    where="$list:$line_number"
    IFS=$'\t' read -r name file old new extra <<<"$line"
    if [[ -z $name || -z $file || -z $old || -n $extra ]] || [[ $line != *$'\t'*$'\t'*$'\t'* ]]; then
      echo "$where: not four fields separated by tabs" >&2
      status=1
      continue
    fi
    if [ -n "${seen[$name]+set}" ]; then
      echo "$where: $name is the name of another row too" >&2
      status=1
    fi
    seen[$name]=1
    if [ ! -f "$root/$file" ]; then
      echo "$where: $name names $file, which does not exist" >&2
      status=1
    elif read_file_text text "$root/$file" && ! occurs_once "$text" "$old"; then
      echo "$where: $name: its text to change does not occur exactly once in $file" >&2
      status=1
    elif [ "$old" = "$new" ]; then
      echo "$where: $name changes nothing" >&2
      status=1
    fi
  done 3<"$list"
  unset seen
done
exit $status
