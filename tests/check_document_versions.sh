#!/usr/bin/env bash
# check_document_versions.sh VERSION ADDRESS PAGE CHANGELOG: the manual page's footer and the
# Debian change log's latest entry name the version of project(), and the manual page sends
# problem reports to the project's address.
set -euo pipefail
version=$1
address=$2
page=$3
changelog=$4
status=0
fail() { echo "$*" >&2; status=1; }

# .TH TITLE SECTION DATE SOURCE MANUAL, where SOURCE is what the footer shows as the version.
footer=$(sed -n 's/^\.TH [^ ]* [^ ]* [^ ]* "\([^"]*\)".*/\1/p' "$page")
[ "$footer" = "parprep $version" ] || fail "$page: the footer says \"$footer\", not \"parprep $version\""
grep -qxF ".MT $address" "$page" || fail "$page: no .MT $address under REPORTING BUGS"
latest=$(sed -n '1s/^parprep (\([^)]*\)).*/\1/p' "$changelog")
[ "$latest" = "$version" ] || fail "$changelog: the latest entry is \"$latest\", not \"$version\""
[ $status -ne 0 ] || echo "$page and $changelog name version $version"
exit $status
