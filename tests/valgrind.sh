#!/bin/sh
# Runs every test program of a build under valgrind memcheck, the helper programs and daemons it
# starts included: any definitely lost byte or invalid access fails the run. Death tests (which
# end in abort by design) and the soak (an RSS measure) are left out; the load is scaled down.
# veskctl_test is left out by default: it asserts times that valgrind's slowdown breaks.
#   tests/valgrind.sh BUILD_DIR [TEST_PROGRAM...]
set -eu
build=$1
shift
supp=$(cd "$(dirname "$0")" && pwd)/valgrind.supp
cd "$build/tests"
[ $# -gt 0 ] || set -- $(ls *_test | grep -v '^veskctl_test$' | sort)
log_dir=$(mktemp -d "${TMPDIR:-/tmp}/vesk-valgrind-XXXXXX")
export VESK_TEST_TIME_SCALE="${VESK_TEST_TIME_SCALE:-20}"
export VESK_LOAD_REQUESTS="${VESK_LOAD_REQUESTS:-500}"
failed=""
for t in "$@"; do
    echo "valgrind: $t"
    if ! valgrind --quiet --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
        --show-leak-kinds=definite --error-exitcode=99 --suppressions="$supp" --trace-children=yes \
        --trace-children-skip='*/nngcat,*/sh,*/bash' --log-file="$log_dir/$t.%p.log" \
        "./$t" --gtest_filter='-*DeathTest*:Soak.*' > "$log_dir/$t.out" 2>&1; then
        failed="$failed $t"
        tail -n 30 "$log_dir/$t.out"
    fi
done
# Every process's report, the helpers' included: none may name a definite loss or an error.
if grep -l -E 'definitely lost: [1-9]|Invalid (read|write)|uninitialised' "$log_dir"/*.log 2>/dev/null; then
    failed="$failed (reports above)"
fi
if [ -n "$failed" ]; then
    echo "valgrind: FAILED:$failed (logs in $log_dir)"
    exit 1
fi
echo "valgrind: all clean (logs in $log_dir)"
rm -rf "$log_dir"
