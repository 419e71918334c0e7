#!/usr/bin/env bash
# Measures parprep side by side with a 128-byte dd copy, dos2unix, cat and unix2dos on the same
# generated texts, checks each figure against its target, prints the tables and writes them to
# build/bench/results.md. Installs hyperfine, valgrind, dos2unix, time and strace when they are
# missing. This is a benchmark, not a test: CTest never runs it.
#   bench/run.sh            writes build/bench/results.md
#   bench/run.sh --update   writes bench/results.md, the figures that the project keeps
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$root/bench"
build="$root/build/bench"
tools="$root/build/bench-tools"
results="$build/results.md"
case "${1:-}" in
  "") ;;
  --update) results="$bench/results.md" ;;
  *)
    echo "usage: bench/run.sh [--update]" >&2
    exit 2
    ;;
esac
jobs=$(nproc)

big_size=$((64 * 1024 * 1024))
text_size=$((4 * 1024 * 1024))
small_size=$((64 * 1024))
no_cr_size=$((256 * 1024 * 1024))
builder_sleep_ms=2000

paired_rounds=10

# Targets.
max_time_ratio=1.05
max_dos2unix_ratio=1.00
max_instructions=10000000
extra_calls_allowed=16
max_rss_kib=3072
max_wait_cpu_ms=10

source "$(dirname "$0")/../tools/need-packages.sh"

step() { echo "== $*" >&2; }

# The exact commands behind the figures, for results.md.
commands=()
note() { commands+=("$*"); }

# ---------------------------------------------------------------------------------------------
# Building

# build_parprep DIR [CMAKE ARGUMENT...]: parprep as the project builds it, changed only by the
# arguments given; the project itself is left untouched.
build_parprep() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS= -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    -DPARPREP_OWN_CXX_RUNTIME=ON "$@" >/dev/null
  cmake --build "$dir" --target parprep -j "$jobs" >/dev/null
}

build_all_parpreps() {
  build_parprep "$build"
  build_parprep "$build-shared-runtime" -DPARPREP_OWN_CXX_RUNTIME=OFF
  build_parprep "$build-static" -DCMAKE_EXE_LINKER_FLAGS=-static
}

build_helpers() {
  local cxx=(g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror)
  mkdir -p "$tools/quick"
  "${cxx[@]}" -static -o "$tools/quick/par.exe" "$bench/quick_builder.cpp"
  "${cxx[@]}" -o "$tools/make_text" "$bench/make_text.cpp"
  "${cxx[@]}" -o "$tools/cpu_time" "$bench/cpu_time.cpp"
  # Built with CMake's Release flags, as parprep is, in each of the three link forms. The linker
  # would drop the unused shared C++ libraries, so they are kept: they are the baseline in question.
  local release=(g++ -std=c++20 -O3 -DNDEBUG)
  "${release[@]}" -Wl,--no-as-needed -o "$tools/trivial" "$bench/trivial_main.cpp" -lstdc++ -lm
  "${release[@]}" -static-libstdc++ -static-libgcc -o "$tools/trivial-static-libstdcxx" \
    "$bench/trivial_main.cpp"
  "${release[@]}" -static -o "$tools/trivial-static" "$bench/trivial_main.cpp"
}

# ---------------------------------------------------------------------------------------------
# Inputs, in a scratch folder on the disk (not tmpfs) where every command runs

make_inputs() {
  "$tools/make_text" "$big_size" crlf >big.txt
  "$tools/make_text" "$text_size" crlf >text.txt
  "$tools/make_text" "$small_size" crlf >small.txt
  "$tools/make_text" "$no_cr_size" lf >nocr.txt
  : >empty.txt
  note "$tools/make_text $big_size crlf >big.txt   # likewise text.txt ($text_size), small.txt ($small_size), nocr.txt ($no_cr_size, lf); empty.txt is empty"
}

# ---------------------------------------------------------------------------------------------
# Helpers for figures

# Column of a named row of hyperfine's CSV (2 = mean, in seconds).
csv_field() { awk -F, -v name="$2" -v col="$3" '$1 == name { print $col }' "$1"; }

