// The schema table for the command line, values half: a request built from "member=value"
// assignments, and a request or reply printed member by member, both steered by the kinds of
// schema_model.h.
#ifndef VESKCTL_MESSAGE_VALUES_H
#define VESKCTL_MESSAGE_VALUES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "schema_model.h"
#include "veskutils.h"

namespace veskctl {

// Zero-filled blocks that a built request points into; wiped and freed with
// the arena, after the request has been sent.
class arena {
public:
    arena() = default;
    ~arena();
    arena(const arena&) = delete;
    arena& operator=(const arena&) = delete;
    void* alloc(std::size_t len);

private:
    struct block {
        void* data;
        std::size_t len;
    };
    std::vector<block> blocks_;
};

// One member assignment "member=value" (nested members joined with dots), and whether it stood
// on the command line as it is; one from JSON read from a file or standard input did not.
struct assignment {
    std::string text;
    bool is_on_command_line;
};

struct value_sources;

// Fills `request` (zero-filled by the caller) for `type` from `assignments`, whose "@" values
// are read through `sources`. False, with `*error` set, for an unknown member, a value that does
// not fit the member, or a member missing that the daemon reads: every pointer that may not be
// NULL, every number, enumeration and handle. Texts default to empty, nullable members to NULL.
// Warns about secrets that stood on the command line.
[[nodiscard]] bool build_request(const message_type& type, const std::vector<assignment>& assignments,
                                 value_sources& sources, msg_request* request, std::string* error);

// Member assignments from `json`: an object of members in the shape that reply_json prints, or a
// whole printed reply whose "reply" object is taken. False, with `*error` set (naming the input
// `input_name` and the place), for text that is no such object, nested too deep, or that gives a
// member twice. build_request checks the members.
[[nodiscard]] bool json_assignments(std::string_view json, const std::string& input_name,
                                    bool is_on_command_line, std::vector<assignment>* assignments,
                                    std::string* error);

// The operation record of `reply` as "member: value" lines (nested members
// joined with dots), or as one JSON object keyed by member names. Without
// `show_secrets` bytes and texts (handles aside) show only their lengths.
std::vector<std::string> reply_lines(const msg_reply& reply, bool show_secrets = true);
nlohmann::json reply_json(const msg_reply& reply, bool show_secrets = true);

// The same for the operation record of `request`.
std::vector<std::string> request_lines(const msg_request& request, bool show_secrets);
nlohmann::json request_json(const msg_request& request, bool show_secrets);

}  // namespace veskctl

#endif  // VESKCTL_MESSAGE_VALUES_H
