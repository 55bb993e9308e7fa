#!/bin/sh
# Runs every benchmark program of a Release build once, writes their JSON to
# <build>/bench-results, prints the Markdown table and draws the growth plot.
# With a second build folder (the same sources with other NNG thread pools,
# cmake/VeskNng.cmake) it also runs the footprint and the keepalive round trips
# of both builds in alternation, BENCH_ROUNDS times, for the side-by-side table.
#   bench/run_bench.sh [build-dir [other-build-dir]]
# VESK_TARGET_BUILD may name a build folder for the device (mips-linux-musl):
# its stripped library sizes and its thread counts under qemu join the table
# (VESK_TARGET_EMULATOR runs its programs; see bench/footprint_sizes.sh).
# The logger's ring is fixed at /tmp/vesklogs: each logger run gets a /tmp of
# its own in a private mount namespace (root only), a tmpfs for one and a
# directory on the disk that holds /tmp for the other.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-bench}
other=${2:-}
bin=$build/bench
out=$build/bench-results
python=${PYTHON:-/usr/bin/python3}
rm -rf "$out"
mkdir -p "$out"
run_start=$(date -u +%Y-%m-%dT%H:%M:%SZ)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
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

# Throughput as client processes grow, for each build's pools, and the task-pool sweep on the
# first build. Each point runs BENCH_SCALE_MS (sweep: BENCH_SWEEP_MS) milliseconds after its
# clients are connected; BENCH_SCALE_ROUNDS rounds of the scaling points, side by side in each,
# and BENCH_SWEEP_ROUNDS of the sweep's.
scale_ms=${BENCH_SCALE_MS:-500}
sweep_ms=${BENCH_SWEEP_MS:-400}
sweep_rounds=${BENCH_SWEEP_ROUNDS:-3}
scale_rounds=${BENCH_SCALE_ROUNDS:-5}
scale_args=""
for b in $build $other; do
    p=$(sed -n 's/^VESK_NNG_PROFILE:STRING=//p' "$b/CMakeCache.txt")
    run="$b/bench/vesk_bench_scale --veskctl=$b/tools/veskctl/veskctl --out=$out/scale-$p.json \
        --ms=$scale_ms --sweep-ms=$sweep_ms --rounds=$scale_rounds --sweep-rounds=$sweep_rounds"
    # The first build's daemons also count their instructions per request under callgrind.
    if [ "$b" = "$build" ]; then
        mkdir -p "$out/callgrind"
        run="$run --instructions=$out/callgrind"
    else
        run="$run --no-sweep"
    fi
    if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
        unshare -m sh -c "mount -t tmpfs -o size=64m tmpfs /tmp && exec $run" 2>"$out/scale-$p.log"
    else
        $run 2>"$out/scale-$p.log"
    fi
    scale_args="$scale_args --scale=$out/scale-$p.json"
done

# Footprint and keepalive round trips of both NNG builds, alternating so that
# each pair sees the same machine. The daemon logs a line per request into its
# ring under /tmp, so where /tmp lies decides its load: the rounds run with a
# private tmpfs on /tmp, as on the device (root only; otherwise on the shared
# /tmp), and one more of each on the disk, where the daemon also asks NNG for
# more task threads once.
profiles=$out/profiles
mkdir -p "$profiles"
rounds=${BENCH_ROUNDS:-3}
requests=${BENCH_LOAD_REQUESTS:-10000}
builds="$build $other"
profile_of() {
    sed -n 's/^VESK_NNG_PROFILE:STRING=//p' "$1/CMakeCache.txt"
}
tmpfs_ok=0
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then tmpfs_ok=1; fi
log=$profiles/footprint.log
: >"$log"
footprint() {  # build, output, ring (tmpfs, disk or shared), more arguments
    b=$1; file=$2; where=$3; shift 3
    run="$b/bench/vesk_bench_footprint --veskctl=$b/tools/veskctl/veskctl --out=$file $*"
    case $where in
        tmpfs) unshare -m sh -c "mount -t tmpfs -o size=64m tmpfs /tmp && exec $run" 2>>"$log" ;;
        disk) unshare -m sh -c "mount --bind $disk_tmp /tmp && exec $run" 2>>"$log" ;;
        *) $run 2>>"$log" ;;
    esac
}
ring=shared
[ "$tmpfs_ok" -eq 1 ] && ring=tmpfs
[ "$tmpfs_ok" -eq 1 ] || echo "run_bench: no private mount namespace (needs root): footprint on the shared /tmp only" >&2
r=1
while [ "$r" -le "$rounds" ]; do
    for b in $builds; do
        p=$(profile_of "$b")
        footprint "$b" "$profiles/footprint-$ring-$p-$r.json" "$ring" --load-requests="$requests"
        if [ -n "$other" ]; then
            "$b/bench/vesk_bench_rtt" --benchmark_filter='^Rtt/(sync|async16)/keepalive/.*/(vesk|raw_nng)/' \
                --benchmark_min_time="$min_time" --benchmark_out="$profiles/rtt-$p-$r.json" \
                --benchmark_out_format=json >/dev/null
        fi
    done
    r=$((r + 1))
done
if [ "$tmpfs_ok" -eq 1 ]; then
    disk_tmp=$(mktemp -d "$PWD/$build/disk-tmp.XXXXXX")
    for b in $builds; do
        p=$(profile_of "$b")
        footprint "$b" "$profiles/footprint-disk-$p-1.json" disk --repeats=1 --load-requests="$requests"
        if [ "$p" = device ]; then
            footprint "$b" "$profiles/footprint-disk-$p-tasks8-1.json" disk --repeats=1 \
                --load-requests="$requests" --daemon-task-threads=8
        fi
    done
    rm -rf "$disk_tmp"
fi
bench/footprint_sizes.sh "$build" "${VESK_TARGET_BUILD:-}" >"$profiles/sizes.json"

uname -a >"$out/machine.txt"
lscpu >>"$out/machine.txt" 2>/dev/null || true
findmnt -T /tmp >>"$out/machine.txt" 2>/dev/null || true
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || commit="$commit with uncommitted changes"
printf '{"start": "%s", "end": "%s", "cpus": %s, "load_start": "%s", "load_end": "%s", "commit": "%s"}\n' \
    "$run_start" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$(nproc)" "$load_start" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$commit" >"$out/run.info"
"$python" bench/bench_table.py "$out"/coding.json "$out"/rtt.json "$out"/log_*.json $scale_args \
    --profiles="$profiles" --run="$out/run.info" >"$out/table.md"
"$python" bench/bench_plot.py "$out/growth.png" "$out"/coding.json "$out"/rtt.json "$out"/log_*.json
# The document's generated part is this run's table; the rest of it only explains.
"$python" bench/bench_table.py --write-into=docs/PERFORMANCE.md --table="$out/table.md"
cp "$out/growth.png" docs/performance_growth.png
cat "$out/table.md"
echo
echo "JSON, table and plot: $out; docs/PERFORMANCE.md and its plot rewritten from them"
