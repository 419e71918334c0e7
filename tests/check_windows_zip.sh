#!/usr/bin/env bash
# check_windows_zip.sh CPACK TREE WINE: packs the Windows build TREE into its ZIP as a user gets
# it, unpacks it, and checks what a Windows user finds: one folder holding a stripped parprep.exe,
# README.txt and LICENSE.txt with CR LF line ends, and a parprep.exe that runs from that folder
# under WINE with a builder beside it, as the current folder and through PATH.
# WINEPREFIX and WINEDEBUG come from the environment.
set -euo pipefail
cpack=$1
tree=$2
wine=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_windows_zip: $*" >&2; exit 1; }

"$cpack" -G ZIP --config "$tree/CPackConfig.cmake" -B "$scratch/pack" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
zips=("$scratch"/pack/parprep-*.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "expected one ZIP, found: ${zips[*]}"
zip=${zips[0]}
folder_name=$(basename "$zip" .zip)
echo "$(basename "$zip"): $(stat -c %s "$zip") bytes"

# The layout: one folder, three files, nothing else.
entries=$(unzip -Z1 "$zip" | sort)
expected_entries=$(printf '%s\n' "$folder_name/" "$folder_name/LICENSE.txt" \
  "$folder_name/README.txt" "$folder_name/parprep.exe" | sort)
# Some archivers leave out the folder's own entry; the files are what matter.
[ "$(grep -v '/$' <<<"$entries")" = "$(grep -v '/$' <<<"$expected_entries")" ] &&
  ! grep -v "^$folder_name/" <<<"$entries" | grep -q . ||
  fail "the ZIP holds
$entries
instead of
$expected_entries"
unzip -q "$zip" -d "$scratch/unpacked"
folder="$scratch/unpacked/$folder_name"

# Text files for Notepad: CR LF after every line, no other CR or LF, plain ASCII or UTF-8 with a
# byte-order mark.
check_text() {
  local file=$1 name
  name=$(basename "$file")
  [ -s "$file" ] || fail "$name is empty"
  [ "$(tail -c 2 "$file" | od -An -tx1 | tr -d ' ')" = 0d0a ] || fail "$name does not end in CR LF"
  local lf cr pairs
  lf=$(tr -cd '\n' <"$file" | wc -c)
  cr=$(tr -cd '\r' <"$file" | wc -c)
  pairs=$(grep -c $'\r$' "$file")
  [ "$lf" -eq "$pairs" ] && [ "$cr" -eq "$pairs" ] ||
    fail "$name has $lf LF and $cr CR, but only $pairs CR LF pairs"
  if [ "$(head -c 3 "$file" | od -An -tx1 | tr -d ' ')" = efbbbf ]; then
    iconv -f UTF-8 -t UTF-8 "$file" >/dev/null || fail "$name is not UTF-8"
  elif LC_ALL=C grep -q '[^[:print:][:space:]]' "$file"; then
    fail "$name is neither plain ASCII nor UTF-8 with a byte-order mark"
  fi
}
check_text "$folder/README.txt"
check_text "$folder/LICENSE.txt"
version=${folder_name#parprep-}
version=${version%-*}
head -1 "$folder/README.txt" | grep -q "^parprep $version for Windows" ||
  fail "README.txt does not start with the package's version $version"

# Stripped: no symbol table and no debugging sections.
objdump=$(sed -n 's/^CMAKE_OBJDUMP:FILEPATH=//p' "$tree/CMakeCache.txt")
"$objdump" -t "$folder/parprep.exe" | grep -q '^no symbols' || fail "parprep.exe has a symbol table"
! "$objdump" -h "$folder/parprep.exe" | grep -q ' \.debug' || fail "parprep.exe has debugging data"
echo "parprep.exe: $(stat -c %s "$folder/parprep.exe") bytes, stripped"

# One run: parprep's lines exactly, each ending in CR LF. The builder prints a line of its own,
# which must stand between the builder's two messages, since it shares parprep's output.
run_notes() {
  local where=$1 output=$2
  printf 'one\r\ntwo\r\n' >"$where/notes.txt"
  local status=0
  (cd "$where" && PARTEST_PRINT="builder output" "$wine" "${@:3}" -notes.txt >"$output") ||
    status=$?
  [ $status -eq 0 ] || fail "parprep in $where exited with status $status"
  # The builder shares parprep's output; its C library ends its line in CR LF on Windows.
  local expected=$'File notes.txt found. Processing...\r\nFile processed, WrkFile.tmp created\r\nCreating notes.pdb with par.exe application...\r\nbuilder output\r\nPar.exe application ended\r\nDeleting WrkFile.tmp...\r\nFile Deleted\r\n'
  local got
  got=$(cat "$output"; echo x)
  got=${got%x}
  [ "$got" = "$expected" ] || {
    od -c "$output" >&2
    fail "unexpected output from parprep in $where"
  }
  [ "$(od -An -c "$where/par-args.bin" | tr -s ' \n' '  ')" = \
    " c \\0 - a \\0 s t r e a m \\0 n o t e s . p d b \\0 n o t e s \\0 s Q S T \\0 a p p l \\0 W r k F i l e . t m p \\0 " ] ||
    fail "the builder got other arguments: $(od -An -c "$where/par-args.bin")"
  [ "$(od -An -tx1 "$where/par-work.bin" | tr -d ' \n')" = "6f6e650a0d74776f0a0d" ] ||
    fail "the builder read another work file: $(od -An -c "$where/par-work.bin")"
  [ ! -e "$where/WrkFile.tmp" ] || fail "WrkFile.tmp was left in $where"
}

# par.exe beside parprep.exe, run in that folder.
cp "$tree/tests/test_builder.exe" "$folder/par.exe"
run_notes "$folder" "$scratch/in-folder.out" ./parprep.exe
echo "runs in its own folder with par.exe beside it"

# The folder on PATH, run from a folder that holds the text alone.
mkdir "$scratch/texts"
(
  # Wine shows the file system's root as drive Z: and puts WINEPATH on Windows' PATH.
  export WINEPATH="Z:${folder//\//\\}"
  run_notes "$scratch/texts" "$scratch/on-path.out" parprep.exe
)
echo "runs from PATH in another folder"
