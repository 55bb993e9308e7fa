// Crash-handler stand-in: keeps the last error message and reports it when a fatal signal ends
// the process; the signal's default action (core dump, exit status) still runs afterwards.
#include "whorl.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#define WHORL_EXPORT __attribute__((visibility("default")))

namespace {

constexpr std::size_t MESSAGE_SIZE = 1024;
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t DIGITS_SIZE = 12;
constexpr int DECIMAL = 10;

// Its last byte only ever holds a NUL, so the handler finds one even mid-update.
char message[MESSAGE_SIZE];
std::atomic<const char*> process_name{"?"};
static_assert(std::atomic<const char*>::is_always_lock_free, "read from a signal handler");

// Async-signal-safe helpers: no stdio, no locale, no allocation.
std::size_t text_len(const char* text, std::size_t max) {
    std::size_t len = 0;
    while (len < max && text[len] != '\0') ++len;
    return len;
}

void write_all(const char* text, std::size_t len) {
    while (len > 0) {
        ssize_t written = write(STDERR_FILENO, text, len);
        if (written <= 0) return;  // nothing more can be done while dying
        text += written;
        len -= static_cast<std::size_t>(written);
    }
}

void write_text(const char* text) {
    write_all(text, text_len(text, MESSAGE_SIZE));
}

void write_number(int value) {
    char digits[DIGITS_SIZE];
    std::size_t pos = sizeof digits;
    auto rest = static_cast<unsigned int>(value);
    do {
        digits[--pos] = static_cast<char>('0' + rest % DECIMAL);
        rest /= DECIMAL;
    } while (rest != 0 && pos > 0);
    write_all(digits + pos, sizeof digits - pos);
}

void on_fatal_signal(int sig) {
    write_text(process_name.load());
    write_text(": fatal signal ");
    write_number(sig);
    write_text(", last message: ");
    std::size_t len = text_len(message, MESSAGE_SIZE - 1);
    write_all(message, len);
    // Log lines end in "\n" already; other messages get one so the report stays a line.
    if (len == 0 || message[len - 1] != '\n') write_text("\n");
    // SA_RESETHAND restored the default action and SA_NODEFER lets it run now.
    (void)raise(sig);
}

// Formats straight into the message: the logger hands over every line, so clearing and copying
// a 1 KiB buffer per call would cost more than the formatting. A crash during the call finds the
// new text's start over the old one's rest, still ended by the NUL in the last byte, which
// vsnprintf never writes anything but a NUL to.
int set_message(const char* format, va_list args) {
    // The analyzer loses track of va_start when the va_list (an array on x86-64) is passed on.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int len = std::vsnprintf(message, MESSAGE_SIZE, format, args);
    if (len < 0) return -1;
    return static_cast<int>(strnlen(message, MESSAGE_SIZE - 1));
}

// The logger's "%s" of a whole line, stored with a plain copy at a fraction of vsnprintf's cost:
// the same bytes, the same NUL after them and the same result, and like vsnprintf it writes
// nothing but that NUL to the last byte. False, with nothing written, where vsnprintf's own
// answer is needed: a null text, or one longer than its result can count.
bool set_text(const char* text, int* stored) {
    if (text == nullptr) return false;
    std::size_t len = strnlen(text, MESSAGE_SIZE - 1);
    if (len == MESSAGE_SIZE - 1 && len + std::strlen(text + len) > static_cast<std::size_t>(INT_MAX))
        return false;
    std::memcpy(message, text, len);
    message[len] = '\0';
    *stored = static_cast<int>(len);
    return true;
}

bool is_text_format(const char* format) {
    return format[0] == '%' && format[1] == 's' && format[2] == '\0';
}

// The argument of a "%s", read from a copy: `args` stays unread for vsnprintf.
const char* text_arg(va_list args) {
    va_list copy;
    va_copy(copy, args);
    // As above: the analyzer loses track of va_start across the call.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const char* text = va_arg(copy, const char*);
    va_end(copy);
    return text;
}

}  // namespace

extern "C" {

WHORL_EXPORT int install_crash_handler(const char* name) {
    process_name.store(name != nullptr ? name : "?");
    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    if (sigemptyset(&action.sa_mask) != 0) return -1;
    for (int sig : FATAL_SIGNALS) {
        if (sigaction(sig, &action, nullptr) != 0) return -1;
    }
    return 0;
}

WHORL_EXPORT int crash_set_errormsg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int stored = 0;
    if (!is_text_format(format) || !set_text(text_arg(args), &stored)) stored = set_message(format, args);
    va_end(args);
    return stored;
}

}  // extern "C"
