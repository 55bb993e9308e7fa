// The `--wrap` side of the fault injector: __wrap_NAME counts the call and either fails it or
// hands it to __real_NAME, the function itself. Nothing here allocates, locks or logs: a
// wrapper may run inside the allocator's callers, on NNG's threads or in the logger.
#include "fault_injection.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include <dirent.h>

#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <nng/nng.h>

namespace vesk_fault {
namespace {

// Built from the same list as Fn and so in the same order: the value of an enumerator is its index
// here. A function added to the list gets its enumerator, name and error together.
constexpr const char* NAMES[FN_COUNT] = {
#define VESK_FAULT_NAME(name, err) #name,
    VESK_FAULT_FUNCTIONS(VESK_FAULT_NAME)
#undef VESK_FAULT_NAME
};
// Indexed like NAMES. The values mix errno numbers and NNG codes, so an entry has a meaning only
// together with its function.
constexpr int DEFAULT_ERRORS[FN_COUNT] = {
#define VESK_FAULT_ERROR(name, err) err,
    VESK_FAULT_FUNCTIONS(VESK_FAULT_ERROR)
#undef VESK_FAULT_ERROR
};

// Written by start() before `counting` is set, read only after it was seen set.
Fault armed{};
// The gate of the injector: the release store in start() and the acquire load in should_fail()
// make `armed` visible to a thread that sees true here.
std::atomic<bool> counting{false};
// Cleared by start() but not by stop(), so a test can still ask for the result after counting has
// ended.
std::atomic<bool> has_failed{false};
// Independent of the armed fault: neither start() nor stop() clears it, so once set it holds for
// the rest of the process.
std::atomic<bool> has_no_fallocate{false};
// One slot for each Fn, not for each symbol: open and open64 share the slot of Fn::open. Static
// storage makes them zero before the first start().
std::atomic<std::uint32_t> counts[FN_COUNT];

// Formats into a stack buffer and calls write() directly, which is not in the function list, so
// the note neither allocates through a stream nor counts as a call itself.
void write_note(const Fault& fault) {
    char note[128];
    // 128 bytes are enough: the fixed text, a ten-digit number and the longest name,
    // pthread_attr_setdetachstate, come to 70 characters. The wording must stay the same as in
    // injection_note(), apart from the newline added here.
    int len = std::snprintf(note, sizeof note, "fault-injection: call %u of %s fails\n",
                            static_cast<unsigned>(fault.nth), NAMES[static_cast<std::uint32_t>(fault.fn)]);
    // The `!` uses the result, which a bare cast to void does not do for functions marked
    // warn_unused_result. A note that cannot be written does not change the injected failure.
    if (len > 0) (void)!write(STDERR_FILENO, note, static_cast<std::size_t>(len));
}

// Counts the call; true (and the armed error in `*error`) when this is the call to fail.
bool should_fail(Fn fn, int* error) {
    // Outside start() and stop() a call is not even counted, so set-up and tear-down do not shift
    // the numbers of the calls under test.
    if (!counting.load(std::memory_order_acquire)) return false;
    // fetch_add returns the old count, hence the + 1: with nth 3 armed, the third call reads 2 and
    // becomes number 3. The addition is atomic, so two threads calling at once get different
    // numbers and only one of them can be the armed call.
    std::uint32_t nth = counts[static_cast<std::uint32_t>(fn)].fetch_add(1, std::memory_order_relaxed) + 1;
    // Equality, not "at least": the calls after the armed one go through again, so a retry can
    // succeed. Numbers start at 1, which is why an armed nth of 0 matches nothing and leaves a
    // pure counting run.
    if (fn != armed.fn || nth != armed.nth) return false;
    // Set before the note is written and before the caller sees the error, so injected() is
    // already true when the code under test reacts to the failure.
    has_failed.store(true, std::memory_order_relaxed);
    // write() may itself change errno. That does no harm, because VESK_FAIL_ERRNO assigns errno
    // only after this function has returned.
    write_note(armed);
    *error = armed.error;
    return true;
}

// The mode is passed on only when the flags say that there is one.
bool has_mode(int flags) {
    // O_TMPFILE is made of several bits and includes O_DIRECTORY, so the whole mask is compared.
    // Testing for any common bit would take a plain O_DIRECTORY open for one with a mode and read
    // an argument that was not passed.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

// The tables have no entry for Fn::count, so `fn` must be one of the functions themselves. The
// returned text is a literal and is never freed.
const char* name(Fn fn) {
    return NAMES[static_cast<std::uint32_t>(fn)];
}

// Same index rule as name(). The error is only looked up here: a Fault does not take it by itself,
// its `error` stays 0 until the caller fills it in.
int default_error(Fn fn) {
    return DEFAULT_ERRORS[static_cast<std::uint32_t>(fn)];
}

// Counting is switched on last, when the counts, the result flag and the fault are all in place.
// In any other order a call could be numbered from an old count or be compared with the previous
// fault.
void start(const Fault& fault) {
    for (auto& count : counts) count.store(0, std::memory_order_relaxed);
    has_failed.store(false, std::memory_order_relaxed);
    // A plain struct copy, not an atomic one: a thread inside should_fail() at this moment could
    // read half of it. This is the reason for calling start() before other threads make covered
    // calls.
    armed = fault;
    // Release publishes the relaxed stores and the copy above to each thread whose acquire load
    // sees true.
    counting.store(true, std::memory_order_release);
}

void stop() {
    // A call that has already passed the gate in another thread may still be counted, or fail,
    // after this returns. Join such threads first where an exact count matters.
    counting.store(false, std::memory_order_release);
}

std::uint32_t calls(Fn fn) {
    // A relaxed load is a snapshot while other threads still make calls. The armed call is
    // included in the number, although the real function was not run for it.
    return counts[static_cast<std::uint32_t>(fn)].load(std::memory_order_relaxed);
}

bool injected() {
    return has_failed.load(std::memory_order_relaxed);
}

void emulate_no_fallocate() {
    // There is no way back, so a test that needs the real posix_fallocate afterwards has to run in
    // another process.
    has_no_fallocate.store(true, std::memory_order_relaxed);
}

std::string injection_note(const Fault& fault) {
    // Builds a string and may therefore allocate, which is why the wrappers use write_note()
    // instead. For nth 2 of open it gives "fault-injection: call 2 of open fails", without the
    // newline.
    return "fault-injection: call " + std::to_string(fault.nth) + " of " + name(fault.fn) + " fails";
}

}  // namespace vesk_fault

using vesk_fault::Fn;
using vesk_fault::has_mode;
using vesk_fault::has_no_fallocate;
using vesk_fault::should_fail;

// A failing C library call sets errno and returns its failure value.
#define VESK_FAIL_ERRNO(fn, failure)    \
    do {                                \
        int error_ = 0;                 \
        if (should_fail(fn, &error_)) { \
            errno = error_;             \
            return failure;             \
        }                               \
    } while (0)

// A failing threads or NNG call returns the error.
#define VESK_FAIL_RETURN(fn)                         \
    do {                                             \
        int error_ = 0;                              \
        if (should_fail(fn, &error_)) return error_; \
    } while (0)

extern "C" {

// With `--wrap=malloc` the linker binds __real_malloc to the function itself and sends references
// to malloc to __wrap_malloc. The pairs are matched by symbol name alone, so each declaration must
// keep the exact signature; C linkage keeps the names unmangled.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
int __real_nng_req0_open(nng_socket* sock);
int __real_nng_rep0_open(nng_socket* sock);
int __real_nng_dial(nng_socket sock, const char* url, nng_dialer* dialer, int flags);
int __real_nng_listen(nng_socket sock, const char* url, nng_listener* listener, int flags);
int __real_nng_ctx_open(nng_ctx* ctx, nng_socket sock);
int __real_nng_ctx_set_ms(nng_ctx ctx, const char* name, nng_duration value);
int __real_nng_aio_alloc(nng_aio** aio, void (*callback)(void*), void* arg);
int __real_nng_msg_alloc(nng_msg** msg, size_t size);
int __real_nng_url_parse(nng_url** url, const char* text);
int __real_nng_msg_realloc(nng_msg* msg, size_t size);
int __real_nng_pipe_get_uint64(nng_pipe pipe, const char* name, uint64_t* value);
int __real_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
int __real_pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr);
int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
int __real_pthread_attr_init(pthread_attr_t* attr);
int __real_pthread_attr_setdetachstate(pthread_attr_t* attr, int state);
int __real_pthread_attr_destroy(pthread_attr_t* attr);
int __real_pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
int __real_pthread_setspecific(pthread_key_t key, const void* value);
// Declared variadic like the function itself, since some platforms pass variadic arguments
// differently from named ones.
int __real_open(const char* path, int flags, ...);
int __real_openat(int dir_fd, const char* path, int flags, ...);
int __real_ftruncate(int fd, off_t len);
void* __real_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int __real_msync(void* addr, size_t len, int flags);
int __real_mkdir(const char* path, mode_t mode);
ssize_t __real_readlink(const char* path, char* buf, size_t len);
struct tm* __real_gmtime_r(const time_t* clock, struct tm* result);
DIR* __real_fdopendir(int fd);
iconv_t __real_iconv_open(const char* to, const char* from);
size_t __real_iconv(iconv_t cd, char** in, size_t* in_left, char** out, size_t* out_left);
int __real_chmod(const char* path, mode_t mode);
int __real_posix_fallocate(int fd, off_t offset, off_t len);
ssize_t __real_pread(int fd, void* buf, size_t len, off_t offset);
ssize_t __real_pwrite(int fd, const void* buf, size_t len, off_t offset);
int __real_fstat(int fd, struct stat* st);
int __real_fstatat(int dir_fd, const char* path, struct stat* st, int flags);
ssize_t __real_read(int fd, void* buf, size_t len);
int __real_unlinkat(int dir_fd, const char* path, int flags);
int __real_fcntl(int fd, int cmd, ...);
struct dirent* __real_readdir(DIR* dir);
int __real_dirfd(DIR* dir);
long __real_syscall(long number, ...);

// The failure is decided before the real call, so an injected one leaves no block behind that
// somebody would have to free. This order holds for all the wrappers.
void* __wrap_malloc(size_t size) {
    VESK_FAIL_ERRNO(Fn::malloc, nullptr);
    return __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
    VESK_FAIL_ERRNO(Fn::calloc, nullptr);
    return __real_calloc(count, size);
}

// NNG calls report through the return value. On an injected failure `*sock` is not written, so the
// caller must not close what it finds there.
int __wrap_nng_req0_open(nng_socket* sock) {
    VESK_FAIL_RETURN(Fn::nng_req0_open);
    return __real_nng_req0_open(sock);
}

int __wrap_nng_rep0_open(nng_socket* sock) {
    VESK_FAIL_RETURN(Fn::nng_rep0_open);
    return __real_nng_rep0_open(sock);
}

// An injected failure starts no dialer and leaves `*dialer` as it was; the socket itself stays
// open and with its owner.
int __wrap_nng_dial(nng_socket sock, const char* url, nng_dialer* dialer, int flags) {
    VESK_FAIL_RETURN(Fn::nng_dial);
    return __real_nng_dial(sock, url, dialer, flags);
}

int __wrap_nng_listen(nng_socket sock, const char* url, nng_listener* listener, int flags) {
    VESK_FAIL_RETURN(Fn::nng_listen);
    return __real_nng_listen(sock, url, listener, flags);
}

int __wrap_nng_ctx_open(nng_ctx* ctx, nng_socket sock) {
    VESK_FAIL_RETURN(Fn::nng_ctx_open);
    return __real_nng_ctx_open(ctx, sock);
}

int __wrap_nng_ctx_set_ms(nng_ctx ctx, const char* name, nng_duration value) {
    VESK_FAIL_RETURN(Fn::nng_ctx_set_ms);
    return __real_nng_ctx_set_ms(ctx, name, value);
}

// On failure `*aio` keeps its old value and the callback is not registered, so `arg` is still the
// caller's alone.
int __wrap_nng_aio_alloc(nng_aio** aio, void (*callback)(void*), void* arg) {
    VESK_FAIL_RETURN(Fn::nng_aio_alloc);
    return __real_nng_aio_alloc(aio, callback, arg);
}

int __wrap_nng_msg_alloc(nng_msg** msg, size_t size) {
    VESK_FAIL_RETURN(Fn::nng_msg_alloc);
    return __real_nng_msg_alloc(msg, size);
}

int __wrap_nng_url_parse(nng_url** url, const char* text) {
    VESK_FAIL_RETURN(Fn::nng_url_parse);
    return __real_nng_url_parse(url, text);
}

// The message keeps its old size and contents on an injected failure, and the caller still has to
// free it.
int __wrap_nng_msg_realloc(nng_msg* msg, size_t size) {
    VESK_FAIL_RETURN(Fn::nng_msg_realloc);
    return __real_nng_msg_realloc(msg, size);
}

int __wrap_nng_pipe_get_uint64(nng_pipe pipe, const char* name, uint64_t* value) {
    VESK_FAIL_RETURN(Fn::nng_pipe_get_uint64);
    return __real_nng_pipe_get_uint64(pipe, name, value);
}

// The threads functions return their error and do not use errno. After an injected failure the
// mutex is not initialised and must be neither locked nor destroyed.
int __wrap_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
    VESK_FAIL_RETURN(Fn::pthread_mutex_init);
    return __real_pthread_mutex_init(mutex, attr);
}

int __wrap_pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
    VESK_FAIL_RETURN(Fn::pthread_cond_init);
    return __real_pthread_cond_init(cond, attr);
}

