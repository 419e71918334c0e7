#!/usr/bin/env bash
# Many runs at once in one folder, against the folder's guard: WORKERS workers each make RUNS runs,
# each with a text of its own, and a stand-in builder that waits 0-20 ms, copies the work file into
# the run's document, removes the work file in the given share of runs, and waits 0-20 ms again.
# Every run that ends with status 0 must leave a document of its own text; a refused run (status
# 1, "I/O error 32.") none. Prints the counts. Not part of the tests: its outcome depends on timing.
#
#   tools/stress-guard.sh PARPREP [WORKERS] [RUNS] [REMOVE_PERCENT]
set -euo pipefail
program=$(realpath "$1")
workers=${2:-4}
runs=${3:-300}
remove=${4:-50}
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/bin" "$folder/run"
cat >"$folder/bin/par.exe" <<BUILDER
#!/bin/bash
# c -a "stream" NAME.pdb NAME sQST appl WrkFile.tmp
sleep "0.0\$((RANDOM % 20))"
cp WrkFile.tmp "\$4" 2>/dev/null
((RANDOM % 100 < $remove)) && rm -f WrkFile.tmp
sleep "0.0\$((RANDOM % 20))"
exit 0
BUILDER
chmod +x "$folder/bin/par.exe"

worker() {
  local w=$1 n name status
  for ((n = 0; n < runs; n++)); do
    name="w$w-$n"
    printf '%s line 1\r\n%s line 2\r\n' "$name" "$name" >"$name.txt"
    status=0
    PATH="$folder/bin:$PATH" "$program" "-$name.txt" >"$name.log" 2>&1 || status=$?
    echo "$name $status"
  done
}

cd "$folder/run"
for ((w = 0; w < workers; w++)); do worker "$w" >"status-$w" & done
wait

ended=0 refused=0 other=0 wrong=0
while read -r name status; do
  case $status in
    0)
      ended=$((ended + 1))
      expected=$(printf '%s line 1\n\r%s line 2\n\r' "$name" "$name" | od -An -c)
      [ "$(od -An -c "$name.pdb" 2>/dev/null)" = "$expected" ] || wrong=$((wrong + 1))
      ;;
    1) refused=$((refused + 1)) ;;
    *) other=$((other + 1)) ;;
  esac
done < <(cat status-*)
echo "runs $((workers * runs)): ended $ended, refused $refused, other $other;" \
  "wrong or missing documents among the ended runs: $wrong"
