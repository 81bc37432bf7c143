#!/bin/sh
# Installs what the daemon needs to build and run (scripts/install-deps.sh:
# nothing for the tests, no service touched), builds the daemon and its
# plug-in, puts the plug-in into the module folder var/modules (where the
# daemon loads it at start-up), and runs kestrivan in the foreground with
# var/kestrivan.xml: made
# the first time from the shipped etc/kestrivan.xml, whose network section
# listens on 127.0.0.1:8080, with a web interface login of its own
# (scripts/local-config.sh says where its password is). Logs go to ./var/.
#   KESTRIVAN_PORT   a further listening port on 127.0.0.1 (none by default),
#                    for when another program holds 8080
# Ctrl-C stops it in the orderly way SIGTERM does.
set -eu
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh kestrivan quorvelin
mkdir -p var var/modules
# The plug-in and its section-definition file, as just built: the daemon
# loads every plug-in of its module folder when it starts.
cp build/modules/quorvelin.so build/modules/quorvelin.xml var/modules/
scripts/local-config.sh var
listen=""
[ -z "${KESTRIVAN_PORT:-}" ] || listen="-L 127.0.0.1:${KESTRIVAN_PORT}"
# shellcheck disable=SC2086
exec build/kestrivan -f \
    -c var/kestrivan.xml -s etc/sections.xml $listen \
    -l var/error.log -a var/access.log -e var/extended.log \
    -r var/performance.log -m var/modules "$@"