// No thread exists after an injected failure: `start` does not run and `*thread` is not set, so
// whatever `arg` owns has to be released by the caller.
int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    VESK_FAIL_RETURN(Fn::pthread_create);
    return __real_pthread_create(thread, attr, start, arg);
}

int __wrap_pthread_attr_init(pthread_attr_t* attr) {
    VESK_FAIL_RETURN(Fn::pthread_attr_init);
    return __real_pthread_attr_init(attr);
}

int __wrap_pthread_attr_setdetachstate(pthread_attr_t* attr, int state) {
    VESK_FAIL_RETURN(Fn::pthread_attr_setdetachstate);
    return __real_pthread_attr_setdetachstate(attr, state);
}

// Here the failure means that the real clean-up is skipped: the attribute object stays
// initialised.
int __wrap_pthread_attr_destroy(pthread_attr_t* attr) {
    VESK_FAIL_RETURN(Fn::pthread_attr_destroy);
    return __real_pthread_attr_destroy(attr);
}

int __wrap_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    VESK_FAIL_RETURN(Fn::pthread_key_create);
    return __real_pthread_key_create(key, destructor);
}

// An injected failure leaves the thread's earlier value for the key in place.
int __wrap_pthread_setspecific(pthread_key_t key, const void* value) {
    VESK_FAIL_RETURN(Fn::pthread_setspecific);
    return __real_pthread_setspecific(key, value);
}

