#!/bin/sh
# Ends the Wine servers of the tests' prefixes, and with them the programs that Wine keeps running
# beside a server (services.exe, winedevice.exe, plugplay.exe and the like): they are no children
# of the tests, so nothing else would end them, and a server kept up for good (wineserver -p)
# would keep them for good.
#   end_wine_servers.sh WINE PREFIX USER_PREFIX USER
set -u
wine=$1 prefix=$2 user_prefix=$3 user=$4
wineserver="$(dirname "$wine")/wineserver"
end_server() {
  "$@" "$wineserver" -k 2>/dev/null
  "$@" "$wineserver" -w 2>/dev/null
}
[ -d "$prefix" ] && WINEPREFIX="$prefix" end_server env
# Wine lets no one but its owner use a prefix, root included.
if [ -d "$user_prefix" ] && [ "$(id -u)" -eq 0 ]; then
  end_server setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups -- \
    env WINEPREFIX="$user_prefix"
fi
exit 0
