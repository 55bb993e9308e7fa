// Logger benchmarks: log_line_with_file at level 0 and 1 next to a floor that
// does only what every line needs (two clock reads, the formatting, one
// 256-byte copy into a shared mapping and a synchronous flush of its page),
// and dump_logs over 64 full ring files. Where the ring lies (tmpfs or disk)
// is chosen by the caller, who runs this program with a private /tmp.
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "malloc_count.h"
#include "veskutils/log.h"

namespace {

constexpr std::size_t LINE_SIZE = 256;
constexpr std::uint32_t SLOT_COUNT = 128;
constexpr std::size_t RING_SIZE = LINE_SIZE * SLOT_COUNT;
constexpr std::size_t DATE_SIZE = 32;
constexpr int DUMP_FILE_COUNT = 64;
// A typical line of the library: its location and one argument.
const char* const LINE_FILE = "common/src/requester_socket";
constexpr unsigned int LINE_NUMBER = 214;
const char* const LINE_FORMAT = "Sending request failed with error: %s";
const char* const LINE_ARG = "Timed out";

struct floor_ring {
    std::uint8_t* map = nullptr;
    std::size_t page_size = 0;
    std::atomic<std::uint32_t> next_slot{0};
};
floor_ring floor_state;

void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void floor_ring_open() {
    std::string path = "/tmp/vesk-bench-floor-" + std::to_string(getpid());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, RING_SIZE) != 0) die("floor ring file");
    void* map = mmap(nullptr, RING_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) die("floor ring mapping");
    // Removed at exit, not now: the floor flushes a named file, as the logger does.
    static std::string floor_path = path;
    std::atexit([] { (void)unlink(floor_path.c_str()); });
    floor_state.map = static_cast<std::uint8_t*>(map);
    floor_state.page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The floor: the same fields as a logger line, stored and flushed the same way,
// with nothing else (no lock, no filter, no crash message, no standard error).
__attribute__((format(printf, 3, 4))) void floor_line(const char* file, unsigned int line, const char* format,
                                                      ...) {
    char date[DATE_SIZE] = {};
    char buf[LINE_SIZE] = {};
    timespec mono = {};
    timespec real = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &mono);
    (void)clock_gettime(CLOCK_REALTIME, &real);
    int n = std::snprintf(buf, LINE_SIZE - 1, "%08" PRIu64 ".%06" PRIu32 " ",
                          static_cast<std::uint64_t>(mono.tv_sec),
                          static_cast<std::uint32_t>(mono.tv_nsec / 1000));
    // The date text is made once a second per thread, as the logger does.
    thread_local time_t date_sec = -1;
    thread_local char date_text[DATE_SIZE] = {};
    if (real.tv_sec != date_sec) {
        std::tm utc = {};
        date_text[0] = '\0';
        if (gmtime_r(&real.tv_sec, &utc) != nullptr)
            (void)std::strftime(date_text, DATE_SIZE - 1, "%d.%m.%y/%H:%M:%S", &utc);
        date_sec = real.tv_sec;
    }
    std::memcpy(date, date_text, DATE_SIZE);
    n += std::snprintf(buf + n, LINE_SIZE - 1 - n, "%s ", date);
    const char* slash = std::strrchr(file, '/');
    n += std::snprintf(buf + n, LINE_SIZE - 1 - n, "%s:%u ", slash != nullptr ? slash + 1 : file, line);
    va_list args;
    va_start(args, format);
    n += std::vsnprintf(buf + n, LINE_SIZE - 1 - n, format, args);
    va_end(args);
    buf[n] = '\n';
    std::uint32_t slot = floor_state.next_slot.fetch_add(1, std::memory_order_relaxed) % SLOT_COUNT;
    std::size_t offset = std::size_t{slot} * LINE_SIZE;
    std::memcpy(floor_state.map + offset, buf, LINE_SIZE);
    std::size_t page = offset - offset % floor_state.page_size;
    (void)msync(floor_state.map + page, floor_state.page_size, MS_SYNC);
}