int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (has_mode(flags)) {
        va_list args;
        va_start(args, flags);
        // The mode is read as unsigned int because arguments after the dots are promoted, so a
        // narrower mode_t would not arrive as its own type. It is taken before the failure check,
        // which may return, so that va_end is reached in either case.
        mode = static_cast<mode_t>(va_arg(args, unsigned int));
        va_end(args);
    }
    VESK_FAIL_ERRNO(Fn::open, -1);
    // Without a mode, 0 is passed; open ignores it when the flags ask for none.
    return __real_open(path, flags, mode);
}

int __wrap_openat(int dir_fd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (has_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned int));
        va_end(args);
    }
    // Counted apart from Fn::open: a program that mixes open and openat has two separate series of
    // numbers.
    VESK_FAIL_ERRNO(Fn::openat, -1);
    return __real_openat(dir_fd, path, flags, mode);
}

int __wrap_ftruncate(int fd, off_t len) {
    VESK_FAIL_ERRNO(Fn::ftruncate, -1);
    return __real_ftruncate(fd, len);
}

void* __wrap_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
    // The failure value of mmap is MAP_FAILED, which is not null, so a caller that tests for a
    // null pointer would take it for a mapping.
    VESK_FAIL_ERRNO(Fn::mmap, MAP_FAILED);
    return __real_mmap(addr, len, prot, flags, fd, offset);
}

