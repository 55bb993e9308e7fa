#!/bin/sh
# Installs the build into a fresh prefix, then builds and runs a consumer there twice: with
# pkg-config and with the CMake package. The programs and the library must resolve their
# libraries from the prefix alone.
#   check_install.sh <build dir> <cmake> <C compiler> <consumer source dir>
set -eu
build=$1 cmake=$2 cc=$3 src=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/veskinstall-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH

top=$(cd "$src/../.." && pwd)
# The runtime part alone holds no header.
"$cmake" --install "$build" --prefix "$work/runtime" --component runtime >"$work/install.log" ||
    { cat "$work/install.log"; exit 1; }
for f in libveskutils.so.1 veskctl; do
    find "$work/runtime" -name "$f" | grep -q . || { echo "--component runtime installed no $f"; exit 1; }
done
if find "$work/runtime" -name '*.h' | grep .; then echo "--component runtime installed headers"; exit 1; fi

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

# No installed file names the folders that it was built from.
find "$prefix" -type f | while read -r file; do
    for path in "$build" "$top"; do
        if strings -a "$file" | grep -q -F "$path"; then
            echo "$file holds $path:"; strings -a "$file" | grep -F "$path" | head -n 5; exit 1
        fi
    done
done

# Every library of the project that a program loads must come from the prefix.
check_resolved() {
    ldd "$1" >"$work/ldd.txt"
    for lib in libveskutils.so.1 libwhorl.so.1 libpardex.so.1; do
        if grep -q "$lib" "$work/ldd.txt" && ! grep -q "$lib => $prefix/" "$work/ldd.txt"; then
            echo "$1: $lib not loaded from $prefix:"; cat "$work/ldd.txt"; exit 1
        fi
    done
    if grep -q 'not found' "$work/ldd.txt"; then echo "$1: unresolved:"; cat "$work/ldd.txt"; exit 1; fi
}

# pkg-config: the .pc file must point into the prefix it was installed to. It carries no
# rpath (the system's loader path is where a firmware puts the library): a program outside
# that path sets its own, from the .pc file's libdir.
pcdir=$(dirname "$(find "$prefix" -name veskutils.pc)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs veskutils)
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir veskutils)
case $flags in *rpath*) echo "veskutils.pc sets an rpath: $flags"; exit 1 ;; esac
# shellcheck disable=SC2086
"$cc" -Wall -Wextra -Werror -o "$work/consumer_pc" "$src/consumer.c" $flags -Wl,-rpath,"$libdir"
check_resolved "$work/consumer_pc"
"$work/consumer_pc"

# CMake package: find_package(veskutils) and veskutils::veskutils.
"$cmake" -S "$src" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/cmake_build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
check_resolved "$work/cmake_build/consumer"
check_resolved "$(find "$prefix" -name libveskutils.so.1)"
"$work/cmake_build/consumer"

# The manual pages, the completion, the examples and the licence.
docs="share/man/man3/libveskutils.3 share/doc/veskutils/examples/client.c share/doc/veskutils/examples/daemon.c
      share/doc/veskutils/LICENSE"
[ ! -x "$prefix/bin/veskctl" ] || docs="$docs share/man/man1/veskctl.1 share/bash-completion/completions/veskctl"
for f in $docs; do
    [ -f "$prefix/$f" ] || { echo "not installed: $f"; find "$prefix" -type f; exit 1; }
done
echo "installed library consumed through pkg-config and the CMake package"
