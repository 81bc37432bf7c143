#!/bin/sh
# Installs what the daemon needs to build and run (scripts/install-deps.sh:
# nothing for the tests, no service touched), builds the daemon and its
# plug-in, puts the plug-in into the module folder var/modules (where the
# daemon loads it at start-up; a daemon already running from this tree keeps
# the one it loaded), and runs kestrivan in the foreground with
# var/kestrivan.xml: made
# the first time from the shipped etc/kestrivan.xml, whose network section
# listens on 127.0.0.1:8080, with a web interface login of its own
# (scripts/local-config.sh says where its password is). Logs go to ./var/.
#   KESTRIVAN_PORT   a further listening port on 127.0.0.1 (none by default),
#                    for when another program holds 8080 (to listen on
#                    another port alone, change the port of var/kestrivan.xml's
#                    listen entry)
# Ctrl-C stops it in the orderly way SIGTERM does.
set -eu
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh kestrivan quorvelin
mkdir -p var var/modules

# Puts a file just built into the module folder, where the daemon loads
# every plug-in when it starts. A daemon already running from this tree
# (this script run before) has the plug-in there mapped: writing over that
# file would change the code under it, and it would die at its next call
# into the plug-in. So an unchanged file is left alone, and a changed one is
# written beside it and renamed into place: the running daemon keeps the
# file it loaded, the next start takes the new one.
install_module_file() {
    built=$1
    installed=var/modules/$(basename "$built")
    if cmp -s "$built" "$installed"; then
        return 0
    fi
    # The name of a file being written ends in no ".so": never taken for a
    # plug-in by a daemon starting meanwhile.
    partial=var/modules/.$(basename "$built").$$.partial
    cp "$built" "$partial"
    mv -f "$partial" "$installed"
}
install_module_file build/modules/quorvelin.xml
install_module_file build/modules/quorvelin.so
scripts/local-config.sh var
listen=""
[ -z "${KESTRIVAN_PORT:-}" ] || listen="-L 127.0.0.1:${KESTRIVAN_PORT}"
# shellcheck disable=SC2086
exec build/kestrivan -f \
    -c var/kestrivan.xml -s etc/sections.xml $listen \
    -l var/error.log -a var/access.log -e var/extended.log \
    -r var/performance.log -m var/modules "$@"