int __wrap_msync(void* addr, size_t len, int flags) {
    VESK_FAIL_ERRNO(Fn::msync, -1);
    return __real_msync(addr, len, flags);
}

int __wrap_mkdir(const char* path, mode_t mode) {
    VESK_FAIL_ERRNO(Fn::mkdir, -1);
    return __real_mkdir(path, mode);
}

ssize_t __wrap_readlink(const char* path, char* buf, size_t len) {
    VESK_FAIL_ERRNO(Fn::readlink, -1);
    return __real_readlink(path, buf, len);
}

struct tm* __wrap_gmtime_r(const time_t* clock, struct tm* result) {
    VESK_FAIL_ERRNO(Fn::gmtime_r, nullptr);
    return __real_gmtime_r(clock, result);
}

DIR* __wrap_fdopendir(int fd) {
    // The descriptor passes to the stream only on success. After an injected failure it is still
    // open and the caller's to close.
    VESK_FAIL_ERRNO(Fn::fdopendir, nullptr);
    return __real_fdopendir(fd);
}

iconv_t __wrap_iconv_open(const char* to, const char* from) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is iconv_open's failure value
    VESK_FAIL_ERRNO(Fn::iconv_open, reinterpret_cast<iconv_t>(-1));
    return __real_iconv_open(to, from);
}

