#!/bin/sh
# Installs what the daemon and the tests need (scripts/install-test-deps.sh),
# builds, and runs every test (unit and integration) through CTest. Exits
# non-zero on any failure, and when no test was built.
set -eu
cd "$(dirname "$0")"
scripts/install-test-deps.sh
scripts/build.sh
cd build
ctest --no-tests=error --output-on-failure --timeout 600 -j "$(nproc)"
