#!/bin/sh
# Keeps the test suite from leaving ring files behind in the shared "/tmp/vesklogs": before the
# tests, "snapshot" records the names there; after them, "cleanup" removes the ring files that
# this build's programs made meanwhile (regular files of this user, named after a program of the
# build tree, not there before, whose process no longer runs). Nothing else is touched.
# Usage: ring_files.sh snapshot|cleanup BUILD_DIR
set -euf  # no globbing: names in /tmp are anybody's
mode=$1
build=$2
dir=/tmp/vesklogs
before=$build/ring_files_before.txt

# The names in the ring directory, when it is a directory and not a link.
names() {
    if [ -d "$dir" ] && [ ! -L "$dir" ]; then
        find "$dir" -mindepth 1 -maxdepth 1 "$@" -printf '%f\n'
    fi
}

# As the library judges it: by /proc/PID/exe, or by the task name under an emulator.
is_running() { # NAME PID
    exe=$(readlink "/proc/$2/exe" 2>/dev/null) || return 1
    exe=${exe##*/}
    [ "$exe" = "$1" ] || [ "$exe" = "$1 (deleted)" ] ||
        [ "$(cat "/proc/$2/comm" 2>/dev/null)" = "$(printf '%.15s' "$1")" ]
}

case $mode in
snapshot)
    names | sort >"$before"
    echo "ring files before the tests: $(wc -l <"$before")"
    ;;
cleanup)
    [ -f "$before" ] || { echo "no snapshot at $before: nothing removed"; exit 0; }
    programs=$build/ring_files_programs.txt
    left=$build/ring_files_left.txt
    find "$build" -type f -perm -u+x -printf '%f\n' | sort -u >"$programs"
    # New since the snapshot, of this user, named "<program of the build>-<pid>".
    names -type f -user "$(id -u)" | sort | comm -13 "$before" - |
        awk -v programs="$programs" '
            BEGIN { while ((getline p < programs) > 0) ours[p] = 1 }
            { at = match($0, /-[1-9][0-9]*$/); if (at > 1 && substr($0, 1, at - 1) in ours) print }' >"$left"
    removed=0
    while IFS= read -r name; do
        is_running "${name%-*}" "${name##*-}" && continue
        rm -f -- "$dir/$name"
        removed=$((removed + 1))
    done <"$left"
    echo "ring files: $(wc -l <"$before") before the tests, $(names | wc -l) after; $removed removed"
    ;;
*)
    echo "usage: $0 snapshot|cleanup BUILD_DIR" >&2
    exit 2
    ;;
esac
