#!/bin/sh
# Installs what the tests need besides the daemon's own packages
# (scripts/install-deps.sh): the test frameworks, the tools the tests run,
# and the real peers they start on loopback ports of their own (./test.sh).
#
# A peer's package may start a system service as it is installed; only such a
# service, started by a package that this very run installed, is stopped
# and disabled. Services that were running before are left alone: the tests
# never use them. Of the packages below (and what they bring), these start
# one: slapd, dante-server, squid, c-icap, clamav-daemon (with its socket
# unit), clamav-freshclam, vsftpd and nginx (brought by nginx-light; the
# unit itself is nginx-common's). The others (dnsmasq-base, chromium, wrk,
# calamaris, ...) start none.
set -eu
here=$(dirname "$0")
"$here/install-deps.sh"
. "$here/packages.sh"

install_missing \
    libgtest-dev googletest libbenchmark-dev \
    python3 python3-pytest curl gzip brotli zstd gdb \
    openssl \
    db-util passwd \
    clang libclang-rt-14-dev libtsan2 binutils \
    dante-server \
    slapd ldap-utils \
    vsftpd python3-pyftpdlib \
    squid \
    nginx-light wrk \
    chromium chromium-driver python3-selenium \
    c-icap \
    clamav-daemon \
    dnsmasq-base \
    calamaris

stop_fresh_service slapd slapd
stop_fresh_service dante-server danted
stop_fresh_service squid squid
stop_fresh_service c-icap c-icap
# The socket first: under systemd it would start the daemon again.
stop_fresh_service clamav-daemon clamav-daemon.socket clamav-daemon
# freshclam would try to download signature databases; the antivirus tests
# write their own one-line database.
stop_fresh_service clamav-freshclam clamav-freshclam
stop_fresh_service vsftpd vsftpd
stop_fresh_service nginx nginx
