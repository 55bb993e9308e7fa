#!/bin/sh
# veskctl reaches the library through its public headers and common/tool
# only: no common/src on its include path or among the headers it was built
# with, no internal header or macro of the library, and no vesk:: name that
# common/tool does not declare.
set -eu
src=$1 objdir=$2
fail=0
if grep -n 'common/src' "$src/tools/veskctl/CMakeLists.txt"; then
    echo "common/src on veskctl's include path (tools/veskctl/CMakeLists.txt)"; fail=1
fi
if [ -f "$objdir/flags.make" ] && grep -n 'common/src' "$objdir/flags.make"; then
    echo "common/src on veskctl's include path (flags.make)"; fail=1
fi
deps=$(ls "$objdir"/*.o.d 2>/dev/null || true)
[ -n "$deps" ] || { echo "no dependency files in $objdir"; exit 1; }
if grep -l "$src/common/src/" $deps; then
    echo "veskctl was built with headers of common/src"; fail=1
fi
if grep -nE '#include "internal\.h"|\bVESK_LOG\b|\bFAIL_FAST\b|\bPTHREAD_CHECKED\b' "$src"/tools/veskctl/*; then
    echo "veskctl uses the library's internal header or macros"; fail=1
fi
declared=$(grep -ohE '\b[A-Za-z_][A-Za-z_0-9]*\b' "$src"/common/tool/*.h | sort -u)
for name in $(grep -ohE 'vesk::[A-Za-z_][A-Za-z_0-9]*' "$src"/tools/veskctl/* | sed 's/^vesk:://' | sort -u); do
    if ! printf '%s\n' "$declared" | grep -qx "$name"; then
        echo "veskctl uses vesk::$name, which common/tool does not declare"; fail=1
    fi
done
[ "$fail" -eq 0 ] && echo "veskctl: public headers and common/tool only"
exit "$fail"