size_t __wrap_iconv(iconv_t cd, char** in, size_t* in_left, char** out, size_t* out_left) {
    // None of the four positions has moved when this fails, so the caller sees the same input and
    // output space as before the call.
    VESK_FAIL_ERRNO(Fn::iconv, static_cast<size_t>(-1));
    return __real_iconv(cd, in, in_left, out, out_left);
}

int __wrap_chmod(const char* path, mode_t mode) {
    VESK_FAIL_ERRNO(Fn::chmod, -1);
    return __real_chmod(path, mode);
}

int __wrap_posix_fallocate(int fd, off_t offset, off_t len) {
    // posix_fallocate returns its error number and leaves errno alone, hence the other macro than
    // for its neighbours.
    VESK_FAIL_RETURN(Fn::posix_fallocate);
    // Comes after the failure check, so the call is counted and the armed error wins. With nth 2
    // armed and the emulation on, call 1 gives EOPNOTSUPP, call 2 the armed error and call 3
    // EOPNOTSUPP again.
    if (has_no_fallocate.load(std::memory_order_relaxed)) return EOPNOTSUPP;
    return __real_posix_fallocate(fd, offset, len);
}

ssize_t __wrap_pread(int fd, void* buf, size_t len, off_t offset) {
    VESK_FAIL_ERRNO(Fn::pread, -1);
    return __real_pread(fd, buf, len, offset);
}

ssize_t __wrap_pwrite(int fd, const void* buf, size_t len, off_t offset) {
    // Fails as a whole: no byte is written, so this does not imitate a short write.
    VESK_FAIL_ERRNO(Fn::pwrite, -1);
    return __real_pwrite(fd, buf, len, offset);
}

int __wrap_fstat(int fd, struct stat* st) {
    VESK_FAIL_ERRNO(Fn::fstat, -1);
    return __real_fstat(fd, st);
}

int __wrap_fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
    VESK_FAIL_ERRNO(Fn::fstatat, -1);
    return __real_fstatat(dir_fd, path, st, flags);
}

// Returns -1, not 0, so the failure differs from the end of the file; nothing is consumed and the
// file position stays.
ssize_t __wrap_read(int fd, void* buf, size_t len) {
    VESK_FAIL_ERRNO(Fn::read, -1);
    return __real_read(fd, buf, len);
}

int __wrap_unlinkat(int dir_fd, const char* path, int flags) {
    VESK_FAIL_ERRNO(Fn::unlinkat, -1);
    return __real_unlinkat(dir_fd, path, flags);
}

