#!/usr/bin/env bash
# check_windows_readme.sh PAGE README MANIFEST: the Windows README, which stands in for the manual
# page where there is no man, must list exactly the messages that the manual page explains (roff
# italics such as `name` become NAME there), name the Windows versions that the program's
# MANIFEST names, test a batch file's exit status so that an interrupted run counts as a failure,
# and read well in Notepad: plain ASCII, no line wider than 79 columns.
set -euo pipefail
page=$1
readme=$2
manifest=$3
fail() { echo "$readme: $*" >&2; exit 1; }

# The tag lines of every .TP and .TQ item in DIAGNOSTICS, nested ones included, as plain text.
manual_messages() {
  awk '
    /^\.SH / { in_section = ($0 == ".SH DIAGNOSTICS"); next }
    !in_section { next }
    /^\.T[PQ]$/ { tag_next = 1; next }
    tag_next {
      tag_next = 0
      print plain($0)
    }
    # .B and .I set their arguments in one font, joined by spaces; .BI and .IB alternate bold
    # and italics with nothing between. Italic words are placeholders and come out in capitals.
    function plain(line,    macro, args, word, text, italic, joint, n) {
      macro = line; sub(/ .*/, "", macro)
      args = substr(line, length(macro) + 2)
      italic = (macro == ".I" || macro == ".IB")
      joint = (macro == ".B" || macro == ".I") ? " " : ""
      text = ""
      while (length(args) > 0) {
        if (substr(args, 1, 1) == "\"") {
          n = index(substr(args, 2), "\"")
          word = substr(args, 2, n - 1); args = substr(args, n + 2)
        } else {
          n = index(args, " "); if (n == 0) n = length(args) + 1
          word = substr(args, 1, n - 1); args = substr(args, n)
        }
        sub(/^ +/, "", args)
        text = text (text == "" ? "" : joint) (italic ? toupper(word) : word)
        if (macro == ".BI" || macro == ".IB") italic = !italic
      }
      gsub(/\\-/, "-", text)
      return text
    }
  ' "$page"
}

# The lines indented by exactly two spaces in the README's section on messages.
readme_messages() {
  tr -d '\r' <"$readme" | awk '
    /^MESSAGES AND WHAT TO DO$/ { in_section = 1; next }
    /^EXIT STATUS$/ { in_section = 0 }
    in_section && /^  [^ ]/ { sub(/^  /, ""); print }
  '
}

expected=$(manual_messages | sort)
actual=$(readme_messages | sort)
[ -n "$expected" ] || fail "no messages found in the DIAGNOSTICS of $page"
if [ "$expected" != "$actual" ]; then
  echo "The manual page and $readme list different messages (< manual page, > README):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

# The manifest's comments name each version ("Windows 10 and Windows 11"); the README names them
# in one sentence ("its manifest names Windows 7, 8, 8.1, 10 and 11").
version_numbers() { grep -oE '[0-9]+(\.[0-9]+)?' | paste -sd ' '; }
declared=$(grep -oE '<!-- Windows [^>]*-->' "$manifest" | version_numbers)
named=$(tr -d '\r' <"$readme" | tr '\n' ' ' | grep -oE 'manifest names Windows [0-9., and]+' |
  version_numbers) || true
[ -n "$declared" ] || fail "no Windows versions found in $manifest"
[ "$named" = "$declared" ] ||
  fail "names Windows versions \"$named\" for the manifest, which names \"$declared\""

# Batch files: an interrupted run ends with a negative status (-1073741510, STATUS_CONTROL_C_EXIT),
# which "if errorlevel 1" and "%ERRORLEVEL% GEQ 1" (true for 1 and more) take for a success. The
# section on the exit status must name that status and show "if %ERRORLEVEL% NEQ 0" in an
# example line, and no line may offer a test that misses negative statuses.
exit_status_section() {
  tr -d '\r' <"$readme" | awk '
    { line[NR] = $0 }
    END {
      for (i = 1; i <= NR; i++) {
        if (line[i + 1] ~ /^-+$/) in_section = (line[i] == "EXIT STATUS")
        else if (in_section && line[i] !~ /^-+$/) print line[i]
      }
    }
  '
}
section=$(exit_status_section)
[ -n "$section" ] || fail "has no section EXIT STATUS"
grep -q -- '-1073741510' <<<"$section" ||
  fail "does not name the status of an interrupted run, -1073741510, under EXIT STATUS"
grep -Eiq '^ {2,}if %errorlevel% neq 0( |$)' <<<"$section" ||
  fail "shows no batch line that tests the exit status with \"if %ERRORLEVEL% NEQ 0\""
if tr -d '\r' <"$readme" |
  grep -Ein 'if +(not +)?errorlevel +[0-9]|%errorlevel% +(geq|gtr) +[0-9]' >&2; then
  fail "offers a test of the exit status that takes an interrupted run (negative) for a success"
fi

if LC_ALL=C grep -n '[^ -~]' <(tr -d '\r' <"$readme") >&2; then
  fail "holds characters that are not plain ASCII"
fi
wide=$(tr -d '\r' <"$readme" | awk 'length($0) > 79 { print NR ": " $0 }')
[ -z "$wide" ] || fail "lines wider than 79 columns:
$wide"
echo "$readme: the same $(wc -l <<<"$expected") messages as $page, Windows $declared"
