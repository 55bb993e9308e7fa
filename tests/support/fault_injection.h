// Fault injector of the fault-injection test: the program is linked with `--wrap` for each
// function below, so every call that the library's objects (and the test's own code) make to
// one of them goes through a counter first. While counting runs, the N-th call of the chosen
// function fails with the chosen error instead of being made; every other call goes through.
// The library's own build is untouched: only that one test program is linked this way.
#ifndef VESK_FAULT_INJECTION_H
#define VESK_FAULT_INJECTION_H

#include <cstdint>
#include <string>

namespace vesk_fault {

// The functions that can be made to fail, with the error a failure reports by default: an
// errno value for the C library (errno set, -1 / NULL / MAP_FAILED returned), the returned
// error number for the threads functions and posix_fallocate, an NNG code for NNG. Of
// `syscall` only the getdents64 calls count (and fail); any other goes through uncounted. Of
// `fcntl` every command counts: the ring's lock is set and asked for with it.
// Every other function that the library's objects call is named, with why it is no failure
// point, in support/calls_without_failure_point.txt; tests/check_fault_list.sh holds the two
// lists against the objects.
#define VESK_FAULT_FUNCTIONS(X)            \
    X(malloc, ENOMEM)                      \
    X(calloc, ENOMEM)                      \
    X(nng_req0_open, NNG_ENOMEM)           \
    X(nng_rep0_open, NNG_ENOMEM)           \
    X(nng_dial, NNG_ENOMEM)                \
    X(nng_listen, NNG_ENOMEM)              \
    X(nng_ctx_open, NNG_ENOMEM)            \
    X(nng_ctx_set_ms, NNG_ENOTSUP)         \
    X(nng_aio_alloc, NNG_ENOMEM)           \
    X(nng_msg_alloc, NNG_ENOMEM)           \
    X(nng_url_parse, NNG_ENOMEM)           \
    X(nng_msg_realloc, NNG_ENOMEM)         \
    X(nng_pipe_get_uint64, NNG_ENOTSUP)    \
    X(pthread_mutex_init, ENOMEM)          \
    X(pthread_cond_init, EAGAIN)           \
    X(pthread_create, EAGAIN)              \
    X(pthread_attr_init, ENOMEM)           \
    X(pthread_attr_setdetachstate, EINVAL) \
    X(pthread_attr_destroy, EINVAL)        \
    X(pthread_key_create, EAGAIN)          \
    X(pthread_setspecific, ENOMEM)         \
    X(open, EACCES)                        \
    X(openat, EACCES)                      \
    X(ftruncate, ENOSPC)                   \
    X(mmap, ENOMEM)                        \
    X(msync, EIO)                          \
    X(mkdir, EACCES)                       \
    X(readlink, EACCES)                    \
    X(gmtime_r, EOVERFLOW)                 \
    X(fdopendir, ENOMEM)                   \
    X(iconv_open, EINVAL)                  \
    X(iconv, EILSEQ)                       \
    X(chmod, EPERM)                        \
    X(posix_fallocate, ENOSPC)             \
    X(pread, EIO)                          \
    X(pwrite, EIO)                         \
    X(fstat, EIO)                          \
    X(fstatat, EACCES)                     \
    X(read, EIO)                           \
    X(unlinkat, EACCES)                    \
    X(fcntl, ENOLCK)                       \
    X(readdir, EIO)                        \
    X(dirfd, EINVAL)                       \
    X(syscall, EIO)

enum class Fn : std::uint32_t {
#define VESK_FAULT_ENUM(name, err) name,
    VESK_FAULT_FUNCTIONS(VESK_FAULT_ENUM)
#undef VESK_FAULT_ENUM
        count
};
constexpr std::uint32_t FN_COUNT = static_cast<std::uint32_t>(Fn::count);

const char* name(Fn fn);
// The error that a failure of `fn` reports unless the caller chooses another.
int default_error(Fn fn);

// One failure point: call `nth` (from 1) of `fn` fails with `error`. `nth` 0 fails nothing.
struct Fault {
    Fn fn = Fn::malloc;
    std::uint32_t nth = 0;
    int error = 0;
};

// Zeroes the counts and starts counting calls, arming `fault`. Call while no other thread
// makes a covered call (before the scenario's threads start).
void start(const Fault& fault);
// Stops counting; the counts stay readable. Any thread.
void stop();
// Calls of `fn` counted since the last start().
std::uint32_t calls(Fn fn);
// Whether the armed failure has happened.
bool injected();

// From now on posix_fallocate reports EOPNOTSUPP, as on a file system without it, after the
// armed failure (which comes first). For the fallback that writes each block back instead.
void emulate_no_fallocate();

// The note written to standard error when the failure happens, so that a test reading a dead
// child's output sees which call failed: "fault-injection: call N of NAME fails".
std::string injection_note(const Fault& fault);

}  // namespace vesk_fault

#endif  // VESK_FAULT_INJECTION_H
