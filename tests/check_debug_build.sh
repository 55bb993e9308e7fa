#!/bin/sh
# A Debug build (no optimisation, assertions on) of the library, veskctl and the examples
# compiles under the project's -Werror, which sees other warnings than an optimised build.
# The tree stays in the build folder, so that a later run only rebuilds what changed.
#   check_debug_build.sh <source dir> <build dir> <cmake> <jobs> [cmake -D options of the build]
set -eu
src=$1 build=$2 cmake=$3 jobs=$4
shift 4
"$cmake" -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_TOOLS=ON "$@" \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
"$cmake" --build "$build" -j "$jobs" >"$build.build.log" 2>&1 || {
    grep -E -A6 'error' "$build.build.log" | head -80; exit 1; }
echo "Debug build of the library and its tools compiles"
