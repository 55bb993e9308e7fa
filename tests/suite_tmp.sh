#!/bin/sh
# The suite's own folder in /tmp, which every test takes as TMPDIR: "make" creates it empty
# before the tests, "remove" deletes it with all they left there. Test processes that end
# without running destructors (death-test children, forked helpers) leave their temporary
# folders behind; this way none outlives the run. The name is fixed per build folder, so
# one that is not this user's own folder is refused rather than used or removed.
# Usage: suite_tmp.sh make|remove DIR
set -eu
mode=$1
dir=$2

ours() { [ -d "$dir" ] && [ ! -L "$dir" ] && [ "$(stat -c %u "$dir")" = "$(id -u)" ]; }

case $mode in
make)
    if [ -e "$dir" ] || [ -L "$dir" ]; then
        ours || { echo "$dir exists and is not this user's folder: not used" >&2; exit 1; }
        rm -rf -- "$dir"
    fi
    # 0755: tests run programs as another user from folders in here.
    mkdir -m 0755 -- "$dir"
    ;;
remove)
    if [ -e "$dir" ] || [ -L "$dir" ]; then
        ours || { echo "$dir is not this user's folder: left alone" >&2; exit 1; }
        echo "temporary folders left by the tests: $(find "$dir" -mindepth 1 -maxdepth 1 | wc -l), removed"
        rm -rf -- "$dir"
    fi
    ;;
*)
    echo "usage: $0 make|remove DIR" >&2
    exit 2
    ;;
esac