# pass_if "A <= B" (floating point) prints PASS or FAIL.
pass_if() { awk "BEGIN { print (($1) ? \"PASS\" : \"FAIL\") }"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }

with_commas() { sed -e ':a' -e 's/\B[0-9]\{3\}\>/,&/' -e 'ta' <<<"$1"; }

# ---------------------------------------------------------------------------------------------
# 1. Whole run on 64 MiB, timed by hyperfine against dd bs=128, dos2unix, cat and unix2dos

measure_whole_run() {
  step "whole run on $((big_size / 1048576)) MiB (hyperfine)"
  local json="$build/whole-run.json" csv="$work/whole-run.csv"
  # sync before each run: no run pays for writing back what an earlier one left in the cache.
  local run=(hyperfine --warmup 3 --runs 15 --prepare sync --export-json "$json" --export-csv "$csv"
    -n parprep "$parprep -big.txt"
    -n dd "dd if=big.txt of=dd.out bs=128"
    -n dos2unix "dos2unix -q -n big.txt dos2unix.out"
    -n cat "cat big.txt >cat.out"
    -n unix2dos "unix2dos -q -n big.txt unix2dos.out")
  "${run[@]}" >&2
  note "hyperfine --warmup 3 --runs 15 --prepare sync --export-json $json --export-csv whole-run.csv -n parprep '$parprep -big.txt' -n dd 'dd if=big.txt of=dd.out bs=128' -n dos2unix 'dos2unix -q -n big.txt dos2unix.out' -n cat 'cat big.txt >cat.out' -n unix2dos 'unix2dos -q -n big.txt unix2dos.out'"
  rm -f dd.out dos2unix.out cat.out unix2dos.out
  local name
  for name in parprep dd dos2unix cat unix2dos; do
    time_mean[$name]=$(csv_field "$csv" "$name" 2)
    time_min[$name]=$(csv_field "$csv" "$name" 7)
    time_user[$name]=$(csv_field "$csv" "$name" 5)
    time_cpu[$name]=$(awk -v u="$(csv_field "$csv" "$name" 5)" -v s="$(csv_field "$csv" "$name" 6)" \
      'BEGIN { print u + s }')
  done
  time_ratio=$(ratio "${time_mean[parprep]}" "${time_mean[dd]}")
}

# hyperfine times each command in one block, so load from other work that comes and goes lands on
# one side. Paired runs, alternating, spread such load evenly: in each round parprep, dd and
# dos2unix run one after the other, the order turning from round to round, and the figure is the
# median over the rounds of parprep's time divided by the other's in the same round.
wall_of() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }'
}

run_paired() {
  sync
  case $1 in
    parprep) wall_of "$parprep" -big.txt ;;
    dd) wall_of dd if=big.txt of=dd.out bs=128 ;;
    dos2unix) wall_of dos2unix -q -n big.txt dos2unix.out ;;
  esac
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

measure_paired() {
  step "whole run, parprep, dd and dos2unix alternating ($paired_rounds rounds)"
  local round name orders=("parprep dd dos2unix" "dd dos2unix parprep" "dos2unix parprep dd")
  local -A took
  local dd_ratios=() dos2unix_ratios=()
  paired_times=()
  for ((round = 0; round < paired_rounds; round++)); do
    for name in ${orders[round % 3]}; do took[$name]=$(run_paired "$name"); done
    dd_ratios+=("$(ratio "${took[parprep]}" "${took[dd]}")")
    dos2unix_ratios+=("$(ratio "${took[parprep]}" "${took[dos2unix]}")")
    for name in parprep dd dos2unix; do paired_times+=("$name ${took[$name]}"); done
  done
  rm -f dd.out dos2unix.out
  paired_dd_ratio=$(printf '%s\n' "${dd_ratios[@]}" | median)
  paired_dos2unix_ratio=$(printf '%s\n' "${dos2unix_ratios[@]}" | median)
  for name in parprep dd dos2unix; do
    paired_median[$name]=$(printf '%s\n' "${paired_times[@]}" | awk -v n="$name" '$1 == n { print $2 }' | median)
  done
  note "$paired_rounds rounds of: sync; $parprep -big.txt; sync; dd if=big.txt of=dd.out bs=128; sync; dos2unix -q -n big.txt dos2unix.out   # the order turning each round; median of the per-round ratios"
}