// The third argument, an int or a pointer by the command, goes on as the pointer-sized word
// that the C library itself reads it as. One wrapper for each name the C library may give fcntl.
#define VESK_FCNTL_WRAPPER(name)              \
    int __wrap_##name(int fd, int cmd, ...) { \
        va_list args;                         \
        va_start(args, cmd);                  \
        void* arg = va_arg(args, void*);      \
        va_end(args);                         \
        VESK_FAIL_ERRNO(Fn::fcntl, -1);       \
        return __real_##name(fd, cmd, arg);   \
    }

// All commands share one series of numbers, so a locking call's number also depends on the other
// fcntl calls before it.
VESK_FCNTL_WRAPPER(fcntl)

struct dirent* __wrap_readdir(DIR* dir) {
    // readdir returns null at the end of the directory as well, but then leaves errno alone. A
    // caller can tell this failure only if it clears errno before the call.
    VESK_FAIL_ERRNO(Fn::readdir, nullptr);
    return __real_readdir(dir);
}

int __wrap_dirfd(DIR* dir) {
    VESK_FAIL_ERRNO(Fn::dirfd, -1);
    return __real_dirfd(dir);
}

// The arguments go on as the six longs that the kernel takes; getdents64's fit in them on
// every target.
long __wrap_syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    // Taken in a loop because the order of the arguments matters: several va_arg in one argument
    // list would have no fixed order of evaluation.
    for (long& arg : a) arg = va_arg(args, long);
    va_end(args);
    // The macro is a single do-while statement, so the `if` covers all of it. For any other number
    // should_fail() is not called and the count does not move.
    if (number == SYS_getdents64) VESK_FAIL_ERRNO(Fn::syscall, -1);
    return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// 32-bit C libraries with a 64-bit off_t and time_t may name these calls so (glibc: open64,
// openat64, ftruncate64, mmap64, posix_fallocate64, pread64, pwrite64, fstat64, fstatat64,
// __fstat64_time64, __fstatat64_time64, __gmtime64_r, fcntl64, __fcntl_time64, readdir64; musl:
// __fstat_time64, __fstatat_time64, __gmtime64_r). The real functions are
// weak: where a C library has no such name, nothing calls the wrapper either.
int __real_open64(const char* path, int flags, ...) __attribute__((weak));
// Weak lets the program link where the C library has no such symbol; its address is then null. The
// wrapper does not test for that and relies on being called only where the name exists.
int __real_openat64(int dir_fd, const char* path, int flags, ...) __attribute__((weak));
int __real_ftruncate64(int fd, off_t len) __attribute__((weak));
void* __real_mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t offset) __attribute__((weak));
// The function's own name begins with two underscores, so the `__real_` prefix gives three in a
// row.
struct tm* __real___gmtime64_r(const time_t* clock, struct tm* result) __attribute__((weak));
int __real_posix_fallocate64(int fd, off_t offset, off_t len) __attribute__((weak));
ssize_t __real_pread64(int fd, void* buf, size_t len, off_t offset) __attribute__((weak));
ssize_t __real_pwrite64(int fd, const void* buf, size_t len, off_t offset) __attribute__((weak));
int __real_fstat64(int fd, struct stat* st) __attribute__((weak));
int __real___fstat64_time64(int fd, struct stat* st) __attribute__((weak));
int __real___fstat_time64(int fd, struct stat* st) __attribute__((weak));
int __real_fstatat64(int dir_fd, const char* path, struct stat* st, int flags) __attribute__((weak));
int __real___fstatat64_time64(int dir_fd, const char* path, struct stat* st, int flags) __attribute__((weak));
int __real___fstatat_time64(int dir_fd, const char* path, struct stat* st, int flags) __attribute__((weak));
int __real_fcntl64(int fd, int cmd, ...) __attribute__((weak));
int __real___fcntl_time64(int fd, int cmd, ...) __attribute__((weak));
// Its record type is named differently by each C library; only the pointer passes through here.
void* __real_readdir64(DIR* dir) __attribute__((weak));

