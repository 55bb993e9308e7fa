// Logger: placeholder until the ring file lands; formats and writes level-1 lines to stderr.
#include "veskutils/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"

extern "C" {

const char* log_strerror(vesk_result code) { return code == SUCCESS ? "SUCCESS" : "UNKNOWN"; }

void log_line_with_file(int level, const char* file, unsigned int line, const char* format, ...) {
    char buf[256] = {};
    int n = 0;
    if (file != nullptr) {
        const char* slash = std::strrchr(file, '/');
        n = std::snprintf(buf, sizeof buf, "%s:%u ", slash != nullptr ? slash + 1 : file, line);
    }
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf + n, sizeof buf - n, format, ap);
    va_end(ap);
    if (level != 0) {
        std::fputs(buf, stderr);
        std::fputs("\n", stderr);
    }
}

}  // extern "C"
