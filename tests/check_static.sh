#!/bin/sh
# A static build (BUILD_SHARED_LIBS=OFF), installed into a fresh prefix: libveskutils.a with
# NNG and the stand-ins as archives beside it, and no shared object of theirs; the installed
# examples/client.c linked with `pkg-config --static` needs none of them either, and its
# requests get SUCCESS from the installed `veskctl serve`.
#   check_static.sh <source dir> <build dir> <jobs> [cmake settings...]
set -eu
src=$1 build=$2 jobs=$3
shift 3
unset LD_LIBRARY_PATH
fail() {
    echo "static build: $*" >&2
    exit 1
}
quiet() {
    log=$build/$1.log
    shift
    "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}
mkdir -p "$build"
quiet configure cmake -S "$src" -B "$build" -DBUILD_SHARED_LIBS=OFF -DVESK_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Release "$@"
quiet build cmake --build "$build" -j "$jobs"
prefix=$build/prefix
rm -rf "$prefix"
quiet install cmake --install "$build" --prefix "$prefix" --strip

libdir=$(dirname "$(find "$prefix" -name libveskutils.a)")
[ -d "$libdir" ] || fail "no libveskutils.a installed"
for lib in libveskutils libnng liblumivane libwhorl libpardex; do
    [ -f "$libdir/$lib.a" ] || fail "no $lib.a installed"
done
! find "$prefix" -name 'lib*.so*' | grep . || fail "shared objects installed"

flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --static --cflags --libs veskutils)
client=$build/client
# shellcheck disable=SC2086
quiet client-build cc -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -O2 -o "$client" \
    "$prefix/share/doc/veskutils/examples/client.c" $flags
needed=$(readelf -d "$client" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case $needed in
    *veskutils* | *nng* | *lumivane* | *whorl* | *pardex*) fail "the client loads $needed" ;;
esac
echo "client linked with: $flags"
echo "client loads: $needed"

"$(dirname "$0")/client_against_serve.sh" "$build" 20 "$prefix/bin/veskctl" "$client"
echo "static build passed"