# ---------------------------------------------------------------------------------------------
# 2. User-space instructions on 4 MiB (callgrind; the builder runs natively, uncounted)

# instructions_of STDOUT COMMAND...: total Ir of the command, its standard output going to STDOUT.
instructions_of() {
  local stdout=$1 out="$work/callgrind.out"
  shift
  rm -f "$out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >"$stdout" 2>"$work/callgrind.log"
  awk '$1 == "summary:" || $1 == "totals:" { print $2; exit }' "$out"
}

# on_each_program RESULTS MEASURE: RESULTS[program] := MEASURE STDOUT COMMAND... for parprep, dd,
# dos2unix, cat and unix2dos, each on text.txt.
on_each_program() {
  local -n results=$1
  local measure=$2
  results["parprep"]=$("$measure" /dev/null "$parprep" -text.txt)
  results["dd"]=$("$measure" /dev/null dd if=text.txt of=dd.out bs=128)
  results["dos2unix"]=$("$measure" /dev/null dos2unix -q -n text.txt dos2unix.out)
  results["cat"]=$("$measure" cat.out cat text.txt)
  results["unix2dos"]=$("$measure" /dev/null unix2dos -q -n text.txt unix2dos.out)
  rm -f dd.out dos2unix.out cat.out unix2dos.out
}

# Start-up: a run that does no work. parprep stops at once when its input is missing; the others
# get an empty input. parprep on the empty input too: the folder's guard, the builder's start and
# the removal, with nothing to convert.
measure_startup_instructions() {
  startup["parprep"]=$(instructions_of /dev/null "$parprep" -missing.txt)
  startup["parprep-empty"]=$(instructions_of /dev/null "$parprep" -empty.txt)
  startup["dd"]=$(instructions_of /dev/null dd if=empty.txt of=dd.out bs=128)
  startup["dos2unix"]=$(instructions_of /dev/null dos2unix -q -n empty.txt dos2unix.out)
  startup["cat"]=$(instructions_of cat.out cat empty.txt)
  startup["unix2dos"]=$(instructions_of /dev/null unix2dos -q -n empty.txt unix2dos.out)
  rm -f dd.out dos2unix.out cat.out unix2dos.out
}

# The same two figures for each build of parprep.
measure_build_instructions() {
  local form
  for form in shared-runtime static; do
    build_startup[$form]=$(instructions_of /dev/null "$build-$form/parprep" -missing.txt)
    build_text[$form]=$(instructions_of /dev/null "$build-$form/parprep" -text.txt)
  done
}

measure_instructions() {
  step "instructions on $((text_size / 1048576)) MiB and at start-up (callgrind)"
  on_each_program instructions instructions_of
  measure_startup_instructions
  measure_build_instructions
  note "valgrind --tool=callgrind --callgrind-out-file=F $parprep -text.txt   # total Ir from F; likewise dd if=text.txt of=dd.out bs=128, dos2unix -q -n text.txt dos2unix.out, cat text.txt >cat.out, unix2dos -q -n text.txt unix2dos.out, and each build of parprep"
  note "valgrind --tool=callgrind --callgrind-out-file=F $parprep -missing.txt   # start-up; the others on empty.txt"
  note "valgrind --tool=callgrind --callgrind-out-file=F $parprep -empty.txt   # a whole run with nothing to convert"
}

# ---------------------------------------------------------------------------------------------
# 3. read and write calls on 4 MiB (strace without -f: the process itself, not the builder)

# calls_of STDOUT COMMAND...: the command's read and write calls, its standard output going to STDOUT.
calls_of() {
  local stdout=$1 out="$work/strace.out"
  shift
  strace -o "$out" -e trace=read,write,openat "$@" >"$stdout" 2>/dev/null
  grep -cE '^(read|write)\(' "$out"
}

