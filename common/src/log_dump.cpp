// The dump: the ring files of every process gathered into one text, read through the ring format's
// checked reading (log_ring.cpp). It takes no lock of the logger and keeps no state.
#include "veskutils/log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "log_ring.h"

namespace {

constexpr std::size_t DUMP_SIZE = 131072;
// The text always leaves room for its NUL.
constexpr std::size_t DUMP_TEXT_MAX = DUMP_SIZE - 1;
constexpr std::size_t LINE_SIZE = vesk::RING_LINE_SIZE;
constexpr std::uint32_t SLOT_COUNT = vesk::RING_SLOT_COUNT;

// Room left in the dump text after `len` bytes.
std::size_t dump_room(std::size_t len) {
    return DUMP_TEXT_MAX - len;
}

// Appends `len` bytes when they fit whole; false when they do not.
[[nodiscard]] bool append_whole(std::uint8_t* text, std::size_t& text_len, const char* piece,
                                std::size_t len) {
    if (len > dump_room(text_len)) return false;
    std::memcpy(text + text_len, piece, len);
    text_len += len;
    return true;
}

// Appends one file's section; false when the dump has to stop (a header or separator did not fit).
[[nodiscard]] bool append_section(std::uint8_t* text, std::size_t& text_len, const char* name,
                                  const char (&lines)[SLOT_COUNT][LINE_SIZE], std::uint32_t count) {
    char header[sizeof(dirent::d_name) + sizeof vesk::RING_HEADER_FORMAT];
    int header_len = std::snprintf(header, sizeof header, vesk::RING_HEADER_FORMAT, name);
    if (header_len < 0 || static_cast<std::size_t>(header_len) >= sizeof header ||
        !append_whole(text, text_len, header, static_cast<std::size_t>(header_len))) {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // Pieces are never cut: the first line that does not fit ends this file's lines.
        if (!append_whole(text, text_len, lines[i], std::strlen(lines[i]))) break;
    }
    return append_whole(text, text_len, vesk::RING_SEPARATOR, sizeof vesk::RING_SEPARATOR - 1);
}

// The listing of the ring directory, or nullptr after the logged line: no link is followed and a
// directory that others may write is refused, so that a planted one does not turn the dump into a
// reader of files that others placed or swapped.
[[nodiscard]] DIR* open_listing() {
    const vesk::ring_dir checked = vesk::open_ring_dir(vesk::RING_DIR);
    DIR* listing = checked.fd < 0 ? nullptr : fdopendir(checked.fd);
    if (listing != nullptr) return listing;
    const int err = checked.fd < 0 ? checked.err : errno;
    if (checked.fd >= 0) (void)close(checked.fd);
    char err_buf[vesk::ERROR_TEXT_SIZE];
    VESK_LOG("Cannot open log file dir: %s",
             err == 0 ? vesk::RING_DIR_UNSAFE_TEXT : vesk::error_text(err, err_buf));
    return nullptr;
}

}  // namespace

extern "C" {

vesk_result dump_logs(vesk_blob* out) {
    DIR* listing = open_listing();
    if (listing == nullptr) return INTERNAL;
    auto* text = static_cast<std::uint8_t*>(std::calloc(DUMP_SIZE, 1));
    if (text == nullptr) {
        (void)closedir(listing);
        return OOM;
    }
    std::size_t text_len = 0;
    char lines[SLOT_COUNT][LINE_SIZE];
    // The listing is this call's own stream: readdir's shared state is no concern here.
    while (const dirent* entry = readdir(listing)) {  // NOLINT(concurrency-mt-unsafe)
        std::memset(lines, 0, sizeof lines);
        if (entry->d_type != DT_REG) continue;
        struct stat st = {};
        int fd = vesk::open_ring_dir_entry(dirfd(listing), entry->d_name, &st);
        if (fd < 0) continue;
        std::uint32_t count = vesk::read_ring_lines(fd, lines);
        (void)close(fd);  // read-only: nothing to lose
        if (!append_section(text, text_len, entry->d_name, lines, count)) break;
    }
    (void)closedir(listing);
    out->_backptr = text;
    out->data = text;
    out->len = static_cast<std::uint32_t>(text_len);
    return SUCCESS;
}

}  // extern "C"
