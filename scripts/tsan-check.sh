#!/bin/sh
# Builds the daemon with the thread sanitizer and runs the integration tests
# that load it hardest from many threads at once against it: followers of
# kept copies and of copies let go, slow followers, memory floods, many
# clients logging, SIGHUP and SIGTERM under load. Every report the
# sanitizer writes goes to a file of its own; the script prints each one
# and fails when there is any, or when a test fails.
#
#   scripts/tsan-check.sh                  the concurrent cases below
#   scripts/tsan-check.sh REGEX            the integration tests whose CTest
#                                          name (integration.test_<file>)
#                                          matches REGEX
#
# Knobs (environment):
#   TSAN_BUILD    the build folder of the sanitized daemon (build-tsan);
#                 made and configured when missing, built every time
#   TSAN_REPORTS  the folder the reports go to (TSAN_BUILD/tsan-reports);
#                 emptied first
#   TSAN_JOBS     test files run side by side (half the processors, at
#                 least 2)
#   BUILD_JOBS    compilers run side by side (as many as processors);
#                 they run niced, so that beside the other tests of the
#                 CTest entry's run they take only what those leave idle
#
# The daemon is built as the normal build builds it (same sources, options
# and type), with -fsanitize=thread added; nothing of the normal build
# changes. The tests find it through KESTRIVAN_BIN, which the CTest entries
# of that build folder set.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

# The concurrent cases: followers of copies kept and let go, their spill
# files, memory floods, many clients logging, signals under load.
CASES='^integration\.(test_cache_followers|test_cache_fillers|test_copy_served_disturbed'
CASES=$CASES'|test_let_go_copies|test_let_go_copies_cut|test_let_go_copies_held'
CASES=$CASES'|test_let_go_copies_no_room|test_many_followers'
CASES=$CASES'|test_followers_at_their_own_pace|test_slow_followers'
CASES=$CASES'|test_memory_cache_bound|test_burst_memory|test_limits_parallel'
CASES=$CASES'|test_signals|test_orderly_stop|test_concurrent_clients|test_load_under_traffic)$'
regex=${1:-$CASES}
build=${TSAN_BUILD:-$root/build-tsan}
reports=${TSAN_REPORTS:-$build/tsan-reports}
half=$(($(nproc) / 2))
jobs=${TSAN_JOBS:-$((half > 2 ? half : 2))}
build_jobs=${BUILD_JOBS:-$(nproc)}

started=$(date +%s)
flags=-fsanitize=thread
# (Its own CTest entries are those of the integration tests: not this run
# once more.)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIVAN_TSAN_CHECK=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
nice -n 10 cmake --build "$build" -j "$build_jobs" --target kestrivan
built=$(date +%s)

rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error=0: a report does not end the daemon, so the test goes on and
# later reports are found too. exitcode=0: the daemon's exit status stays
# the one the tests check; the reports are judged here instead.
# history_size=4: a longer history, so that the stack of the earlier access
# of a race is more often still known after minutes of traffic.
TSAN_OPTIONS="halt_on_error=0 exitcode=0 history_size=4 second_deadlock_stack=1"
TSAN_OPTIONS="$TSAN_OPTIONS log_path=$reports/report"
export TSAN_OPTIONS

status=0
(cd "$build" && ctest --no-tests=error --output-on-failure --timeout 1200 -j "$jobs" -R "$regex") \
    || status=$?
ended=$(date +%s)

found=0
for report in "$reports"/report.*; do
    # Whatever the sanitizer wrote: a report, or a failure of its own.
    [ -s "$report" ] || continue
    found=$((found + 1))
    echo "==== $report"
    cat "$report"
done
echo "tsan-check: build $((built - started)) s, tests $((ended - built)) s;" \
     "$found process(es) with ThreadSanitizer output (in $reports)"
if [ "$found" -gt 0 ]; then
    grep -h "^SUMMARY: ThreadSanitizer" "$reports"/report.* | sort | uniq -c | sort -rn || true
    exit 1
fi
exit "$status"
