#!/bin/sh
# The library exports exactly the names of its version script, each @@ABI_1.0,
# and none of NNG's or safeclib's.
set -eu
lib=$1 map=$2
expected=$(sed -n 's/^ *\([a-z_0-9]*\);$/\1/p' "$map" | sort)
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | grep -v '^ABI_1.0$' | sort)
bad=$(printf '%s\n' "$actual" | grep -v '@@ABI_1.0$' || true)
[ -z "$bad" ] || { echo "not versioned ABI_1.0:"; echo "$bad"; exit 1; }
names=$(printf '%s\n' "$actual" | sed 's/@@ABI_1.0$//' | sort)
if [ "$names" != "$expected" ]; then
    echo "exports differ from the version script:"
    diff -u "$(printf '%s\n' "$expected" > /tmp/exp.$$; echo /tmp/exp.$$)" \
            "$(printf '%s\n' "$names" > /tmp/act.$$; echo /tmp/act.$$)" || true
    rm -f /tmp/exp.$$ /tmp/act.$$
    exit 1
fi
if printf '%s\n' "$names" | grep -E '^(nng_|nni_|mem[a-z]*_s$|str[a-z]*_s$)'; then
    echo "re-exports a dependency"; exit 1
fi
echo "exports: $(printf '%s\n' "$names" | wc -l) names, all @@ABI_1.0"
