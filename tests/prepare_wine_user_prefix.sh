#!/bin/sh
# Makes, once, the Wine prefix of the ordinary user that the end-to-end tests drop to when they
# run as root: Wine refuses a prefix that another user owns, and the first start in a new prefix
# takes longer than a test should wait.
#   prepare_wine_user_prefix.sh WINE PREFIX USER
set -eu
wine=$1 prefix=$2 user=$3
# An ordinary user runs everything in the tests' own prefix.
[ "$(id -u)" -eq 0 ] || exit 0
if [ -f "$prefix/system.reg" ] && [ "$(stat -c %U "$prefix")" = "$user" ]; then exit 0; fi
rm -rf "$prefix"
mkdir -p "$prefix"
chown "$user:$(id -gn "$user")" "$prefix"
as_user="setpriv --reuid=$(id -u "$user") --regid=$(id -g "$user") --clear-groups --"
# Wine keeps the prefix's registry in memory until its server ends: wait for that.
$as_user env HOME="$prefix" WINEPREFIX="$prefix" WINEDEBUG=-all "$wine" wineboot -i >/dev/null 2>&1
$as_user env WINEPREFIX="$prefix" "$(dirname "$wine")/wineserver" -w
test -f "$prefix/system.reg"