// Counts as Fn::open, so a test names one function whichever symbol the build uses. An open
// followed by an open64 are calls 1 and 2 of the same series.
int __wrap_open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (has_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned int));
        va_end(args);
    }
    VESK_FAIL_ERRNO(Fn::open, -1);
    return __real_open64(path, flags, mode);
}

int __wrap_openat64(int dir_fd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (has_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned int));
        va_end(args);
    }
    VESK_FAIL_ERRNO(Fn::openat, -1);
    return __real_openat64(dir_fd, path, flags, mode);
}

int __wrap_ftruncate64(int fd, off_t len) {
    VESK_FAIL_ERRNO(Fn::ftruncate, -1);
    return __real_ftruncate64(fd, len);
}

// Same failure value and same count as mmap; only the real function called at the end differs.
void* __wrap_mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
    VESK_FAIL_ERRNO(Fn::mmap, MAP_FAILED);
    return __real_mmap64(addr, len, prot, flags, fd, offset);
}

struct tm* __wrap___gmtime64_r(const time_t* clock, struct tm* result) {
    VESK_FAIL_ERRNO(Fn::gmtime_r, nullptr);
    return __real___gmtime64_r(clock, result);
}

// Repeats both checks of the plain wrapper in the same order, so the emulation also holds where
// the C library uses this name.
int __wrap_posix_fallocate64(int fd, off_t offset, off_t len) {
    VESK_FAIL_RETURN(Fn::posix_fallocate);
    if (has_no_fallocate.load(std::memory_order_relaxed)) return EOPNOTSUPP;
    return __real_posix_fallocate64(fd, offset, len);
}

ssize_t __wrap_pread64(int fd, void* buf, size_t len, off_t offset) {
    VESK_FAIL_ERRNO(Fn::pread, -1);
    return __real_pread64(fd, buf, len, offset);
}

ssize_t __wrap_pwrite64(int fd, const void* buf, size_t len, off_t offset) {
    VESK_FAIL_ERRNO(Fn::pwrite, -1);
    return __real_pwrite64(fd, buf, len, offset);
}

int __wrap_fstat64(int fd, struct stat* st) {
    VESK_FAIL_ERRNO(Fn::fstat, -1);
    return __real_fstat64(fd, st);
}

// Each of these names needs its own wrapper, because it has to go on to the real function of
// exactly that name, whose record layout the caller was compiled for.
int __wrap___fstat64_time64(int fd, struct stat* st) {
    VESK_FAIL_ERRNO(Fn::fstat, -1);
    return __real___fstat64_time64(fd, st);
}

int __wrap___fstat_time64(int fd, struct stat* st) {
    VESK_FAIL_ERRNO(Fn::fstat, -1);
    return __real___fstat_time64(fd, st);
}

int __wrap_fstatat64(int dir_fd, const char* path, struct stat* st, int flags) {
    VESK_FAIL_ERRNO(Fn::fstatat, -1);
    return __real_fstatat64(dir_fd, path, st, flags);
}

int __wrap___fstatat64_time64(int dir_fd, const char* path, struct stat* st, int flags) {
    VESK_FAIL_ERRNO(Fn::fstatat, -1);
    return __real___fstatat64_time64(dir_fd, path, st, flags);
}

// All the names of fstatat add to Fn::fstatat and none to Fn::fstat, so the two can be failed
// independently.
int __wrap___fstatat_time64(int dir_fd, const char* path, struct stat* st, int flags) {
    VESK_FAIL_ERRNO(Fn::fstatat, -1);
    return __real___fstatat_time64(dir_fd, path, st, flags);
}

// Both expansions report to Fn::fcntl, as the plain name does; the macro argument chooses only the
// symbols.
VESK_FCNTL_WRAPPER(fcntl64)
VESK_FCNTL_WRAPPER(__fcntl_time64)

void* __wrap_readdir64(DIR* dir) {
    // The same null with errno set as for readdir, and the same count.
    VESK_FAIL_ERRNO(Fn::readdir, nullptr);
    return __real_readdir64(dir);
}

}  // extern "C"