// Heap calls per line, counted on the calling thread only.
void report_mallocs(benchmark::State& state, std::uint64_t before) {
    state.counters["mallocs_per_op"] =
        benchmark::Counter(static_cast<double>(vesk_bench::thread_malloc_calls() - before) /
                               static_cast<double>(state.iterations()),
                           benchmark::Counter::kAvgThreads);
}

void bm_log_line(benchmark::State& state, int level) {
    log_line_with_file(level, LINE_FILE, LINE_NUMBER, LINE_FORMAT, LINE_ARG);  // maps the ring
    std::uint64_t before = vesk_bench::thread_malloc_calls();
    for (auto _ : state) log_line_with_file(level, LINE_FILE, LINE_NUMBER, LINE_FORMAT, LINE_ARG);
    report_mallocs(state, before);
    state.SetItemsProcessed(state.iterations());
}

void bm_floor_line(benchmark::State& state) {
    std::uint64_t before = vesk_bench::thread_malloc_calls();
    for (auto _ : state) floor_line(LINE_FILE, LINE_NUMBER, LINE_FORMAT, LINE_ARG);
    report_mallocs(state, before);
    state.SetItemsProcessed(state.iterations());
}

// 64 ring files whose 128 slots all hold a line, as 64 processes would leave them.
void fill_log_dir() {
    // This process's ring first: making it later would remove most of the files planted here,
    // which are the rings of ended processes.
    log_line(0, "ring made before the dump's files are planted");
    (void)mkdir("/tmp/vesklogs", 0755);
    char line[LINE_SIZE];
    std::uint8_t ring[RING_SIZE] = {};
    for (std::uint32_t slot = 0; slot < SLOT_COUNT; ++slot) {
        std::memset(line, 0, sizeof line);
        (void)std::snprintf(line, sizeof line,
                            "%08u.%06u 19.12.24/13:05:09 requester_socket:214 Sending request %u\n",
                            1234 + slot, 567890U, slot);
        std::memcpy(ring + slot * LINE_SIZE, line, LINE_SIZE);
    }
    for (int file = 0; file < DUMP_FILE_COUNT; ++file) {
        std::string path = "/tmp/vesklogs/benchd-" + std::to_string(100000 + file);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0200);
        if (fd < 0 || write(fd, ring, sizeof ring) != static_cast<ssize_t>(sizeof ring))
            die("ring file for the dump");
        (void)close(fd);
    }
}

void bm_dump_logs(benchmark::State& state) {
    std::uint64_t before = vesk_bench::thread_malloc_calls();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        vesk_blob out = {};
        if (dump_logs(&out) != SUCCESS) {
            state.SkipWithError("dump_logs failed");
            break;
        }
        bytes += out.len;
        std::free(out._backptr);
    }
    report_mallocs(state, before);
    state.counters["text_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Usage: vesk_bench_log --ring=<label> [--dump] [benchmark flags]. The label
// (tmpfs, disk) only names the results: the caller mounts /tmp.
int main(int argc, char** argv) {
    std::string ring = "tmp";
    bool dump = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--ring=", 0) == 0) {
            ring = arg.substr(7);
        } else if (arg == "--dump") {
            dump = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // Level 1 copies each line to standard error: measured as written to /dev/null.
    if (std::freopen("/dev/null", "w", stderr) == nullptr) die("/dev/null");
    floor_ring_open();
    for (int threads : {1, 4, 8}) {
        benchmark::RegisterBenchmark(("Log/vesk_level0/" + ring).c_str(), bm_log_line, 0)
            ->Threads(threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Log/vesk_level1/" + ring).c_str(), bm_log_line, 1)
            ->Threads(threads)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Log/floor/" + ring).c_str(), bm_floor_line)
            ->Threads(threads)
            ->UseRealTime();
    }
    if (dump) {
        fill_log_dir();
        benchmark::RegisterBenchmark("DumpLogs/64_full_rings", bm_dump_logs)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
