// Where `send` takes a member's value from: the command line, a file or
// standard input. Values on the command line are visible to every local
// user in /proc/PID/cmdline, so secrets come from a file or a pipe instead.
#ifndef VESKCTL_VALUE_SOURCE_H
#define VESKCTL_VALUE_SOURCE_H

#include <string>
#include <string_view>
#include <vector>

#include "message_values.h"
#include "schema_model.h"

namespace veskctl {

// The values of one command, read into `memory` (wiped with it).
struct value_sources {
    arena& memory;
    bool is_stdin_read = false;  // "@-" may be given once
};

// `value` as written after "member=": "@PATH" is the content of that file,
// "@-" all of standard input, "@@..." the text "@..." itself, anything else
// itself. The content is then read as a value given inline would be. False,
// with `*error` set, when the file cannot be read or is too long.
[[nodiscard]] bool read_value(value_sources& sources, const std::string& member_name, std::string_view value,
                              std::string_view* out, std::string* error);

// True when `value` is the member's value itself, written on the command line.
bool is_inline_value(std::string_view value);

// Whether member `m` of record `t` holds a secret, as secret_members.h lists them; the bytes of a
// blob are secret when the member that holds the blob (`is_holder_secret`) is.
bool holds_secret(const model::record_type& t, const model::member& m, bool is_holder_secret);

// One warning on standard error for the secret members given inline.
void warn_inline_secrets(const std::vector<std::string>& names);

}  // namespace veskctl

#endif  // VESKCTL_VALUE_SOURCE_H
