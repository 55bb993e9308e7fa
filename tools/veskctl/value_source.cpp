// Member values from the command line, a file or standard input.
#include "value_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "helpers.h"
#include "secret_members.h"

namespace veskctl {
namespace {

constexpr char SOURCE_MARK = '@';
constexpr std::string_view STDIN_SOURCE = "@-";
// NNG refuses messages past 1 MiB by default: no value can be longer.
constexpr std::size_t MAX_SOURCE_LEN = 1024 * 1024;
constexpr std::size_t FIRST_CHUNK_LEN = 4096;

// All of `fd` into blocks of `memory`; each block that grows is copied to a
// larger one and stays in the arena, to be wiped with it.
[[nodiscard]] bool read_all(int fd, arena& memory, std::string_view* out, int* error_number) {
    std::size_t capacity = FIRST_CHUNK_LEN;
    auto* data = static_cast<char*>(memory.alloc(capacity));
    std::size_t len = 0;
    for (;;) {
        if (len == capacity) {
            if (capacity > MAX_SOURCE_LEN) {
                *error_number = EFBIG;
                return false;
            }
            auto* larger = static_cast<char*>(memory.alloc(capacity * 2));
            std::memcpy(larger, data, len);
            data = larger;
            capacity *= 2;
        }
        const ssize_t n = read(fd, data + len, capacity - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error_number = errno;
            return false;
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    if (len > MAX_SOURCE_LEN) {
        *error_number = EFBIG;
        return false;
    }
    *out = std::string_view(data, len);
    return true;
}

}  // namespace

bool is_inline_value(std::string_view value) {
    return !value.starts_with(SOURCE_MARK) || value.starts_with("@@");
}

bool read_value(value_sources& sources, const std::string& member_name, std::string_view value,
                std::string_view* out, std::string* error) {
    if (is_inline_value(value)) {
        *out = value.starts_with(SOURCE_MARK) ? value.substr(1) : value;
        return true;
    }
    int error_number = 0;
    if (value == STDIN_SOURCE) {
        if (sources.is_stdin_read) {
            *error = member_name + "=@-: standard input is read for one member only";
            return false;
        }
        sources.is_stdin_read = true;
        if (read_all(STDIN_FILENO, sources.memory, out, &error_number)) return true;
        *error = member_name + "=@-: cannot read standard input: " + error_text(error_number);
        return false;
    }
    const std::string path(value.substr(1));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = member_name + "=@" + path + ": cannot open: " + error_text(errno);
        return false;
    }
    const bool is_read = read_all(fd, sources.memory, out, &error_number);
    (void)close(fd);  // read only: nothing to lose
    if (is_read) return true;
    if (error_number == EFBIG)
        *error = member_name + "=@" + path + ": longer than " + std::to_string(MAX_SOURCE_LEN) + " bytes";
    else
        *error = member_name + "=@" + path + ": cannot read: " + error_text(error_number);
    return false;
}

bool holds_secret(const model::record_type& t, const model::member& m, bool is_holder_secret) {
    const std::optional<secrecy> kind = secrecy_of(t.name, m.name);
    const bool is_container =
        m.k == model::kind::record || m.k == model::kind::record_pointer || m.k == model::kind::inline_array;
    // A record is as secret as its members, unless the list says otherwise (a blob's holder does).
    const bool carries_bytes = m.k == model::kind::bytes || m.k == model::kind::text ||
                               m.k == model::kind::string || m.k == model::kind::array_pointer ||
                               m.k == model::kind::untyped_pointer;
    if (!kind && (is_container || !carries_bytes)) return false;  // numbers and flags are no secrets
    if (!kind) return true;  // a member nobody has classified yet is kept out of sight
    if (*kind == secrecy::by_holder) return is_holder_secret;
    return *kind == secrecy::secret;
}

void warn_inline_secrets(const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    warn(
        "veskctl send: warning: %s given on the command line, which every local user can read in "
        "/proc/PID/cmdline; give secrets as member=@FILE or member=@- (standard input)\n",
        joined.c_str());
}

}  // namespace veskctl
