#!/bin/sh
# Installs what the daemon and the tests need (scripts/install-test-deps.sh),
# builds, and runs every test (unit and integration) through CTest. Exits
# non-zero on any failure, and when no test was built.
set -eu
cd "$(dirname "$0")"
scripts/install-test-deps.sh
scripts/build.sh
cd build
# Most entries spend their time waiting on their peers and clocks: one entry
# a processor keeps fewer than half of them busy. So half as many again run
# side by side; an entry that keeps several processors busy counts as that
# many (its PROCESSORS property in tests/CMakeLists.txt).
ctest --no-tests=error --output-on-failure --timeout 600 -j "$(($(nproc) * 3 / 2))"
