#!/bin/sh
# Runs an installed `veskctl serve` on a private IPC endpoint and a client of the library
# (examples/client.c) against it; passes when the client stored a secret and read it back.
#   client_against_serve.sh LOG_DIR WAIT_S VESKCTL CLIENT [QEMU ROOT_FS]
# With QEMU, both run under that emulator with ROOT_FS as the loader's prefix. The client
# gets the endpoint in QUENVALED. The endpoint's folder and the ring files of the two
# processes are removed afterwards.
set -eu
logs=$1 wait_s=$2 veskctl=$3 client=$4 qemu=${5:-} rootfs=${6:-}
fail() {
    echo "client against veskctl serve: $*" >&2
    exit 1
}
start() { # PROGRAM ARGS..., in a subshell of its own
    if [ -n "$qemu" ]; then
        export QEMU_LD_PREFIX="$rootfs"
        exec "$qemu" "$@"
    else
        exec "$@"
    fi
}
run=$(mktemp -d "${TMPDIR:-/tmp}/vesk-serve-XXXXXX")
daemon=""
client_pid=""
cleanup() {
    [ -z "$daemon" ] || kill "$daemon" 2>/dev/null || true
    [ -z "$daemon" ] || wait "$daemon" 2>/dev/null || true
    rm -rf "$run"
    [ -z "$daemon" ] || rm -f "/tmp/vesklogs/veskctl-$daemon"
    [ -z "$client_pid" ] || rm -f "/tmp/vesklogs/client-$client_pid"
}
trap cleanup EXIT
url=ipc://$run/serve.ipc
(start "$veskctl" --url "$url" serve) >"$logs/daemon.log" 2>&1 &
daemon=$!
tries=0
until [ -S "$run/serve.ipc" ]; do
    tries=$((tries + 1))
    [ $tries -le $((wait_s * 2)) ] || { cat "$logs/daemon.log" >&2; fail "the daemon did not listen"; }
    kill -0 "$daemon" 2>/dev/null || { cat "$logs/daemon.log" >&2; fail "the daemon ended"; }
    sleep 0.5
done
(
    export QUENVALED="$url"
    start "$client"
) >"$logs/client.log" 2>&1 &
client_pid=$!
status=0
wait "$client_pid" || status=$?
[ $status -eq 0 ] || { cat "$logs/client.log" "$logs/daemon.log" >&2; fail "the client ended with $status"; }
if ! grep -q "^stored as " "$logs/client.log" || ! grep -q "^read back " "$logs/client.log"; then
    cat "$logs/client.log" >&2
    fail "the client did not store a secret and read it back"
fi
echo "client against the installed veskctl serve: $(grep "^stored as " "$logs/client.log")"
