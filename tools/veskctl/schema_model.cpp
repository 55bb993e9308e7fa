// The schema table for the command line, describing half: members as the
// library's walker classifies them, the message types read from the
// envelopes' unions and their programs, and `describe`. The envelope (tag,
// union) is found by its flags; shapes are found by structure: a record of
// one 16-byte array is a handle, a record with one settable member (a blob,
// a handle list) takes its value directly.
#include "schema_model.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>

#include "helpers.h"

namespace veskctl {
namespace model {
namespace {

namespace walk = vesk::schema_walk;

// The view borrows the string it is given. NULL becomes an empty view, because building a
// string_view from a NULL pointer is undefined.
std::string_view text_of(const char* s) {
    return s != nullptr ? std::string_view(s) : std::string_view();
}

// Keeps `&r` in the member, since later steps go back to the record for its flags and its program.
// `length` is the larger of member size and count, so size 1 with count 32 gives 32, and size 8
// with count 0 gives 8.
member classify(const schema_record& r) {
    member m{&r,
             walk::kind_of(vesk::SCHEMA_TABLE, r),
             (r.flags & SCHEMA_FLAG_NULLABLE) != 0,
             r.u.m.member_offset,
             r.u.m.member_size,
             std::max(r.u.m.member_size, r.u.m.count),
             r.u.m.type_ref,
             text_of(r.member_name)};
    // Only byte arrays are described; an element of another size would need
    // its own element syntax.
    if (m.k == kind::array_pointer && record_at(m.type_ref)->u.m.member_size != 1) m.k = kind::invalid;
    return m;
}

}  // namespace

const schema_record* record_at(std::uint32_t number) {
    return walk::record_at(vesk::SCHEMA_TABLE, number);
}

// A record type is the run of table records from `number` up to its terminator. Nothing is
// returned for a number that does not start such a run, so callers must test the result before
// using it.
std::optional<record_type> record_type_at(std::uint32_t number) {
    const schema_record* first = record_at(number);
    const std::optional<std::uint32_t> end = walk::terminator_of(vesk::SCHEMA_TABLE, number);
    // An array element or a union's alternatives are no record type, though a terminator follows.
    if (first == nullptr || !end || walk::is_array_element(*first) ||
        walk::union_member_of(vesk::SCHEMA_TABLE, number) != nullptr)
        return std::nullopt;
    // The terminator describes no member: its offset field holds the size of the whole record,
    // which load_envelope compares with the compiled struct.
    record_type t{text_of(first->type_name), record_at(*end)->u.m.member_offset, {}};
    for (std::uint32_t n = number; n < *end; ++n) t.members.push_back(classify(*record_at(n)));
    return t;
}

// False for kinds that no assignment can give a value to: a count follows from the member after
// it, and a local is not sent. The describing functions below leave these members out.
bool is_settable(kind k) {
    return k != kind::count && k != kind::local && k != kind::placeholder && k != kind::union_of &&
           k != kind::invalid;
}

// Returns NULL both for no settable member and for two or more, so callers cannot tell these
// apart. A count followed by a byte pointer yields the pointer, as the count is skipped. The
// result points into `t.members` and is valid only as long as `t` is.
const member* sole_settable_member(const record_type& t) {
    const member* found = nullptr;
    for (const member& m : t.members) {
        if (!is_settable(m.k)) continue;
        if (found != nullptr) return nullptr;
        found = &m;
    }
    return found;
}

// The size test matters as well as the sole member: a record that holds the array plus a count or
// a local still has one settable member, but is larger than a handle and must not be taken for
// one.
bool is_handle_like(const record_type& t) {
    const member* m = sole_settable_member(t);
    return m != nullptr && m->k == kind::bytes && m->length == HANDLE_LEN && t.size == HANDLE_LEN;
}

// Returns the count directly in front of `m`, or NULL when `m` comes first or follows a member of
// another kind. `m` must be an element of `t.members` itself, because it is found by address; a
// copy would never match, and the loop would end on the last member.
const member* count_before(const record_type& t, const member& m) {
    const member* previous = nullptr;
    for (const member& candidate : t.members) {
        if (&candidate == &m) break;
        previous = &candidate;
    }
    return previous != nullptr && previous->k == kind::count ? previous : nullptr;
}

bool fits(const record_type& t, const member& m) {
    // The sum is made in 64 bits so that a large offset cannot wrap round and seem to fit. In a
    // record of 16 bytes, offset 8 with size 8 ends at 16 and fits; offset 12 with size 8 ends at
    // 20 and does not. An inline array counts with its offset alone, so one that starts at the
    // very end still fits.
    const std::uint64_t extent =
        static_cast<std::uint64_t>(m.offset) + (m.k == kind::inline_array ? 0 : std::max(m.size, m.length));
    if (extent > t.size) return false;
    return !vesk::schema_walk::is_pointer(m.k) || m.size == sizeof(void*);
}

// The "?" for nullable is added to the pointer kinds alone, so a nullable record pointer reads as
// the record's name followed by "*?".
std::string kind_name(const member& m) {
    const std::string nullable = m.is_nullable ? "?" : "";
    switch (m.k) {
        case kind::flag:
            return "flag";
        case kind::u32:
            return "u32";
        case kind::u64:
            return "u64";
        case kind::enumeration:
            return "enum";
        case kind::bytes:
            return "bytes[" + std::to_string(m.length) + "]";
        case kind::text:
            return "text[" + std::to_string(m.length) + "]";
        case kind::string:
            return "string" + nullable;
        case kind::array_pointer:
            return "bytes*" + nullable;
        case kind::untyped_pointer:
            return "pointer" + nullable;
        case kind::count:
            return "count";
        case kind::local:
            return "local";
        case kind::placeholder:
            return "placeholder";
        case kind::union_of:
            return "union";
        case kind::record:
        case kind::record_pointer:
        case kind::inline_array: {
            const schema_record* r = record_at(m.type_ref);
            std::string name = r != nullptr ? std::string(text_of(r->type_name)) : "?";
            if (m.k == kind::record_pointer) return name + "*" + nullable;
            if (m.k == kind::inline_array) return name + "[]";
            return name;
        }
        case kind::invalid:
            break;
    }
    return "invalid";
}

namespace {

struct alternative {
    std::string_view name;
    std::uint32_t tag;
    std::uint32_t type_ref;
    std::uint32_t size;
};

// Walks the union's alternatives by index until the table has no more. The names are views, not
// copies.
std::vector<alternative> union_alternatives(const member& u) {
    std::vector<alternative> alts;
    for (std::uint32_t i = 0; const schema_record* r = walk::alternative(vesk::SCHEMA_TABLE, *u.rec, i);
         ++i) {
        // Alternative and tag are paired by position: alternative `i` belongs to case label `i` of
        // the union's program, so the order of both in the table must agree.
        const std::optional<std::uint8_t> tag =
            walk::case_label(vesk::SCHEMA_TABLE, u.rec->u.m.program_ref, i);
        alts.push_back({text_of(r->member_name), *tag, r->u.m.type_ref, r->u.m.member_size});
    }
    return alts;
}

const member* find_flagged(const record_type& t, std::uint32_t flag) {
    for (const member& m : t.members) {
        if ((m.rec->flags & flag) != 0) return &m;
    }
    return nullptr;
}

// Ties the table to the compiled structs: a size that differs from `expected_size` means the
// offsets cannot be relied on, and no envelope is returned. The tag must be 4 bytes wide and the
// union must end within the record.
std::optional<envelope> load_envelope(const schema_type_ref& ref, std::uint32_t expected_size) {
    std::optional<record_type> t = record_type_at(ref.type);
    // The readers below recurse along the nesting without bounds of their own.
    if (!t || t->size != expected_size || walk::nesting_depth(vesk::SCHEMA_TABLE, ref.type) > walk::MAX_DEPTH)
        return std::nullopt;
    const member* tag = find_flagged(*t, SCHEMA_FLAG_TAG);
    const member* data = find_flagged(*t, SCHEMA_FLAG_UNION);
    if (tag == nullptr || data == nullptr || tag->size != sizeof(std::uint32_t) ||
        data->offset + data->size > t->size)
        return std::nullopt;
    return envelope{*t, *tag, *data};
}

}  // namespace

// Loaded once, on the first call, and a failure is remembered too. The pointer stays good until
// the process ends.
const envelope* request_envelope() {
    static const std::optional<envelope> e = load_envelope(vesk::msg_request_schema, sizeof(msg_request));
    return e ? &*e : nullptr;
}

const envelope* reply_envelope() {
    static const std::optional<envelope> e = load_envelope(vesk::msg_reply_schema, sizeof(msg_reply));
    return e ? &*e : nullptr;
}

// Turns the values a program accepts into short text: 5, 3, 1, 2 becomes "1 to 3, 5", while a run
// of just two is written out, as in "1, 2, 5". A program without cases gives an empty text.
std::string accepted_values(std::uint32_t program) {
    std::vector<std::uint32_t> values;
    (void)walk::for_each_case(vesk::SCHEMA_TABLE, program, [&](std::uint8_t v) { values.push_back(v); });
    std::sort(values.begin(), values.end());
    // Duplicates would break the runs: 1, 1, 2 would come out as "1, 1, 2" instead of "1, 2".
    // unique drops only neighbours that are equal, so the sort has to come first.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::string out;
    for (std::size_t i = 0; i < values.size();) {
        std::size_t j = i;
        while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
        out += (out.empty() ? "" : ", ") + std::to_string(values[i]);
        if (j > i) out += (j == i + 1 ? ", " : " to ") + std::to_string(values[j]);
        i = j + 1;
    }
    return out;
}

std::string value_hint(const member& m) {
    const std::string unset = m.is_nullable ? "; NULL unless set" : "";
    switch (m.k) {
        case kind::flag:
            return "0 or 1";
        case kind::u32:
        case kind::u64:
            return "number (0x for hex)";
        case kind::enumeration:
            return "number the schema accepts: " + accepted_values(m.rec->u.m.program_ref);
        case kind::bytes:
            return std::to_string(m.length) + " bytes: hex:... or text" + "";
        case kind::text:
            // One byte is kept for the terminating NUL, so a length of 32 allows 31 characters.
            // The test for 0 keeps the unsigned subtraction from wrapping.
            return "text of at most " + std::to_string(m.length > 0 ? m.length - 1 : 0) + " characters";
        case kind::string:
            return "text" + unset;
        case kind::array_pointer:
        case kind::untyped_pointer:
            return "bytes: hex:... or text" + unset;
        case kind::inline_array:
            return "comma-separated list";
        case kind::count:
            return "(set from the member after it)";
        case kind::local:
            return "(not sent)";
        default:
            return "";
    }
}

// Decides whether a member is set through "name.MEMBER=value" or takes a value itself. A blob made
// of a count and a byte pointer takes it directly, so this is false. It is true when the record
// has several settable members or none, or when its sole one is again a record or a pointer to
// one.
bool has_own_members(const member& m) {
    const bool is_nested = m.k == kind::record || m.k == kind::record_pointer || m.k == kind::inline_array;
    const std::optional<record_type> sub = is_nested ? record_type_at(m.type_ref) : std::nullopt;
    if (!sub || is_handle_like(*sub)) return false;
    const member* only = sole_settable_member(*sub);
    return only == nullptr || only->k == kind::record || only->k == kind::record_pointer;
}

std::string accepted_forms(const member& m) {
    const bool is_nested = m.k == kind::record || m.k == kind::record_pointer || m.k == kind::inline_array;
    const std::optional<record_type> sub = is_nested ? record_type_at(m.type_ref) : std::nullopt;
    if (!sub) return value_hint(m);
    if (is_handle_like(*sub)) return m.k == kind::inline_array ? HANDLES_HINT : HANDLE_HINT;
    if (has_own_members(m)) return "its members, set as " + std::string(m.name) + ".MEMBER=value";
    // The record takes its one member's value directly.
    const member* only = sole_settable_member(*sub);
    // `only` cannot be NULL here: for a resolved record that is no handle, has_own_members returns
    // true when there is no sole settable member, and that case has already returned.
    const std::optional<record_type> element =
        only->k == kind::inline_array ? record_type_at(only->type_ref) : std::nullopt;
    return element && is_handle_like(*element) ? HANDLES_HINT : value_hint(*only);
}

}  // namespace model

namespace {

using namespace model;

// All or nothing: one request alternative without a reply of the same name and tag, or one larger
// than its envelope's union, empties the whole list. Reply alternatives without a request are
// passed over.
std::vector<message_type> load_message_types() {
    const envelope* req = request_envelope();
    const envelope* rep = reply_envelope();
    if (req == nullptr || rep == nullptr) return {};
    std::vector<message_type> types;
    const std::vector<alternative> reply_alts = union_alternatives(rep->data);
    for (const alternative& a : union_alternatives(req->data)) {
        auto same = std::find_if(reply_alts.begin(), reply_alts.end(),
                                 [&](const alternative& r) { return r.name == a.name && r.tag == a.tag; });
        if (same == reply_alts.end() || a.size > req->data.size || same->size > rep->data.size) return {};
        types.push_back({std::string(a.name), a.tag, a.type_ref, same->type_ref});
    }
    std::sort(types.begin(), types.end(),
              [](const message_type& a, const message_type& b) { return a.tag < b.tag; });
    return types;
}

// Appends to `lines` and adds nothing for a type that does not resolve, which describe_lines
// relies on to notice an empty record.
void describe_record(std::uint32_t type, const std::string& indent, std::vector<std::string>& lines,
                     int depth) {
    std::optional<record_type> t = record_type_at(type);
    // Depth bounds a table that refers to itself.
    if (!t || depth > static_cast<int>(vesk::schema_walk::MAX_DEPTH)) return;
    for (const member& m : t->members) {
        if (!is_settable(m.k)) continue;
        std::string line = indent + std::string(m.name);
        // Pads to column 28, or by one space when the text is already that long: 7 characters grow
        // to 28, 30 grow to 31. The indent is part of the line, so nested members keep the same
        // columns.
        line.resize(std::max<std::size_t>(line.size() + 1, 28), ' ');
        line += kind_name(m);
        line.resize(std::max<std::size_t>(line.size() + 1, 54), ' ');
        line += has_own_members(m) ? "members below" : accepted_forms(m);
        if (m.is_nullable && m.k == kind::record_pointer) line += "; NULL unless set";
        lines.push_back(line);
        if (!has_own_members(m)) continue;
        describe_record(m.type_ref, indent + "  ", lines, depth + 1);
    }
}

// The JSON twin of describe_record. An unresolved type or too deep a nesting gives an empty array,
// not null. Each member carries either "members" or "accepted", never both.
nlohmann::json describe_record_json(std::uint32_t type, int depth) {
    nlohmann::json members = nlohmann::json::array();
    std::optional<record_type> t = record_type_at(type);
    if (!t || depth > static_cast<int>(vesk::schema_walk::MAX_DEPTH)) return members;
    for (const member& m : t->members) {
        if (!is_settable(m.k)) continue;
        nlohmann::json one = {{"name", m.name}, {"kind", kind_name(m)}, {"nullable", m.is_nullable}};
        if (has_own_members(m))
            one["members"] = describe_record_json(m.type_ref, depth + 1);
        else
            one["accepted"] = accepted_forms(m);
        members.push_back(std::move(one));
    }
    return members;
}

// The whole text must be a decimal number that fits 32 bits. "12x" and "0x10" stop before the end
// and are refused, as are a sign, a space and an empty text.
std::optional<std::uint32_t> tag_number(std::string_view text) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Brings a typed name into the form that the table's names are compared in: "MSG-TYPE-KEEPALIVE"
// becomes "keepalive". The cast to unsigned char is needed because tolower is undefined for
// negative values other than EOF.
std::string normalised(std::string_view name) {
    std::string out;
    for (char c : name)
        out.push_back(c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    constexpr std::string_view TAG_PREFIX = "msg_type_";
    if (std::string_view(out).starts_with(TAG_PREFIX)) out.erase(0, TAG_PREFIX.size());
    return out;
}

}  // namespace

// The list is built once and then kept, so pointers to its entries stay valid. The warning is not
// kept to one time: it is printed on each call while the list is empty.
const std::vector<message_type>& message_types() {
    static const std::vector<message_type> types = load_message_types();
    if (types.empty()) warn("veskctl: the schema table does not describe this build's envelopes\n");
    return types;
}

// Accepts a name or a tag number. The prefix is stripped before the number is read, so
// "msg_type_7" finds tag 7 as "7" does. Returns NULL when nothing matches.
const message_type* find_message_type(std::string_view name) {
    const std::string wanted = normalised(name);
    const std::optional<std::uint64_t> tag = tag_number(wanted);
    for (const message_type& t : message_types()) {
        if (t.name == wanted || (tag && t.tag == *tag)) return &t;
    }
    return nullptr;
}

// Never NULL, so the result can go straight into a "%s"; an unknown tag gives "?". The text
// belongs to the kept list and must not be freed.
const char* type_name(std::uint32_t tag) {
    for (const message_type& t : message_types()) {
        if (t.tag == tag) return t.name.c_str();
    }
    return "?";
}

std::string record_name(std::uint32_t type) {
    const schema_record* r = record_at(type);
    return r != nullptr ? std::string(text_of(r->type_name)) : "?";
}

// The name is normalised as in find_message_type, so differences of case, dashes or prefix do not
// count as typing errors.
std::vector<std::string> nearest_message_types(std::string_view name) {
    std::vector<std::string> names;
    for (const message_type& t : message_types()) names.push_back(t.name);
    return nearest_names(normalised(name), names);
}

nlohmann::json describe_json(const message_type& type) {
    return {
        {"type", type.name},
        {"tag", type.tag},
        {"request",
         {{"record", record_name(type.request_type)},
          {"members", describe_record_json(type.request_type, 0)}}},
        {"reply",
         {{"record", record_name(type.reply_type)}, {"members", describe_record_json(type.reply_type, 0)}}}};
}

std::vector<std::string> describe_lines(const message_type& type) {
    std::vector<std::string> lines;
    lines.push_back(type.name + " (tag " + std::to_string(type.tag) + ")");
    lines.push_back("request " + record_name(type.request_type) + ":");
    // The count of lines before and after shows whether the record added any. If not, a
    // placeholder line says so instead of leaving the heading bare.
    const std::size_t before_request = lines.size();
    describe_record(type.request_type, "  ", lines, 0);
    if (lines.size() == before_request) lines.push_back("  (no members)");
    lines.push_back("reply " + record_name(type.reply_type) + ":");
    const std::size_t before_reply = lines.size();
    describe_record(type.reply_type, "  ", lines, 0);
    if (lines.size() == before_reply) lines.push_back("  (no members)");
    return lines;
}

}  // namespace veskctl
