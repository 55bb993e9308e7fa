#!/bin/sh
# Stripped sizes of libveskutils.so.1 and libnng.so in a build folder, and for
# the device's build (mips-linux-musl, when its folder is given) the same
# sizes and the thread counts of the example daemon and of a client with the
# watchdog running (`veskctl watch`), under the build's emulator. One JSON object.
#   bench/footprint_sizes.sh HOST_BUILD [TARGET_BUILD]
# VESK_TARGET_EMULATOR is the command that runs the target's programs (say
# "env QEMU_LD_PREFIX=<sysroot> qemu-mips"); by default the build's
# CMAKE_CROSSCOMPILING_EMULATOR, if its cache holds one.
set -eu
host=$1
target=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-sizes.XXXXXX")
trap 'rm -rf "$work"' EXIT

cache_value() {  # folder, name
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# Prints "name": bytes for each library of a build folder, stripped by its own strip.
sizes() {
    strip=$(cache_value "$1" CMAKE_STRIP)
    first=1
    for pattern in 'libveskutils.so.1' 'libnng.so'; do
        lib=$(find "$1" -name "$pattern" -not -path '*/CMakeFiles/*' | head -n 1)
        [ -n "$lib" ] || continue
        "${strip:-strip}" -o "$work/stripped" "$(readlink -f "$lib")"
        [ "$first" -eq 1 ] || printf ', '
        printf '"%s": %s' "$pattern" "$(stat -c %s "$work/stripped")"
        first=0
    done
}

# Threads of process $1 by name: NNG's ("nng:...") and the rest.
threads() {
    total=0; nng=0
    for t in /proc/"$1"/task/*; do
        total=$((total + 1))
        case $(cat "$t/comm" 2>/dev/null) in nng:*) nng=$((nng + 1)) ;; esac
    done
    printf '{"threads": %s, "nng": %s}' "$total" "$nng"
}

printf '{"host": {%s}' "$(sizes "$host")"
if [ -z "$target" ]; then
    printf ', "target_missing": "no build folder for the device given (VESK_TARGET_BUILD)"}\n'
    exit 0
fi
if [ ! -f "$target/CMakeCache.txt" ]; then
    printf ', "target_missing": "%s holds no configured build"}\n' "$target"
    exit 0
fi
profile=$(cache_value "$target" VESK_NNG_PROFILE)
printf ', "target_name": "%s", "target_build_type": "%s", "target_profile": "%s", "target": {%s}' \
    "$(basename "$target")" "$(cache_value "$target" CMAKE_BUILD_TYPE)" "${profile:-default}" "$(sizes "$target")"
veskctl=$target/tools/veskctl/veskctl
emulator=${VESK_TARGET_EMULATOR:-$(cache_value "$target" CMAKE_CROSSCOMPILING_EMULATOR | tr ';' ' ')}
if [ ! -x "$veskctl" ] || [ -z "$emulator" ]; then
    printf ', "target_threads_missing": "no veskctl or emulator in %s"}\n' "$target"
    exit 0
fi
# The emulator runs one host thread per guest thread, plus its own.
url="ipc://$work/daemon.ipc"
# shellcheck disable=SC2086
$emulator "$veskctl" --url "$url" serve >/dev/null 2>&1 &
daemon=$!
sleep 3
# shellcheck disable=SC2086
$emulator "$veskctl" --url "$url" watch >/dev/null 2>&1 &
client=$!
sleep 3
printf ', "qemu_daemon": %s, "qemu_client": %s' "$(threads $daemon)" "$(threads $client)"
kill "$client" "$daemon" 2>/dev/null || true
wait 2>/dev/null || true
# The logger's ring files of the two, which outlive them.
rm -f "/tmp/vesklogs/veskctl-$daemon" "/tmp/vesklogs/veskctl-$client"
printf '}\n'
