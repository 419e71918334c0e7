#!/bin/sh
# Renders a manual page the way man does and fails on any groff warning or error, so that a
# broken macro or an unknown escape is caught before it reaches a reader.
# Usage: check_manual_page.sh PAGE
set -u
page=$1
messages=$(groff -man -Tutf8 -ww -z "$page" 2>&1 >/dev/null)
status=$?
if [ "$status" -ne 0 ] || [ -n "$messages" ]; then
  printf '%s\n' "$messages" >&2
  echo "groff found problems in $page (exit status $status)" >&2
  exit 1
fi