measure_calls() {
  step "read and write calls on $((text_size / 1048576)) MiB (strace)"
  on_each_program calls calls_of
  note "strace -o F -e trace=read,write,openat $parprep -text.txt   # read( and write( lines in F; likewise dd, dos2unix, cat and unix2dos on text.txt"
}

# ---------------------------------------------------------------------------------------------
# 4. Peak resident memory (/usr/bin/time %M counts the waited-for builder too; it is tiny)

# rss_of STDOUT COMMAND...: peak resident KiB of the command, its standard output going to STDOUT.
rss_of() {
  local stdout=$1
  shift
  /usr/bin/time -f %M -o "$work/rss.out" "$@" >"$stdout" 2>/dev/null
  tail -n 1 "$work/rss.out"
}

# Every program on one input file.
measure_rss_on() {
  local input=$1 stem=${1%.txt}
  rss[parprep,$stem]=$(rss_of /dev/null "$parprep" "-$input")
  rss[parprep-shared-runtime,$stem]=$(rss_of /dev/null "$build-shared-runtime/parprep" "-$input")
  rss[parprep-static,$stem]=$(rss_of /dev/null "$build-static/parprep" "-$input")
  rss[dd,$stem]=$(rss_of /dev/null dd if="$input" of=dd.out bs=128)
  rss[dos2unix,$stem]=$(rss_of /dev/null dos2unix -q -n "$input" dos2unix.out)
  rss[cat,$stem]=$(rss_of cat.out cat "$input")
  rss[unix2dos,$stem]=$(rss_of /dev/null unix2dos -q -n "$input" unix2dos.out)
  rm -f dd.out dos2unix.out cat.out unix2dos.out
}

measure_rss() {
  step "peak resident memory (/usr/bin/time)"
  measure_rss_on text.txt
  measure_rss_on nocr.txt
  rss[trivial]=$(rss_of /dev/null "$tools/trivial")
  rss[trivial-static-libstdcxx]=$(rss_of /dev/null "$tools/trivial-static-libstdcxx")
  rss[trivial-static]=$(rss_of /dev/null "$tools/trivial-static")
  rss[builder]=$(rss_of /dev/null "$tools/quick/par.exe")
  note "/usr/bin/time -f %M $parprep -text.txt   # and -nocr.txt; likewise dd, dos2unix, cat, unix2dos, the other link forms, $tools/trivial* and the builder alone"
}

# ---------------------------------------------------------------------------------------------
# 5. parprep's processor time while the builder sleeps, against a builder that ends at once

cpu_us_of() {
  local runs=$1 i
  shift
  for ((i = 0; i < runs; i++)); do
    "$tools/cpu_time" "$@" | awk '{ print $1 + $2 }'
  done | median
}

measure_wait_cpu() {
  step "processor time while the builder sleeps ${builder_sleep_ms} ms"
  cpu_us_of 3 "$parprep" -small.txt >/dev/null # settles the page cache
  cpu_quick_us=$(cpu_us_of 7 "$parprep" -small.txt)
  cpu_sleep_us=$(PARBENCH_SLEEP_MS=$builder_sleep_ms cpu_us_of 3 "$parprep" -small.txt)
  note "$tools/cpu_time $parprep -small.txt   # user+sys in µs, median of 7; then PARBENCH_SLEEP_MS=$builder_sleep_ms, median of 3"
}

# ---------------------------------------------------------------------------------------------
# Report

# mib BYTES: the size in MiB, for the table.
mib() { echo "$(($1 / 1048576)) MiB"; }

