#!/bin/sh
# Runs every benchmark program of a Release build once, writes their JSON to
# <build>/bench-results, prints the Markdown table and draws the growth plot.
#   bench/run_bench.sh [build-dir]
# The logger's ring is fixed at /tmp/vesklogs: each logger run gets a /tmp of
# its own in a private mount namespace (root only), a tmpfs for one and a
# directory on the disk that holds /tmp for the other.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-bench}
bin=$build/bench
out=$build/bench-results
python=${PYTHON:-/usr/bin/python3}
rm -rf "$out"
mkdir -p "$out"
# Short runs: the whole suite stays within a few minutes; ratios come from
# cases that ran back to back.
min_time=${BENCH_MIN_TIME:-0.3}

"$bin/vesk_bench_coding" --benchmark_min_time="$min_time" \
    --benchmark_out="$out/coding.json" --benchmark_out_format=json >"$out/coding.txt"
"$bin/vesk_bench_rtt" --benchmark_min_time="$min_time" \
    --benchmark_out="$out/rtt.json" --benchmark_out_format=json >"$out/rtt.txt"

log_flags="--benchmark_min_time=$min_time --benchmark_out_format=json"
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    unshare -m sh -c "mount -t tmpfs -o size=64m tmpfs /tmp && exec $bin/vesk_bench_log --ring=tmpfs --dump \
        $log_flags --benchmark_out=$out/log_tmpfs.json" >"$out/log_tmpfs.txt"
    disk_tmp=$(mktemp -d "$PWD/$build/disk-tmp.XXXXXX")
    unshare -m sh -c "mount --bind $disk_tmp /tmp && exec $bin/vesk_bench_log --ring=disk \
        $log_flags --benchmark_out=$out/log_disk.json" >"$out/log_disk.txt"
    rm -rf "$disk_tmp"
else
    echo "run_bench: no private mount namespace (needs root): the logger runs on the shared /tmp only," \
        "no tmpfs case and no dump case" >&2
    "$bin/vesk_bench_log" --ring=disk $log_flags --benchmark_out="$out/log_disk.json" >"$out/log_disk.txt"
fi

uname -a >"$out/machine.txt"
lscpu >>"$out/machine.txt" 2>/dev/null || true
findmnt -T /tmp >>"$out/machine.txt" 2>/dev/null || true
"$python" bench/bench_table.py "$out"/*.json >"$out/table.md"
"$python" bench/bench_plot.py "$out/growth.png" "$out"/*.json
cat "$out/table.md"
echo
echo "JSON, table and plot: $out"
