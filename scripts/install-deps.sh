#!/bin/sh
# Installs the Debian packages that kestrivan and its plug-in need to be
# built and to run (./run.sh). None of them starts a service. What the tests
# need besides is installed by scripts/install-test-deps.sh.
set -eu
here=$(dirname "$0")
. "$here/packages.sh"

install_missing \
    cmake g++ make pkg-config \
    libssl-dev zlib1g-dev libpcre2-dev libtinyxml2-dev libntlm0-dev libldap-dev \
    libpam0g-dev libgd-dev libbrotli-dev libzstd-dev \
    libpam-modules ca-certificates tzdata
