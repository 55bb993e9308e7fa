// The schema table as veskctl reads it: the library's walker (schema_walk.h)
// classifies every member by flags and structure; this adds what a command
// line needs to set and print them, and the message types that the envelopes'
// unions select. Shared by the describing and the building and printing halves
// of `send` and `describe`.
#ifndef VESKCTL_SCHEMA_MODEL_H
#define VESKCTL_SCHEMA_MODEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "veskutils.h"
#include "veskutils_tool.h"

namespace veskctl {

// A handle's bytes; its text form is conv_handle_to_ascii's.
constexpr std::uint32_t HANDLE_LEN = sizeof(vesk_handle);

}  // namespace veskctl

namespace veskctl::model {

// The walker's member kinds. veskctl sets and prints arrays of bytes only: a pointer to an array
// of larger elements is classified invalid here.
using kind = vesk::schema_walk::member_kind;

struct member {
    const schema_record* rec;
    kind k;
    bool is_nullable;
    std::uint32_t offset;
    std::uint32_t size;    // of the member; of one element for an inline array
    std::uint32_t length;  // N of bytes[N] and text[N]
    std::uint32_t type_ref;
    std::string_view name;
};

struct record_type {
    std::string_view name;
    std::uint32_t size;
    std::vector<member> members;
};

// The envelope's tag and union members, checked against this build's layout.
struct envelope {
    record_type type;
    member tag;
    member data;
};

// Record `number` of the table (from 1); NULL outside it.
const schema_record* record_at(std::uint32_t number);

// The members of the record type numbered `number`, up to its terminator.
std::optional<record_type> record_type_at(std::uint32_t number);

// The envelopes of msg_request and msg_reply; NULL when the table does not
// describe this build's records.
const envelope* request_envelope();
const envelope* reply_envelope();

// Members a user sets; counts follow their arrays, locals are not sent.
bool is_settable(kind k);

// The record's one settable member (a blob's bytes, a list's array), if it
// has exactly one.
const member* sole_settable_member(const record_type& t);

// A record of one 16-byte array: written in the handle's text form.
bool is_handle_like(const record_type& t);

// The count member that stands just before `m`, which counts its elements.
const member* count_before(const record_type& t, const member& m);

// The member lies inside its record and a pointer has this build's size.
bool fits(const record_type& t, const member& m);

// "u32", "text[33]", "vesk_blob", "vesk_handle_list*?" ...
std::string kind_name(const member& m);

// How a value of a handle, and of a list of them, is written.
constexpr const char* HANDLE_HINT =
    "a handle in its 36-character form (8-4-4-4-12 hex digits), or hex: and 32 hex digits";
constexpr const char* HANDLES_HINT = "handles in their 36-character form, comma-separated";

// The values that program `program` accepts, as "0 to 20" or "1, 3, 5 to 7".
std::string accepted_values(std::uint32_t program);

// How a value for `m` is written on the command line, from its kind alone.
std::string value_hint(const member& m);

// Whether `m` is set member by member (name.member=value) rather than by one value.
bool has_own_members(const member& m);

// The forms that a value for `m` may take, for `describe` and for every refusal.
std::string accepted_forms(const member& m);

}  // namespace veskctl::model

namespace veskctl {

// One message type as the table describes it: the alternative of both
// envelope unions that its tag selects.
struct message_type {
    std::string name;  // the union member's name, e.g. "store_secret"
    std::uint32_t tag;
    std::uint32_t request_type;  // type number of its request record
    std::uint32_t reply_type;    // type number of its reply record
};

// The 21 message types in tag order; empty (after a message on standard
// error) when the table does not describe the envelopes of this build.
const std::vector<message_type>& message_types();

// The type named `name` ("store_secret", "store-secret", "STORE_SECRET",
// "MSG_TYPE_STORE_SECRET" or its tag as a number); NULL if none.
const message_type* find_message_type(std::string_view name);

// The name of the message type with tag `tag`, "?" for none.
const char* type_name(std::uint32_t tag);

// The message types nearest to `name`, for a name that is none.
std::vector<std::string> nearest_message_types(std::string_view name);

// The name of the record type numbered `type` in the table.
std::string record_name(std::uint32_t type);

// The members of the request and reply records of `type`, one per line
// with its kind, nested members indented.
std::vector<std::string> describe_lines(const message_type& type);
// The same as one JSON object: type, tag, and per record its name and members (name, kind,
// nullable, and the accepted forms or the nested members).
nlohmann::json describe_json(const message_type& type);

}  // namespace veskctl

#endif  // VESKCTL_SCHEMA_MODEL_H