table() {
  local cpu_ms
  cpu_ms=$(awk -v s="$cpu_sleep_us" -v q="$cpu_quick_us" 'BEGIN { printf "%.1f", (s - q) / 1000 }')
  echo "| Figure | parprep | dd bs=128 | dos2unix -n | cat | unix2dos -n | Target | Result |"
  echo "|---|---:|---:|---:|---:|---:|---|---|"
  echo "| 1. Whole run, $(mib $big_size) CR LF text, $paired_rounds paired rounds: median time; median of parprep's ratio to the other in each round | $(ms "${paired_median[parprep]}") | $(ms "${paired_median[dd]}") (parprep ${paired_dd_ratio}×) | $(ms "${paired_median[dos2unix]}") (parprep ${paired_dos2unix_ratio}×) | – | – | ≤ ${max_time_ratio}× dd | $(pass_if "$paired_dd_ratio <= $max_time_ratio") |"
  echo "| 1b. The same rounds, against dos2unix | – | – | parprep ${paired_dos2unix_ratio}× | – | – | < ${max_dos2unix_ratio}× dos2unix | $(pass_if "$paired_dos2unix_ratio < $max_dos2unix_ratio") |"
  echo "| 1c. Whole run, hyperfine: mean time | $(ms "${time_mean[parprep]}") (${time_ratio}× dd) | $(ms "${time_mean[dd]}") | $(ms "${time_mean[dos2unix]}") | $(ms "${time_mean[cat]}") | $(ms "${time_mean[unix2dos]}") | (context) | – |"
  echo "| 1d. Same runs: fastest run; mean CPU (user+sys) | $(ms "${time_min[parprep]}") ($(ratio "${time_min[parprep]}" "${time_min[dd]}")× dd); $(ms "${time_cpu[parprep]}") ($(ratio "${time_cpu[parprep]}" "${time_cpu[dd]}")× dd) | $(ms "${time_min[dd]}"); $(ms "${time_cpu[dd]}") | $(ms "${time_min[dos2unix]}"); $(ms "${time_cpu[dos2unix]}") | $(ms "${time_min[cat]}"); $(ms "${time_cpu[cat]}") | $(ms "${time_min[unix2dos]}"); $(ms "${time_cpu[unix2dos]}") | (context) | – |"
  echo "| 1e. Same runs: mean user-space CPU | $(ms "${time_user[parprep]}") | $(ms "${time_user[dd]}") | $(ms "${time_user[dos2unix]}") | $(ms "${time_user[cat]}") | $(ms "${time_user[unix2dos]}") | (context) | – |"
  echo "| 2. User-space instructions (Ir), $(mib $text_size) | $(with_commas "${instructions[parprep]}") ($(ratio "${instructions[parprep]}" "${instructions[dd]}")× dd) | $(with_commas "${instructions[dd]}") | $(with_commas "${instructions[dos2unix]}") | $(with_commas "${instructions[cat]}") | $(with_commas "${instructions[unix2dos]}") | ≤ $(with_commas $max_instructions) | $(pass_if "${instructions[parprep]} <= $max_instructions") |"
  echo "| 2b. Of these, start-up (a run that does no work) | $(with_commas "${startup[parprep]}") | $(with_commas "${startup[dd]}") | $(with_commas "${startup[dos2unix]}") | $(with_commas "${startup[cat]}") | $(with_commas "${startup[unix2dos]}") | (context) | – |"
  echo "| 2c. parprep on an empty text: start-up, the folder's guard, the builder's start, the removal | $(with_commas "${startup[parprep-empty]}") | – | – | – | – | (context) | – |"
  echo "| 3. read + write calls, $(mib $text_size) | $(with_commas "${calls[parprep]}") ($((calls[parprep] - calls[dd])) over dd) | $(with_commas "${calls[dd]}") | $(with_commas "${calls[dos2unix]}") | $(with_commas "${calls[cat]}") | $(with_commas "${calls[unix2dos]}") | ≤ dd + $extra_calls_allowed | $(pass_if "${calls[parprep]} <= ${calls[dd]} + $extra_calls_allowed") |"
  echo "| 4a. Peak RSS, $(mib $text_size) text | ${rss[parprep,text]} KiB | ${rss[dd,text]} KiB | ${rss[dos2unix,text]} KiB | ${rss[cat,text]} KiB | ${rss[unix2dos,text]} KiB | ≤ $max_rss_kib KiB | $(pass_if "${rss[parprep,text]} <= $max_rss_kib") |"
  echo "| 4b. Peak RSS, $(mib $no_cr_size) without CR | ${rss[parprep,nocr]} KiB | ${rss[dd,nocr]} KiB | ${rss[dos2unix,nocr]} KiB | ${rss[cat,nocr]} KiB | ${rss[unix2dos,nocr]} KiB | ≤ $max_rss_kib KiB | $(pass_if "${rss[parprep,nocr]} <= $max_rss_kib") |"
  echo "| 5. parprep's CPU (user+sys) added by a ${builder_sleep_ms} ms builder sleep | ${cpu_ms} ms (${cpu_sleep_us} µs vs ${cpu_quick_us} µs) | – | – | – | – | ≤ $max_wait_cpu_ms ms | $(pass_if "$cpu_ms <= $max_wait_cpu_ms") |"
}

