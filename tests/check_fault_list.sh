#!/bin/sh
# Every external function that the library's objects call has a decision: it is a failure point
# of the fault-injection sweep (VESK_FAULT_FUNCTIONS in support/fault_injection.h) or named, with
# why it is none, in support/calls_without_failure_point.txt. A new call without one fails here.
#   check_fault_list.sh <nm> <fault_injection.h> <calls_without_failure_point.txt> <object>...
set -eu
nm=$1 header=$2 list=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/veskfaults-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Names that one of the objects defines are the library's own.
"$nm" -C --defined-only "$@" | sed -nE 's/^[0-9a-fA-F]+ [A-Za-z] //p' | sort -u >"$work/own"
for object in "$@"; do
    "$nm" -C --undefined-only "$object" | sed -nE 's/^ *U //p' | sed -E 's/^_{1,2}(.+)_chk$/\1/' |
        sort -u | comm -23 - "$work/own" | sed "s|^|$(basename "$object" .o)	|"
done >"$work/calls"
sed -nE 's/^ *X\(([a-z_0-9]+),.*/\1/p' "$header" >"$work/failure_points"
grep -v -e '^#' -e '^$' "$list" >"$work/no_failure_point"

awk -F'\t' -v header="$header" -v list="$list" '
    FILENAME == ARGV[1] || FILENAME == ARGV[2] { decided[$0] = 1; next }
    !($2 in decided) {
        printf "%s calls %s, which has no decision: make it a failure point in VESK_FAULT_FUNCTIONS of %s (a wrapper in fault_injection.cpp and what each scenario then expects), or name it in %s under the heading that says why it cannot fail\n", $1, $2, header, list
        missing = 1
    }
    END { exit missing }' "$work/failure_points" "$work/no_failure_point" "$work/calls"
calls=$(cut -f2 "$work/calls" | sort -u | wc -l)
points=$(cut -f2 "$work/calls" | sort -u | grep -c -x -F -f "$work/failure_points" || true)
echo "$calls external functions called: $points failure points of the sweep, the rest named in $(basename "$list")"
