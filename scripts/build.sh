#!/bin/sh
# Configures (once) and builds: the targets named as arguments (./run.sh
# names the daemon and its plug-in), or everything - the daemon, the
# plug-in and, when GoogleTest is installed, the tests (./test.sh).
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "$#" -gt 0 ]; then
    cmake --build build -j "$(nproc)" --target "$@"
else
    cmake --build build -j "$(nproc)"
fi
