#!/bin/sh
# A short scripted session against the example daemon: what `make demo` runs.
#   tools/demo.sh [BUILD_DIR]
# Starts `veskctl serve` on a private IPC endpoint in a temporary directory,
# talks to it with the client commands, shows the merged logs of every
# process involved, stops the daemon and exits 0 when every step went as
# expected.
set -eu

build=${1:-build}
veskctl="$build/tools/veskctl/veskctl"
if [ ! -x "$veskctl" ]; then
    echo "demo: $veskctl is missing; build first (make)" >&2
    exit 1
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo-XXXXXX")
daemon=""
cleanup() {
    if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Every command below finds the daemon through this variable, as any client
# of the library does.
QUENVALED="ipc://$dir/quenvale.ipc"
export QUENVALED
pid_filter=""

say() { printf '\n### %s\n' "$*"; }

# Runs veskctl, shows the command and its output, remembers its process id
# for the log filter, and returns its exit status.
vk() {
    printf '$ veskctl %s\n' "$*"
    "$veskctl" "$@" >"$dir/out" 2>&1 &
    pid=$!
    pid_filter="$pid_filter --pid $pid"
    status=0
    wait "$pid" || status=$?
    sed 's/^/  /' "$dir/out"
    return "$status"
}

fail() {
    echo "demo: $*" >&2
    exit 1
}

say "Start the example daemon on $QUENVALED"
"$veskctl" serve >"$dir/serve.out" 2>"$dir/serve.err" &
daemon=$!
tries=0
until grep -q '^serving' "$dir/serve.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
        cat "$dir/serve.err" >&2
        fail "the daemon did not start"
    fi
    sleep 0.1
done
sed 's/^/  /' "$dir/serve.out"

say "Requests are built from the schema table: the members of store_secret"
vk describe store_secret

say "Is the daemon there? Three keepalive round trips"
vk ping -c 3 -i 100

say "Store a secret in the group \"demo\"; the reply carries its handle"
vk send store_secret group=demo secret=hunter2
handle=$(sed -n 's/^  handle: //p' "$dir/out")
[ -n "$handle" ] || fail "no handle in the reply"

say "List the handles of the group"
vk send get_list matcher=demo
grep -q "$handle" "$dir/out" || fail "the new handle is not listed"

say "Read the secret back"
vk send read_secret handle="$handle"
grep -q '"hunter2"' "$dir/out" || fail "the secret did not come back"

say "Test a guess against it (compared in constant time), right and wrong"
vk send test_equal handle="$handle" testee=hunter2
grep -q 'is_equal: true' "$dir/out" || fail "the right guess was not equal"
vk send test_equal handle="$handle" testee=hunter3
grep -q 'is_equal: false' "$dir/out" || fail "the wrong guess was equal"

say "Delete it; reading it again is refused (exit status 1)"
vk send delete_secrets handles="$handle"
status=0
vk send read_secret handle="$handle" || status=$?
[ "$status" -eq 1 ] || fail "reading a deleted secret gave exit status $status, not 1"

say "The same reply as JSON, for scripts"
vk send --json get_list

say "Both ends in one timeline: the ring-buffer logs of these processes, merged"
# Since the daemon's first line: ring files of older processes that had the
# same ids may still lie about.
since=$(sed -n 's/^\([0-9]*\.[0-9]*\) .*ready on.*/\1/p' "$dir/serve.err" | head -n 1)
# shellcheck disable=SC2086
vk logs --merge --since "${since:-0}" --pid "$daemon" $pid_filter

say "Stop the daemon with SIGTERM"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=""
sed 's/^/  /' "$dir/serve.out" | tail -n 1
[ "$status" -eq 0 ] || fail "the daemon exited with status $status"

say "Done: every step answered as expected"
