#!/bin/sh
# scripts/musl-cc hands every option to the tool it concerns: the compile of each source gets
# the call's own compile options, two-part ones with their values (--sysroot DIR, -imacros
# FILE), and GNU ld only the link's options and files (zig -c would make a relocatable link
# of those). Run with stand-ins for zig and the cross driver that write down what they were
# called with:
#   check_musl_cc.sh <musl-cc> <work dir>
set -eu
musl_cc=$1 work=$2
rm -rf "$work"
mkdir -p "$work/sdk" "$work/libs" "$work/bin"
work=$(cd "$work" && pwd)
cd "$work"
log=$work/calls.log

# The stand-ins: zig writes an object for -o, the driver names a crtbegin.o.
cat >bin/zig <<EOF
#!/bin/sh
echo "zig \$*" >>"$log"
while [ \$# -gt 1 ]; do [ "\$1" = -o ] && printf '\\177ELF' >"\$2"; shift; done
EOF
cat >bin/gcc <<EOF
#!/bin/sh
case \$1 in -print-file-name=*) echo "$work/gcc/\${1#*=}"; exit 0 ;; esac
echo "gcc \$*" >>"$log"
EOF
chmod +x bin/zig bin/gcc
echo "#define FROM_IMACROS 1" >defs.h
printf '\177ELF' >a.o
printf '\177ELF' >libthing
printf '!<arch>\n' >libx.a

export VESK_ZIG="$work/bin/zig" VESK_MUSL_TARGET=tgt VESK_MUSL_GCC="$work/bin/gcc"
export VESK_MUSL_SYSROOT="$work/sysroot" VESK_MUSL_RUNTIME="$work/runtime" TMPDIR="$work"
unset VESK_MUSL_ZIG_FLAGS VESK_MUSL_GCC_FLAGS

failed=0
# check NAME ARGS EXPECTED: EXPECTED is the calls, "; " between them: zig's after its
# "cc -target tgt", the driver's between its start files and the runtime group; TMP stands
# for musl-cc's temporary folder.
check() {
    name=$1 args=$2 expected=$3
    : >"$log"
    # shellcheck disable=SC2086
    if ! "$musl_cc" c $args; then
        echo "FAIL: $name: musl-cc $args failed"
        failed=1
        return
    fi
    got=$(sed -e "s|$work/musl-cc\.[A-Za-z0-9]*|TMP|g" -e 's|^zig cc -target tgt |zig |' \
        -e 's|^gcc .* [^ ]*/gcc/crtbeginS*\.o |gcc |' -e 's| -Wl,--start-group .*||' "$log" |
        awk 'NR > 1 { printf "; " } { printf "%s", $0 }')
    if [ "$got" = "$expected" ]; then
        echo "ok: $name"
    else
        printf 'FAIL: %s\n  musl-cc c %s\n  expected: %s\n  got:      %s\n' "$name" "$args" "$expected" "$got"
        failed=1
    fi
    ! ls -d "$work"/musl-cc.* >/dev/null 2>&1 || { echo "FAIL: $name: temporary folder left behind"; failed=1; }
}

check "a compile-only call goes to zig as it is" \
    "-c --sysroot sdk -imacros defs.h -o x.o x.c" \
    "zig -c --sysroot sdk -imacros defs.h -o x.o x.c"
check "compile and link: the compile options' values stay with the compile" \
    "--sysroot sdk -imacros defs.h -DX=1 -o prog main.c a.o -L libs -lm -Wl,--as-needed" \
    "zig -c -Wno-unused-command-line-argument --sysroot sdk -imacros defs.h -DX=1 main.c -o TMP/1.o; gcc -o prog TMP/1.o a.o -L libs -lm -Wl,--as-needed"
check "a link alone: objects, archives and an ELF file without a suffix go to ld" \
    "-O2 --sysroot sdk -imacros defs.h -isystem libs -o prog a.o libx.a libthing" \
    "gcc -o prog a.o libx.a libthing"
check "two sources are compiled one at a time, in their places among the options" \
    "-include defs.h -x c a.c -x none b.cpp -o prog -Xlinker --gc-sections -T link.ld -u sym" \
    "zig -c -Wno-unused-command-line-argument -include defs.h -x c a.c -x none -o TMP/1.o; zig -c -Wno-unused-command-line-argument -include defs.h -x c -x none b.cpp -o TMP/2.o; gcc TMP/1.o TMP/2.o -o prog -Xlinker --gc-sections -T link.ld -u sym"
check "a shared object: position independence is the compiler's, not ld's" \
    "-shared -fPIC -pie -o libx.so a.o -Wl,-soname,libx.so" \
    "gcc -shared -o libx.so a.o -Wl,-soname,libx.so"
grep -q -F -- "$work/gcc/crtbeginS.o" "$log" || { echo "FAIL: the shared object did not start with crtbeginS.o"; failed=1; }

[ $failed -eq 0 ] || exit 1
cd /
rm -rf "$work"
