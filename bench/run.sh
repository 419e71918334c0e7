#!/usr/bin/env bash
# Measures parprep side by side with a 128-byte dd copy, cat and unix2dos on the same generated
# texts, checks each figure against its target, prints one table and writes it to
# bench/results.md. Installs hyperfine, valgrind, dos2unix, time and strace when they are missing.
# This is a benchmark, not a test: CTest never runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$root/bench"
build="$root/build/bench"
tools="$root/build/bench-tools"
results="$bench/results.md"
jobs=$(nproc)

big_size=$((64 * 1024 * 1024))
text_size=$((4 * 1024 * 1024))
small_size=$((64 * 1024))
no_cr_size=$((256 * 1024 * 1024))
builder_sleep_ms=2000

# Targets.
max_time_ratio=1.10
max_instructions=24000000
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

# parprep as the project builds it, and two link variants that leave the project untouched.
build_parprep() {
  local dir=$1 link_flags=$2
  cmake -S "$root" -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >/dev/null
  cmake --build "$dir" --target parprep -j "$jobs" >/dev/null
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
  note "$tools/make_text $big_size crlf >big.txt   # likewise text.txt ($text_size), small.txt ($small_size), nocr.txt ($no_cr_size, lf)"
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
# 1. Whole run on 64 MiB, timed by hyperfine against dd bs=128, cat and unix2dos

measure_whole_run() {
  step "whole run on $((big_size / 1048576)) MiB (hyperfine)"
  local json="$build/whole-run.json" csv="$work/whole-run.csv"
  # sync before each run: no run pays for writing back what an earlier one left in the cache.
  local run=(hyperfine --warmup 3 --runs 15 --prepare sync --export-json "$json" --export-csv "$csv"
    -n parprep "$parprep -big.txt"
    -n dd "dd if=big.txt of=dd.out bs=128"
    -n cat "cat big.txt >cat.out"
    -n unix2dos "unix2dos -q -n big.txt unix2dos.out")
  "${run[@]}" >&2
  note "hyperfine --warmup 3 --runs 15 --prepare sync --export-json $json --export-csv whole-run.csv -n parprep '$parprep -big.txt' -n dd 'dd if=big.txt of=dd.out bs=128' -n cat 'cat big.txt >cat.out' -n unix2dos 'unix2dos -q -n big.txt unix2dos.out'"
  rm -f dd.out cat.out unix2dos.out
  local name
  for name in parprep dd cat unix2dos; do
    time_mean[$name]=$(csv_field "$csv" "$name" 2)
    time_min[$name]=$(csv_field "$csv" "$name" 7)
    time_cpu[$name]=$(awk -v u="$(csv_field "$csv" "$name" 5)" -v s="$(csv_field "$csv" "$name" 6)" \
      'BEGIN { print u + s }')
  done
  time_ratio=$(ratio "${time_mean[parprep]}" "${time_mean[dd]}")
}

# hyperfine times each command in one block, so load from other work that comes and goes lands on
# one side. Alternating the two, run by run, gives a cross-check that such load affects evenly.
wall_of() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }'
}