build_table() {
  echo "| parprep build | Start-up (input missing) | $(mib $text_size) text | Peak RSS, $(mib $text_size) text / $(mib $no_cr_size) without CR | \`int main() {}\` linked the same way |"
  echo "|---|---:|---:|---:|---:|"
  echo "| As the project builds it, hardened as Debian's packages are (\`cmake/hardening.cmake\`): C++ runtime linked in (\`-static-libstdc++ -static-libgcc\`), C library shared | $(with_commas "${startup[parprep]}") | $(with_commas "${instructions[parprep]}") | ${rss[parprep,text]} / ${rss[parprep,nocr]} KiB | ${rss[trivial-static-libstdcxx]} KiB |"
  echo "| Shared C++ runtime (\`-DPARPREP_OWN_CXX_RUNTIME=OFF\`) | $(with_commas "${build_startup[shared-runtime]}") | $(with_commas "${build_text[shared-runtime]}") | ${rss[parprep-shared-runtime,text]} / ${rss[parprep-shared-runtime,nocr]} KiB | ${rss[trivial]} KiB |"
  echo "| Fully static (\`-static\`) | $(with_commas "${build_startup[static]}") | $(with_commas "${build_text[static]}") | ${rss[parprep-static,text]} / ${rss[parprep-static,nocr]} KiB | ${rss[trivial-static]} KiB |"
  echo
  echo "The bench builder (par.exe, static C) alone peaks at ${rss[builder]} KiB; /usr/bin/time includes it, as parprep waits for it."
}

machine() {
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- Machine: $(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(uname -sr)"
  echo "- Load average (1, 5, 15 min) before and after: $load_before; $load_after. Other work on the machine shows as noise in the times."
  echo "- Scratch folder filesystem: $(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }')"
  echo "- Tools: $(hyperfine --version), $(valgrind --version), $(strace -V | head -n 1), $(dos2unix --version | head -n 1) (dos2unix and unix2dos), $(g++ --version | head -n 1), $(ldd --version | head -n 1)"
  echo "- parprep: $parprep (CMake Release, -DBUILD_TESTING=OFF); par.exe on PATH: $tools/quick/par.exe"
}

write_results() {
  {
    echo "# parprep benchmark"
    echo
    echo "Written by \`bench/run.sh --update\`; a plain run writes \`build/bench/results.md\`."
    echo
    machine
    echo
    echo "## Figures"
    echo
    table
    echo
    echo "## Instructions and memory by build"
    echo
    build_table
    echo
    echo "## Commands"
    echo
    echo "Run in the scratch folder, with the bench par.exe first on PATH:"
    echo
    echo '```'
    printf '%s\n' "${commands[@]}"
    echo '```'
    echo
    echo "hyperfine's full export: \`build/bench/whole-run.json\`. The whole benchmark took ${SECONDS} s."
  } | sed "s|$root/||g" >"$results"
}

main() {
  need_package_sets build bench
  step "building"
  build_all_parpreps
  build_helpers
  parprep="$build/parprep"

  work=$(mktemp -d "${TMPDIR:-/tmp}/parprep-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  export PATH="$tools/quick:$PATH"
  step "generating inputs in $work"
  make_inputs

  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  declare -gA time_mean time_min time_cpu time_user paired_median instructions startup calls rss
  declare -gA build_startup build_text
  measure_whole_run
  measure_paired
  measure_instructions
  measure_calls
  measure_rss
  measure_wait_cpu

  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  write_results
  echo
  table
  echo
  build_table
  echo
  echo "Written to $results"
}

main "$@"
