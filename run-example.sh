#!/usr/bin/env bash
# Builds parprep and the stand-in builder, then runs parprep on the bundled example in a scratch
# folder and shows what came out.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build="$root/build/example"

cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target parprep par_standin >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$root/examples/notes.txt" "$scratch/"
cd "$scratch"

echo "\$ parprep -notes.txt"
status=0
PATH="$build/standin:$PATH" "$build/parprep" -notes.txt || status=$?
echo "(exit status $status)"
echo
echo "notes.pdb, as the stand-in builder wrote it:"
cat notes.pdb