measure_alternating() {
  step "whole run, parprep and dd alternating"
  local i parprep_total=0 dd_total=0
  for ((i = 0; i < 8; i++)); do
    sync
    parprep_total=$(awk -v t="$parprep_total" -v w="$(wall_of "$parprep" -big.txt)" 'BEGIN { print t + w }')
    sync
    dd_total=$(awk -v t="$dd_total" -v w="$(wall_of dd if=big.txt of=dd.out bs=128)" 'BEGIN { print t + w }')
  done
  rm -f dd.out
  alternating_parprep=$(awk -v t="$parprep_total" 'BEGIN { print t / 8 }')
  alternating_dd=$(awk -v t="$dd_total" 'BEGIN { print t / 8 }')
  note "8 times: sync; $parprep -big.txt; sync; dd if=big.txt of=dd.out bs=128   # mean wall time of each"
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
# cat and unix2dos, each on text.txt.
on_each_program() {
  local -n results=$1
  local measure=$2
  results["parprep"]=$("$measure" /dev/null "$parprep" -text.txt)
  results["dd"]=$("$measure" /dev/null dd if=text.txt of=dd.out bs=128)
  results["cat"]=$("$measure" cat.out cat text.txt)
  results["unix2dos"]=$("$measure" /dev/null unix2dos -q -n text.txt unix2dos.out)
  rm -f dd.out cat.out unix2dos.out
}

measure_instructions() {
  step "instructions on $((text_size / 1048576)) MiB (callgrind)"
  on_each_program instructions instructions_of
  note "valgrind --tool=callgrind --callgrind-out-file=F $parprep -text.txt   # total Ir from F; likewise dd if=text.txt of=dd.out bs=128, cat text.txt >cat.out, unix2dos -q -n text.txt unix2dos.out"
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
  note "strace -o F -e trace=read,write,openat $parprep -text.txt   # read( and write( lines in F; likewise dd if=text.txt of=dd.out bs=128, cat text.txt >cat.out, unix2dos -q -n text.txt unix2dos.out"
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
  rss[parprep-static-libstdcxx,$stem]=$(rss_of /dev/null "$build-static-libstdcxx/parprep" "-$input")
  rss[parprep-static,$stem]=$(rss_of /dev/null "$build-static/parprep" "-$input")
  rss[dd,$stem]=$(rss_of /dev/null dd if="$input" of=dd.out bs=128)
  rss[cat,$stem]=$(rss_of cat.out cat "$input")
  rss[unix2dos,$stem]=$(rss_of /dev/null unix2dos -q -n "$input" unix2dos.out)
  rm -f dd.out cat.out unix2dos.out
}

measure_rss() {
  step "peak resident memory (/usr/bin/time)"
  measure_rss_on text.txt
  measure_rss_on nocr.txt
  rss[trivial]=$(rss_of /dev/null "$tools/trivial")
  rss[trivial-static-libstdcxx]=$(rss_of /dev/null "$tools/trivial-static-libstdcxx")
  rss[trivial-static]=$(rss_of /dev/null "$tools/trivial-static")
  rss[builder]=$(rss_of /dev/null "$tools/quick/par.exe")
  note "/usr/bin/time -f %M $parprep -text.txt   # and -nocr.txt; likewise dd, cat, unix2dos, the two link variants, $tools/trivial* and the builder alone"
}

# ---------------------------------------------------------------------------------------------
# 5. parprep's processor time while the builder sleeps, against a builder that ends at once

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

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

table() {
  local cpu_ms
  cpu_ms=$(awk -v s="$cpu_sleep_us" -v q="$cpu_quick_us" 'BEGIN { printf "%.1f", (s - q) / 1000 }')
  echo "| Figure | parprep | dd bs=128 | cat | unix2dos | Target | Result |"
  echo "|---|---:|---:|---:|---:|---|---|"
  echo "| 1. Whole run, $((big_size / 1048576)) MiB CR LF text, mean time | $(ms "${time_mean[parprep]}") (${time_ratio}× dd) | $(ms "${time_mean[dd]}") | $(ms "${time_mean[cat]}") | $(ms "${time_mean[unix2dos]}") | ≤ ${max_time_ratio}× dd | $(pass_if "$time_ratio <= $max_time_ratio") |"
  echo "| 1b. Same runs: fastest run; mean CPU (user+sys) | $(ms "${time_min[parprep]}") ($(ratio "${time_min[parprep]}" "${time_min[dd]}")× dd); $(ms "${time_cpu[parprep]}") ($(ratio "${time_cpu[parprep]}" "${time_cpu[dd]}")× dd) | $(ms "${time_min[dd]}"); $(ms "${time_cpu[dd]}") | $(ms "${time_min[cat]}"); $(ms "${time_cpu[cat]}") | $(ms "${time_min[unix2dos]}"); $(ms "${time_cpu[unix2dos]}") | (context) | – |"
  echo "| 1c. Whole run, 8 runs alternating with dd, mean time | $(ms "$alternating_parprep") ($(ratio "$alternating_parprep" "$alternating_dd")× dd) | $(ms "$alternating_dd") | – | – | (cross-check) | – |"
  echo "| 2. User-space instructions (Ir), $((text_size / 1048576)) MiB | $(with_commas "${instructions[parprep]}") | $(with_commas "${instructions[dd]}") | $(with_commas "${instructions[cat]}") | $(with_commas "${instructions[unix2dos]}") | ≤ $(with_commas $max_instructions) | $(pass_if "${instructions[parprep]} <= $max_instructions") |"
  echo "| 3. read + write calls, $((text_size / 1048576)) MiB | $(with_commas "${calls[parprep]}") ($((calls[parprep] - calls[dd])) over dd) | $(with_commas "${calls[dd]}") | $(with_commas "${calls[cat]}") | $(with_commas "${calls[unix2dos]}") | ≤ dd + $extra_calls_allowed | $(pass_if "${calls[parprep]} <= ${calls[dd]} + $extra_calls_allowed") |"
  echo "| 4a. Peak RSS, $((text_size / 1048576)) MiB text | ${rss[parprep,text]} KiB | ${rss[dd,text]} KiB | ${rss[cat,text]} KiB | ${rss[unix2dos,text]} KiB | ≤ $max_rss_kib KiB | $(pass_if "${rss[parprep,text]} <= $max_rss_kib") |"
  echo "| 4b. Peak RSS, $((no_cr_size / 1048576)) MiB without CR | ${rss[parprep,nocr]} KiB | ${rss[dd,nocr]} KiB | ${rss[cat,nocr]} KiB | ${rss[unix2dos,nocr]} KiB | ≤ $max_rss_kib KiB | $(pass_if "${rss[parprep,nocr]} <= $max_rss_kib") |"
  echo "| 5. parprep's CPU (user+sys) added by a ${builder_sleep_ms} ms builder sleep | ${cpu_ms} ms (${cpu_sleep_us} µs vs ${cpu_quick_us} µs) | – | – | – | ≤ $max_wait_cpu_ms ms | $(pass_if "$cpu_ms <= $max_wait_cpu_ms") |"
}

memory_table() {
  echo "| Program (peak RSS, KiB) | $((text_size / 1048576)) MiB text | $((no_cr_size / 1048576)) MiB without CR | \`int main() {}\` linked the same way | Target ≤ $max_rss_kib KiB |"
  echo "|---|---:|---:|---:|---|"
  echo "| parprep as the project links it (shared libstdc++) | ${rss[parprep,text]} | ${rss[parprep,nocr]} | ${rss[trivial]} | $(pass_if "${rss[parprep,text]} <= $max_rss_kib && ${rss[parprep,nocr]} <= $max_rss_kib") |"
  echo "| parprep with \`-static-libstdc++ -static-libgcc\` | ${rss[parprep-static-libstdcxx,text]} | ${rss[parprep-static-libstdcxx,nocr]} | ${rss[trivial-static-libstdcxx]} | $(pass_if "${rss[parprep-static-libstdcxx,text]} <= $max_rss_kib && ${rss[parprep-static-libstdcxx,nocr]} <= $max_rss_kib") |"
  echo "| parprep with \`-static\` | ${rss[parprep-static,text]} | ${rss[parprep-static,nocr]} | ${rss[trivial-static]} | $(pass_if "${rss[parprep-static,text]} <= $max_rss_kib && ${rss[parprep-static,nocr]} <= $max_rss_kib") |"
  echo
  echo "The bench builder (par.exe, static C) alone peaks at ${rss[builder]} KiB; /usr/bin/time includes it, as parprep waits for it."
}

machine() {
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- Machine: $(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(uname -sr)"
  echo "- Load average (1, 5, 15 min) before and after: $load_before; $load_after. Other work on the machine shows as noise in the times."
  echo "- Scratch folder filesystem: $(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }')"
  echo "- Tools: $(hyperfine --version), $(valgrind --version), $(strace -V | head -n 1), $(unix2dos --version | head -n 1), $(g++ --version | head -n 1)"
  echo "- parprep: $parprep (CMake Release, -DBUILD_TESTING=OFF); par.exe on PATH: $tools/quick/par.exe"
}

write_results() {
  {
    echo "# parprep benchmark"
    echo
    echo "Written by \`bench/run.sh\`; every run overwrites it."
    echo
    machine
    echo
    echo "## Figures"
    echo
    table
    echo
    echo "## Memory by link form"
    echo
    memory_table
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
  need_packages cmake g++ hyperfine valgrind dos2unix time strace
  step "building"
  build_parprep "$build" ""
  build_parprep "$build-static-libstdcxx" "-static-libstdc++ -static-libgcc"
  build_parprep "$build-static" "-static"
  build_helpers
  parprep="$build/parprep"

  work=$(mktemp -d "${TMPDIR:-/tmp}/parprep-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  export PATH="$tools/quick:$PATH"
  step "generating inputs in $work"
  make_inputs

  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  declare -gA time_mean time_min time_cpu instructions calls rss
  measure_whole_run
  measure_alternating
  measure_instructions
  measure_calls
  measure_rss
  measure_wait_cpu

  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  write_results
  echo
  table
  echo
  memory_table
  echo
  echo "Written to $results"
}

main "$@"
