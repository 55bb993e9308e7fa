#!/bin/sh
# Keeps the test suite from leaving ring files behind in the shared "/tmp/vesklogs": before the
# tests, "snapshot" records the names there; after them, "cleanup" removes the ring files that
# this build's programs made meanwhile (regular files of this user, named after a program of the
# build tree, not there before, whose process no longer runs). Nothing else is touched.
# Whether a process runs is asked of RUNNING_RINGS (vesk_running_rings, after the emulator that
# runs the target's programs, if any), which tells it by the lock that a ring's writer holds.
# Usage: ring_files.sh snapshot BUILD_DIR | ring_files.sh cleanup BUILD_DIR RUNNING_RINGS...
set -euf  # no globbing: names in /tmp are anybody's
mode=$1
build=$2
shift 2
dir=/tmp/vesklogs
before=$build/ring_files_before.txt

# The names in the ring directory, when it is a directory and not a link.
names() {
    if [ -d "$dir" ] && [ ! -L "$dir" ]; then
        find "$dir" -mindepth 1 -maxdepth 1 "$@" -printf '%f\n'
    fi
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
    running=$build/ring_files_running.txt
    find "$build" -type f -perm -u+x -printf '%f\n' | sort -u >"$programs"
    # New since the snapshot, of this user, named "<program of the build>-<pid>".
    names -type f -user "$(id -u)" | sort | comm -13 "$before" - |
        awk -v programs="$programs" '
            BEGIN { while ((getline p < programs) > 0) ours[p] = 1 }
            { at = match($0, /-[1-9][0-9]*$/); if (at > 1 && substr($0, 1, at - 1) in ours) print }' >"$left"
    # When the helper cannot tell, every ring counts as running: nothing is removed.
    if ! "$@" "$dir" <"$left" >"$running"; then
        echo "cannot tell which ring files' processes run: nothing removed"
        cp "$left" "$running"
    fi
    removed=0
    while IFS= read -r name; do
        grep -Fxq -- "$name" "$running" && continue
        rm -f -- "$dir/$name"
        removed=$((removed + 1))
    done <"$left"
    echo "ring files: $(wc -l <"$before") before the tests, $(names | wc -l) after; $removed removed"
    ;;
*)
    echo "usage: $0 snapshot BUILD_DIR | $0 cleanup BUILD_DIR RUNNING_RINGS..." >&2
    exit 2
    ;;
esac
