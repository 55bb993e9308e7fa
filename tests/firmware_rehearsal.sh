#!/bin/sh
# A firmware build, rehearsed with the musl toolchain of this build:
#   firmware_rehearsal.sh <stand-in build dir> <source dir> <cmake> <musl dir> <qemu> <jobs>
# 1. A staging sysroot as a firmware's build system would have it: musl, the
#    Safe C Library, the tools' header-only libraries, and the stand-ins of this build installed under the
#    system's own names (their headers in usr/include) as if they were the
#    system's serializer, service-control and crash-handler libraries.
# 2. The project configured against that sysroot with VESK_PLATFORM=system and
#    VESK_CXX_RUNTIME=shared (the sysroot's libc++.so.1 as the firmware's own C++
#    runtime package) and built; its runtime component installed stripped with
#    DESTDIR into a root file system that holds the staging sysroot's run-time
#    files, libc++.so.1 among them, both components into the staging sysroot.
# 3. The installed files checked: big-endian 32-bit MIPS, stripped, the NEEDED
#    entries expected, no RPATH or RUNPATH holding a build, staging or root-fs
#    path, no build or source path anywhere in them, no header in the root fs;
#    the library and veskctl define none of the C++ runtime's symbols.
# 4. A client (examples/client.c) built against the staging sysroot with
#    pkg-config (PKG_CONFIG_SYSROOT_DIR) and run under qemu against the
#    installed `veskctl serve`, both loading every library from the root fs; the
#    client holds no copy of the C++ runtime either.
# Everything is made in <stand-in build dir>/firmware-rehearsal, kept for a look
# afterwards; the IPC socket and the ring files of the two processes are removed
# (tests/client_against_serve.sh).
set -eu
# Every library comes from the root file system, none from a path the caller set.
unset LD_LIBRARY_PATH
build=$1 src=$2 cmake=$3 musl=$4 qemu=$5 jobs=$6
work=$build/firmware-rehearsal
staging=$work/staging
rootfs=$work/rootfs
rm -rf "$work"
mkdir -p "$work"
fail() {
    echo "firmware rehearsal: $*" >&2
    exit 1
}
quiet() {
    log=$work/$1.log
    shift
    "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

# 1. The staging sysroot.
cp -a "$musl/sysroot" "$staging"
cp -a "$musl/prefix/include/safeclib" "$staging/usr/include/"
cp -a "$musl/prefix/lib"/libsafec.so* "$staging/usr/lib/"
mkdir -p "$staging/usr/lib/pkgconfig"
sed "s|^prefix=.*|prefix=/usr|; s|^libdir=.*|libdir=\${prefix}/lib|; s|^includedir=.*|includedir=\${prefix}/include|" \
    "$musl/prefix/lib/pkgconfig/libsafec.pc" >"$staging/usr/lib/pkgconfig/libsafec.pc"
DESTDIR=$work/standins quiet install-standins "$cmake" --install "$build" --component standins --prefix /usr
cp -a "$work/standins/usr/lib"/lib* "$staging/usr/lib/"
cp "$work/standins/usr/include/veskutils/platform"/*.h "$staging/usr/include/"
# The tools' header-only build dependencies (CLI11, nlohmann-json).
cp -a "$musl/prefix/include/CLI" "$musl/prefix/include/nlohmann" "$staging/usr/include/"
mkdir -p "$staging/usr/share"
cp -a "$musl/prefix/share/cmake" "$staging/usr/share/"

# 2. The firmware build through the toolchain file for a firmware's own SDK, whose
# compilers here are this build's musl compilers under an SDK's names; every
# library from the staging sysroot only.
sdk=$work/sdk
mkdir -p "$sdk"
ln -s "$musl/bin/cc" "$sdk/mips-linux-musl-gcc"
ln -s "$musl/bin/c++" "$sdk/mips-linux-musl-g++"
for tool in ar ranlib strip; do
    ln -s "/usr/bin/mips-linux-gnu-$tool" "$sdk/mips-linux-musl-$tool"
done
quiet configure "$cmake" -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/musl-sdk.cmake" \
    -DVESK_CROSS_COMPILE="$sdk/mips-linux-musl-" -DVESK_SYSROOT="$staging" \
    -DVESK_PLATFORM=system -DVESK_CXX_RUNTIME=shared -DVESK_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr
grep -q "System liblumivane: $staging/usr/lib/liblumivane.so" "$work/configure.log" ||
    fail "the system's liblumivane was not taken from the staging sysroot"
quiet build "$cmake" --build "$work/build" -j "$jobs"
cp -a "$staging" "$rootfs"
# The root fs gets the staging sysroot's run-time files only.
rm -rf "${rootfs:?}/usr/include" "${rootfs:?}/usr/share" "${rootfs:?}/usr/lib/pkgconfig"
find "$rootfs/usr/lib" \( -name '*.a' -o -name '*.o' -o -name '*.specs' \) -delete
DESTDIR=$rootfs quiet install "$cmake" --install "$work/build" --strip --component runtime
# The SDK's sysroot takes both, as a development package comes with its run-time one.
for component in runtime devel; do
    DESTDIR=$staging quiet "install-staging-$component" "$cmake" --install "$work/build" --component $component
done
! grep -E "lib(lumivane|whorl|pardex)|/platform/" "$work/build"/install_manifest_*.txt ||
    fail "the firmware build installed a stand-in"
! find "$rootfs" -name '*.h' | grep . || fail "the runtime component installed headers"

# 3. The installed files.
sed "s|^|$rootfs|" "$work/build/install_manifest_runtime.txt" >"$work/installed.txt"
elves=0
while read -r file; do
    [ -L "$file" ] && continue
    head -c 4 "$file" | grep -q "ELF" || continue
    elves=$((elves + 1))
    readelf -h "$file" >"$work/header.txt"
    grep -q "Machine: *MIPS R3000" "$work/header.txt" || fail "$file is not MIPS: $(cat "$work/header.txt")"
    grep -q "Class: *ELF32" "$work/header.txt" || fail "$file is not 32-bit"
    grep -q "Data: .*big endian" "$work/header.txt" || fail "$file is not big-endian"
    readelf -d "$file" >"$work/dynamic.txt"
    # Only paths relative to the file itself; never this machine's folders.
    if grep -E "\((RPATH|RUNPATH)\)" "$work/dynamic.txt" | grep -v -E "\[(\\\$ORIGIN[^]:]*:?)+\]$" |
        grep -q .; then
        fail "$file has a search path that is not \$ORIGIN-relative: $(grep -E 'RPATH|RUNPATH' "$work/dynamic.txt")"
    fi
    for path in "$work" "$build" "$src" "$musl"; do
        ! strings -a "$file" | grep -q -F "$path" || fail "$file holds $path: $(strings -a "$file" | grep -F "$path")"
    done
    ! readelf -S "$file" | grep -q -F -e .debug_ -e .symtab || fail "$file is not stripped"
    needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' "$work/dynamic.txt" | sort | tr '\n' ' ')
    case $(basename "$file") in
        libveskutils.so.* | veskctl)
            expect="libc++.so.1 libc.so liblumivane.so libnng.so.1 libpardex.so.1 libsafec.so.3 libwhorl.so.1" ;;
        libnng.so.*) expect="libc.so" ;;
        *) expect=$needed ;;
    esac
    expect=$(echo "$expect" | tr ' ' '\n' | grep . | sort | tr '\n' ' ')
    [ "$needed" = "$expect" ] || fail "$file needs '$needed', not '$expect'"
    echo "checked $(echo "$file" | sed "s|^$rootfs||"): NEEDED $needed"
done <"$work/installed.txt"
[ $elves -ge 3 ] || fail "only $elves ELF files installed"
# The C++ runtime is the root fs's libc++.so.1 alone: the library and veskctl, as built
# (their symbol tables intact), define none of its symbols, neither the exception runtime,
# the unwinder nor operator new, and take them from libc++.so.1.
defines_no_runtime() { # FILE
    readelf -sW "$1" >"$work/symbols.txt"
    for symbol in __cxa_throw __cxa_begin_catch __gxx_personality_v0 _Unwind_RaiseException _Znwj _ZdlPv; do
        ! awk -v s="$symbol" '$8 == s && $7 != "UND"' "$work/symbols.txt" | grep -q . ||
            fail "$1 defines the C++ runtime's $symbol: $(awk -v s="$symbol" '$8 == s' "$work/symbols.txt")"
    done
}
[ -f "$rootfs/usr/lib/libc++.so.1" ] || fail "the root fs has no libc++.so.1"
for file in "$work/build/common/libveskutils.so.1" "$work/build/tools/veskctl/veskctl"; do
    defines_no_runtime "$file"
    awk '$8 == "_Znwj" && $7 == "UND"' "$work/symbols.txt" | grep -q . || fail "$file does not call libc++'s operator new"
done
echo "C++ runtime: libc++.so.1 of the root fs, $(wc -c <"$rootfs/usr/lib/libc++.so.1") bytes"

# 4. A client built against the staging sysroot through pkg-config.
export PKG_CONFIG_SYSROOT_DIR="$staging" PKG_CONFIG_LIBDIR="$staging/usr/lib/pkgconfig"
unset PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs veskutils)
case $flags in *"-L$staging/usr/lib"*) ;; *) fail "pkg-config gave '$flags'" ;; esac
case $flags in *rpath*) fail "veskutils.pc sets an rpath: $flags" ;; esac
# shellcheck disable=SC2086
quiet client-build "$musl/bin/cc" -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -O2 \
    -o "$work/client" "$src/examples/client.c" $flags -Wl,-rpath-link,"$staging/usr/lib"
readelf -d "$work/client" >"$work/dynamic.txt"
! grep -q -E "RPATH|RUNPATH" "$work/dynamic.txt" || fail "the client has a search path: $(cat "$work/dynamic.txt")"
# A C program of the library carries no copy of the runtime the library loads.
defines_no_runtime "$work/client"
echo "client built with: $flags"

"$(dirname "$0")/client_against_serve.sh" "$work" $((10 * ${VESK_TEST_TIME_SCALE:-5})) \
    "$rootfs/usr/bin/veskctl" "$work/client" "$qemu" "$rootfs"
echo "firmware rehearsal passed"
