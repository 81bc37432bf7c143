#!/bin/sh
# Makes the configuration that ./run.sh runs, <var>/kestrivan.xml (var/ by
# default), the first time: a copy of etc/kestrivan.xml whose local rule
# also gives the web interface, behind the interface user "admin" and a
# random password of its own. The password goes into
# <var>/interface-password, readable by its owner alone, and never into the
# repository (var/ is ignored) or onto the terminal. A configuration that is
# already there is left as it is (the interface may have changed and saved
# it). Says where the login is.
#   scripts/local-config.sh [var folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
var=${1:-$here/var}
config=$var/kestrivan.xml
secret=$var/interface-password

mkdir -p "$var"
if [ ! -e "$config" ]; then
    umask 077
    # Hexadecimal: nothing in it means anything to sed or to XML.
    password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    [ ${#password} -eq 32 ] || { echo "no random password could be made" >&2; exit 1; }
    partial=$config.new
    sed -e 's|<access>proxy,connect</access>|<access>interface,proxy,connect</access>|' \
        -e 's|<interface-user></interface-user>|<interface-user>admin</interface-user>|' \
        -e "s|<interface-password></interface-password>|<interface-password>$password</interface-password>|" \
        "$here/etc/kestrivan.xml" >"$partial"
    # Each of the three must have been there to change: a configuration
    # that gave the interface without its login must never be run.
    for wanted in '<access>interface,proxy,connect</access>' \
        '<interface-user>admin</interface-user>' "<interface-password>$password</interface-password>"; do
        if [ "$(grep -cF "$wanted" "$partial")" -ne 1 ]; then
            rm -f "$partial"
            echo "etc/kestrivan.xml has not the one local rule this script expects;" \
                "$config is not made" >&2
            exit 1
        fi
    done
    printf '%s\n' "$password" >"$secret"
    mv "$partial" "$config"
    echo "made $config from etc/kestrivan.xml"
fi
echo "web interface: http://kestrivan/ through the proxy; user admin, the password is in $secret"
