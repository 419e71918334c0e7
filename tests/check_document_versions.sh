#!/usr/bin/env bash
# check_document_versions.sh VERSION MAINTAINER PAGE CHANGELOG DOCUMENT...: the manual page's
# footer and the Debian change log's latest entry name the version of project(); the change log
# is signed by MAINTAINER, the Debian package's maintainer, whose address is in .invalid, so that
# it says by itself that it takes no mail; and no document for users (PAGE and every DOCUMENT)
# offers a mail address: problem reports go to whoever distributed the copy.
set -euo pipefail
version=$1
maintainer=$2
page=$3
changelog=$4
shift 4
status=0
fail() { echo "$*" >&2; status=1; }

# .TH TITLE SECTION DATE SOURCE MANUAL, where SOURCE is what the footer shows as the version.
footer=$(sed -n 's/^\.TH [^ ]* [^ ]* [^ ]* "\([^"]*\)".*/\1/p' "$page")
[ "$footer" = "parprep $version" ] || fail "$page: the footer says \"$footer\", not \"parprep $version\""
latest=$(sed -n '1s/^parprep (\([^)]*\)).*/\1/p' "$changelog")
[ "$latest" = "$version" ] || fail "$changelog: the latest entry is \"$latest\", not \"$version\""

signature=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$changelog" | head -n 1)
[ "$signature" = "$maintainer" ] ||
  fail "$changelog: the latest entry is signed \"$signature\", not \"$maintainer\""
[[ $maintainer =~ @[^@\>]+\.invalid\>$ ]] ||
  fail "the maintainer's address in \"$maintainer\" is not in .invalid: it may look deliverable"

address='[[:alnum:]._%+-]+@[[:alnum:]-]+(\.[[:alnum:]-]+)+'
for document in "$page" "$@"; do
  if grep -nE "$address" "$document" >&2; then
    fail "$document: offers a mail address; reports go to whoever distributed the copy"
  fi
  grep -q 'whoever' "$document" || fail "$document: does not say where problems are reported"
done
! grep -q '^\.MT' "$page" || fail "$page: names a mail address with .MT"

[ $status -ne 0 ] || echo "$page and $changelog name version $version; no document offers a mail address"
exit $status
