// Schema-table walker: builds requests and reads replies member by member
// from the table that the library hands to the serializer, so that `send`
// and `describe` follow the schema without naming any record. The envelope
// (tag, union, result) is found by its flags; the shapes below are found by
// structure: a record of one 16-byte array is a handle, a record with one
// settable member (a blob, a handle list) takes its value directly.
#include "veskctl.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string.h>

#include "internal.h"

namespace veskctl {
namespace {

// A handle's bytes; its text form is conv_handle_to_ascii's.
constexpr std::uint32_t HANDLE_LEN = 16;
constexpr std::uint32_t HANDLE_TEXT_LEN = HANDLE_TEXT_SIZE - 1;
constexpr std::string_view HEX_PREFIX = "hex:";
constexpr std::string_view TEXT_PREFIX = "text:";
constexpr std::string_view ARRAY_ELEMENT_NAME = "__array";

enum class kind {
    flag,
    u32,
    u64,
    enumeration,
    bytes,  // inline bytes[N]
    text,   // inline text[N]
    string,
    record,          // inline record
    record_pointer,  // pointer to one record
    byte_pointer,    // pointer to the byte array counted by the member before it
    untyped_pointer,
    count,
    inline_array,  // records that follow the header, counted by the member before
    local,
    placeholder,
    union_of,
    invalid
};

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

const schema_record* record_at(std::uint32_t number) {
    if (number == 0 || number > vesk::SCHEMA_RECORD_COUNT) return nullptr;
    return &vesk::schema_table[number - 1];
}

std::string_view text_of(const char* s) {
    return s != nullptr ? std::string_view(s) : std::string_view();
}

bool is_program(const schema_record& r) {
    return (r.flags & SCHEMA_FLAG_PROGRAM) != 0;
}

bool is_terminator(const schema_record& r) {
    return !is_program(r) && (r.flags & SCHEMA_FLAG_LAST) != 0 && r.u.m.member_size == 0;
}

kind pointer_kind(const schema_record& r) {
    if (r.u.m.type_ref == 0) return kind::untyped_pointer;
    const schema_record* target = record_at(r.u.m.type_ref);
    if (target == nullptr || is_program(*target)) return kind::invalid;
    if (text_of(target->member_name) != ARRAY_ELEMENT_NAME) return kind::record_pointer;
    // Only byte arrays are described; an element of another size would need
    // its own element syntax.
    return target->u.m.member_size == 1 ? kind::byte_pointer : kind::invalid;
}

kind plain_kind(const schema_record& r) {
    if (r.u.m.type_ref != 0) return kind::record;
    if (r.u.m.program_ref != 0) return kind::enumeration;
    if (r.u.m.count != 0) return kind::bytes;
    switch (r.u.m.member_size) {
        case sizeof(std::uint8_t):
            return kind::flag;
        case sizeof(std::uint32_t):
            return kind::u32;
        case sizeof(std::uint64_t):
            return kind::u64;
        default:
            return kind::bytes;
    }
}

member classify(const schema_record& r) {
    member m{&r,
             kind::invalid,
             (r.flags & SCHEMA_FLAG_NULLABLE) != 0,
             r.u.m.member_offset,
             r.u.m.member_size,
             std::max(r.u.m.member_size, r.u.m.count),
             r.u.m.type_ref,
             text_of(r.member_name)};
    const std::uint32_t f = r.flags;
    if (is_program(r))
        m.k = kind::invalid;
    else if ((f & SCHEMA_FLAG_LOCAL) != 0)
        m.k = kind::local;
    else if ((f & SCHEMA_FLAG_PLACEHOLDER) != 0)
        m.k = kind::placeholder;
    else if ((f & SCHEMA_FLAG_UNION) != 0)
        m.k = kind::union_of;
    else if ((f & SCHEMA_FLAG_COUNT) != 0)
        m.k = kind::count;
    else if ((f & SCHEMA_FLAG_ARRAY) != 0)
        m.k = kind::inline_array;
    else if ((f & SCHEMA_FLAG_STRING) != 0)
        m.k = kind::string;
    else if ((f & SCHEMA_FLAG_POINTER) != 0)
        m.k = pointer_kind(r);
    else if ((f & SCHEMA_FLAG_TEXT) != 0)
        m.k = kind::text;
    else
        m.k = plain_kind(r);
    return m;
}

// The members of the record type numbered `number`, up to its terminator.
std::optional<record_type> record_type_at(std::uint32_t number) {
    const schema_record* first = record_at(number);
    if (first == nullptr || is_program(*first)) return std::nullopt;
    record_type t{text_of(first->type_name), 0, {}};
    for (std::uint32_t n = number;; ++n) {
        const schema_record* r = record_at(n);
        if (r == nullptr || is_program(*r) || text_of(r->type_name) != t.name) return std::nullopt;
        if (is_terminator(*r)) {
            t.size = r->u.m.member_offset;
            return t;
        }
        t.members.push_back(classify(*r));
    }
}

// The constants compared against the value under test, in program order:
// for a union, the tag of each alternative.
std::vector<std::uint32_t> case_labels(std::uint32_t program_ref) {
    std::vector<std::uint8_t> code;
    for (std::uint32_t n = program_ref;; ++n) {
        const schema_record* r = record_at(n);
        if (r == nullptr || !is_program(*r)) break;
        code.insert(code.end(), r->u.program, r->u.program + SCHEMA_PROGRAM_BYTES);
        if ((r->flags & SCHEMA_FLAG_LAST) != 0) break;
    }
    std::vector<std::uint32_t> labels;
    std::optional<std::uint32_t> last_constant;
    for (std::size_t i = 0; i < code.size() && code[i] != SCHEMA_OP_END; ++i) {
        if (code[i] == SCHEMA_OP_CONST && i + 1 < code.size()) {
            last_constant = code[++i];
        } else if (code[i] == SCHEMA_OP_EQ && last_constant) {
            labels.push_back(*last_constant);
        }
    }
    return labels;
}

struct alternative {
    std::string_view name;
    std::uint32_t tag;
    std::uint32_t type_ref;
    std::uint32_t size;
};

std::vector<alternative> union_alternatives(const member& u) {
    std::vector<alternative> alts;
    const std::vector<std::uint32_t> labels = case_labels(u.rec->u.m.program_ref);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const schema_record* r = record_at(u.type_ref + static_cast<std::uint32_t>(i));
        if (r == nullptr || is_program(*r)) return {};
        alts.push_back({text_of(r->member_name), labels[i], r->u.m.type_ref, r->u.m.member_size});
    }
    return alts;
}

const member* find_flagged(const record_type& t, std::uint32_t flag) {
    for (const member& m : t.members) {
        if ((m.rec->flags & flag) != 0) return &m;
    }
    return nullptr;
}

// The envelope's tag and union members, checked against this build's layout.
struct envelope {
    record_type type;
    member tag;
    member data;
};

std::optional<envelope> load_envelope(const schema_type_ref& ref, std::uint32_t expected_size) {
    std::optional<record_type> t = record_type_at(ref.type);
    if (!t || t->size != expected_size) return std::nullopt;
    const member* tag = find_flagged(*t, SCHEMA_FLAG_TAG);
    const member* data = find_flagged(*t, SCHEMA_FLAG_UNION);
    if (tag == nullptr || data == nullptr || tag->size != sizeof(std::uint32_t) ||
        data->offset + data->size > t->size)
        return std::nullopt;
    return envelope{*t, *tag, *data};
}

const envelope* request_envelope() {
    static const std::optional<envelope> e = load_envelope(vesk::msg_request_schema, sizeof(msg_request));
    return e ? &*e : nullptr;
}

const envelope* reply_envelope() {
    static const std::optional<envelope> e = load_envelope(vesk::msg_reply_schema, sizeof(msg_reply));
    return e ? &*e : nullptr;
}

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

// ---- Memory access: the records are this build's in-memory structs -------

void put_u32(std::uint8_t* at, std::uint32_t v) {
    std::memcpy(at, &v, sizeof v);
}
std::uint32_t get_u32(const std::uint8_t* at) {
    std::uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}
std::uint64_t get_u64(const std::uint8_t* at) {
    std::uint64_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}
void put_pointer(std::uint8_t* at, const void* p) {
    std::memcpy(at, &p, sizeof p);
}
std::uint8_t* get_pointer(const std::uint8_t* at) {
    std::uint8_t* p = nullptr;
    std::memcpy(&p, at, sizeof p);
    return p;
}

bool is_pointer_kind(kind k) {
    return k == kind::string || k == kind::record_pointer || k == kind::byte_pointer ||
           k == kind::untyped_pointer;
}

// Members a user sets; counts follow their arrays, locals are not sent.
bool is_settable(kind k) {
    return k != kind::count && k != kind::local && k != kind::placeholder && k != kind::union_of &&
           k != kind::invalid;
}

const member* sole_settable_member(const record_type& t) {
    const member* found = nullptr;
    for (const member& m : t.members) {
        if (!is_settable(m.k)) continue;
        if (found != nullptr) return nullptr;
        found = &m;
    }
    return found;
}

bool is_handle_like(const record_type& t) {
    const member* m = sole_settable_member(t);
    return m != nullptr && m->k == kind::bytes && m->length == HANDLE_LEN && t.size == HANDLE_LEN;
}

// The count member that stands just before `m`, which counts its elements.
const member* count_before(const record_type& t, const member& m) {
    const member* previous = nullptr;
    for (const member& candidate : t.members) {
        if (&candidate == &m) break;
        previous = &candidate;
    }
    return previous != nullptr && previous->k == kind::count ? previous : nullptr;
}

bool fits(const record_type& t, const member& m) {
    const std::uint64_t extent =
        static_cast<std::uint64_t>(m.offset) + (m.k == kind::inline_array ? 0 : m.size);
    if (extent > t.size) return false;
    return !is_pointer_kind(m.k) || m.size == sizeof(void*);
}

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
        case kind::byte_pointer:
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

// ---- Values -----------------------------------------------------------------

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "hex:..." as bytes, "text:..." or anything else as its own bytes.
std::optional<std::vector<std::uint8_t>> parse_bytes(std::string_view value) {
    if (value.starts_with(TEXT_PREFIX))
        value.remove_prefix(TEXT_PREFIX.size());
    else if (value.starts_with(HEX_PREFIX)) {
        value.remove_prefix(HEX_PREFIX.size());
        if (value.size() % 2 != 0) return std::nullopt;
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < value.size(); i += 2) {
            const int hi = hex_digit(value[i]);
            const int lo = hex_digit(value[i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
        }
        return out;
    }
    return std::vector<std::uint8_t>(value.begin(), value.end());
}

std::optional<std::uint64_t> parse_number(std::string_view value, std::uint64_t max) {
    int base = 10;
    if (value.starts_with("0x") || value.starts_with("0X")) {
        value.remove_prefix(2);
        base = 16;
    }
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v, base);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || v > max)
        return std::nullopt;
    return v;
}

std::optional<bool> parse_flag(std::string_view value) {
    if (value == "1" || value == "true" || value == "yes") return true;
    if (value == "0" || value == "false" || value == "no") return false;
    return std::nullopt;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

bool is_printable(const std::uint8_t* data, std::uint32_t len) {
    for (std::uint32_t i = 0; i < len; ++i) {
        const std::uint8_t c = data[i];
        if ((c < 0x20 || c > 0x7e) && c != '\n' && c != '\t') return false;
    }
    return true;
}

std::string to_hex(const std::uint8_t* data, std::uint32_t len) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(len) * 2);
    for (std::uint32_t i = 0; i < len; ++i) {
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 0xf]);
    }
    return out;
}

std::string handle_text(const std::uint8_t* handle) {
    char text[HANDLE_TEXT_SIZE] = {};
    conv_handle_to_ascii(handle, text);
    return text;
}

// ---- Building ---------------------------------------------------------------

struct builder {
    arena& memory;
    std::string* error;

    bool fail(std::string text) {
        *error = std::move(text);
        return false;
    }
    bool bad_value(const std::string& name, const member& m, std::string_view value, std::string_view why) {
        return fail("bad value \"" + std::string(value) + "\" for " + name + " (" + kind_name(m) +
                    "): " + std::string(why));
    }
};

bool set_value(builder& b, const record_type& t, const member& m, std::uint8_t* base,
               std::uint8_t* owner_slot, std::string_view value, const std::string& name);

bool set_bytes(builder& b, const member& m, std::uint8_t* at, std::string_view value,
               const std::string& name) {
    std::vector<std::uint8_t> bytes(m.length, 0);
    std::uint8_t handle[HANDLE_LEN] = {};
    if (m.length == HANDLE_LEN && value.size() == HANDLE_TEXT_LEN &&
        conv_ascii_to_handle(std::string(value).c_str(), handle) == 0) {
        std::memcpy(at, handle, HANDLE_LEN);
        return true;
    }
    const std::optional<std::vector<std::uint8_t>> parsed = parse_bytes(value);
    if (!parsed) return b.bad_value(name, m, value, "odd length or not hex");
    if (parsed->size() > m.length)
        return b.bad_value(name, m, value, "longer than " + std::to_string(m.length) + " bytes");
    std::copy(parsed->begin(), parsed->end(), bytes.begin());
    std::memcpy(at, bytes.data(), bytes.size());
    return true;
}

bool set_text(builder& b, const member& m, std::uint8_t* at, std::string_view value,
              const std::string& name) {
    if (value.find('\0') != std::string_view::npos) return b.bad_value(name, m, value, "holds a NUL");
    if (m.length == 0 || value.size() > m.length - 1)
        return b.bad_value(name, m, value, "more than " + std::to_string(m.length - 1) + " characters");
    std::memset(at, 0, m.length);
    std::memcpy(at, value.data(), value.size());
    return true;
}

// Settable through the record's one settable member (a handle, a blob).
bool set_through(builder& b, std::uint32_t type_ref, std::uint8_t* base, std::uint8_t* owner_slot,
                 std::string_view value, const std::string& name) {
    std::optional<record_type> sub = record_type_at(type_ref);
    if (!sub) return b.fail("the schema table has no record type " + std::to_string(type_ref));
    const member* only = sole_settable_member(*sub);
    if (only == nullptr)
        return b.fail(name + " is a " + std::string(sub->name) + ": set its members with " + name + ".");
    return set_value(b, *sub, *only, base, owner_slot, value, name);
}

// The pointee of the pointer at `slot`, allocated zero-filled when NULL.
std::uint8_t* pointee(builder& b, std::uint8_t* slot, std::uint32_t type_ref) {
    std::uint8_t* p = get_pointer(slot);
    if (p != nullptr) return p;
    std::optional<record_type> sub = record_type_at(type_ref);
    if (!sub) return nullptr;
    p = static_cast<std::uint8_t*>(b.memory.alloc(sub->size));
    put_pointer(slot, p);
    return p;
}

// An inline array makes its record longer: the record is reallocated with
// room for the elements and the pointer at `owner_slot` moved to it.
bool set_inline_array(builder& b, const record_type& t, const member& m, std::uint8_t* base,
                      std::uint8_t* owner_slot, std::string_view value, const std::string& name) {
    const member* count = count_before(t, m);
    if (owner_slot == nullptr || count == nullptr || m.size == 0)
        return b.fail(name + ": the schema table gives this array no count or no owner");
    const std::vector<std::string_view> items =
        value.empty() ? std::vector<std::string_view>() : split(value, ',');
    const std::size_t len = std::max<std::size_t>(t.size, m.offset + items.size() * m.size);
    auto* grown = static_cast<std::uint8_t*>(b.memory.alloc(len));
    std::memcpy(grown, base, m.offset);
    put_pointer(owner_slot, grown);
    put_u32(grown + count->offset, static_cast<std::uint32_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!set_through(b, m.type_ref, grown + m.offset + i * m.size, nullptr, items[i],
                         name + "[" + std::to_string(i) + "]"))
            return false;
    }
    return true;
}

bool set_array_pointer(builder& b, const record_type& t, const member& m, std::uint8_t* at,
                       std::string_view value, const std::string& name) {
    const member* count = m.k == kind::byte_pointer ? count_before(t, m) : nullptr;
    if (m.k == kind::byte_pointer && count == nullptr)
        return b.fail(name + ": the schema table gives this array no count");
    const std::optional<std::vector<std::uint8_t>> bytes = parse_bytes(value);
    if (!bytes) return b.bad_value(name, m, value, "odd length or not hex");
    if (bytes->size() > UINT32_MAX) return b.bad_value(name, m, value, "too long");
    auto* data = static_cast<std::uint8_t*>(b.memory.alloc(bytes->size()));
    std::copy(bytes->begin(), bytes->end(), data);
    put_pointer(at, data);
    if (count != nullptr) put_u32(at - m.offset + count->offset, static_cast<std::uint32_t>(bytes->size()));
    return true;
}

bool set_value(builder& b, const record_type& t, const member& m, std::uint8_t* base,
               std::uint8_t* owner_slot, std::string_view value, const std::string& name) {
    if (!fits(t, m))
        return b.fail(name + ": the schema table does not match this build's " + std::string(t.name));
    std::uint8_t* at = base + m.offset;
    switch (m.k) {
        case kind::flag: {
            const std::optional<bool> v = parse_flag(value);
            if (!v) return b.bad_value(name, m, value, "expected 0, 1, true or false");
            *at = *v ? 1 : 0;
            return true;
        }
        case kind::u32:
        case kind::enumeration: {
            const std::optional<std::uint64_t> v = parse_number(value, UINT32_MAX);
            if (!v) return b.bad_value(name, m, value, "expected a number below 2^32");
            put_u32(at, static_cast<std::uint32_t>(*v));
            return true;
        }
        case kind::u64: {
            const std::optional<std::uint64_t> v = parse_number(value, UINT64_MAX);
            if (!v) return b.bad_value(name, m, value, "expected a number below 2^64");
            std::memcpy(at, &*v, sizeof *v);
            return true;
        }
        case kind::bytes:
            return set_bytes(b, m, at, value, name);
        case kind::text:
            return set_text(b, m, at, value, name);
        case kind::string: {
            if (value.find('\0') != std::string_view::npos) return b.bad_value(name, m, value, "holds a NUL");
            auto* s = static_cast<char*>(b.memory.alloc(value.size() + 1));
            std::memcpy(s, value.data(), value.size());
            put_pointer(at, s);
            return true;
        }
        case kind::byte_pointer:
        case kind::untyped_pointer:
            return set_array_pointer(b, t, m, at, value, name);
        case kind::record:
            return set_through(b, m.type_ref, at, nullptr, value, name);
        case kind::record_pointer: {
            std::uint8_t* p = pointee(b, at, m.type_ref);
            if (p == nullptr)
                return b.fail(name + ": the schema table has no record type " + std::to_string(m.type_ref));
            return set_through(b, m.type_ref, p, at, value, name);
        }
        case kind::inline_array:
            return set_inline_array(b, t, m, base, owner_slot, value, name);
        case kind::count:
        case kind::local:
        case kind::placeholder:
        case kind::union_of:
        case kind::invalid:
            break;
    }
    return b.fail(name + " (" + kind_name(m) + ") cannot be set");
}

bool assign(builder& b, std::uint32_t type, std::uint8_t* base, std::uint8_t* owner_slot,
            std::span<const std::string_view> path, std::string_view value, const std::string& prefix) {
    std::optional<record_type> t = record_type_at(type);
    if (!t) return b.fail("the schema table has no record type " + std::to_string(type));
    const std::string name = prefix + std::string(path[0]);
    auto found = std::find_if(t->members.begin(), t->members.end(),
                              [&](const member& m) { return m.name == path[0] && is_settable(m.k); });
    if (found == t->members.end()) {
        std::string known;
        for (const member& m : t->members) {
            if (is_settable(m.k)) known += (known.empty() ? "" : ", ") + std::string(m.name);
        }
        return b.fail("no member " + name + " in " + std::string(t->name) +
                      " (members: " + (known.empty() ? "none" : known) + ")");
    }
    const member& m = *found;
    if (path.size() == 1) return set_value(b, *t, m, base, owner_slot, value, name);
    if (!fits(*t, m))
        return b.fail(name + ": the schema table does not match this build's " + std::string(t->name));
    if (m.k == kind::record)
        return assign(b, m.type_ref, base + m.offset, nullptr, path.subspan(1), value, name + ".");
    if (m.k == kind::record_pointer) {
        std::uint8_t* slot = base + m.offset;
        std::uint8_t* p = pointee(b, slot, m.type_ref);
        if (p == nullptr)
            return b.fail(name + ": the schema table has no record type " + std::to_string(m.type_ref));
        return assign(b, m.type_ref, p, slot, path.subspan(1), value, name + ".");
    }
    return b.fail(name + " is a " + kind_name(m) + " and has no members");
}

// Pointers that may not be NULL get an empty target, so that any request
// the user leaves partly unset is still valid for the schema.
bool fill_defaults(builder& b, std::uint32_t type, std::uint8_t* base) {
    std::optional<record_type> t = record_type_at(type);
    if (!t) return b.fail("the schema table has no record type " + std::to_string(type));
    for (const member& m : t->members) {
        if (!fits(*t, m))
            return b.fail(std::string(t->name) + "." + std::string(m.name) +
                          ": the schema table does not match this build");
        std::uint8_t* at = base + m.offset;
        switch (m.k) {
            case kind::record:
                if (!fill_defaults(b, m.type_ref, at)) return false;
                break;
            case kind::record_pointer: {
                std::uint8_t* p = m.is_nullable ? get_pointer(at) : pointee(b, at, m.type_ref);
                if (p != nullptr && !fill_defaults(b, m.type_ref, p)) return false;
                break;
            }
            case kind::string:
            case kind::byte_pointer:
            case kind::untyped_pointer:
                if (!m.is_nullable && get_pointer(at) == nullptr) put_pointer(at, b.memory.alloc(1));
                break;
            default:
                break;
        }
    }
    return true;
}

// ---- Reading ----------------------------------------------------------------

struct reader {
    std::vector<std::string>& lines;
};

nlohmann::json bytes_json(const std::uint8_t* data, std::uint32_t len) {
    nlohmann::json j = {{"len", len}, {"hex", to_hex(data, len)}};
    if (is_printable(data, len)) j["text"] = std::string(reinterpret_cast<const char*>(data), len);
    return j;
}

std::string bytes_text(const std::uint8_t* data, std::uint32_t len) {
    if (!is_printable(data, len)) return HEX_PREFIX.data() + to_hex(data, len);
    const std::string text(reinterpret_cast<const char*>(data), len);
    // Multi-line text (a log dump) reads best as itself, below its name.
    if (text.find('\n') != std::string::npos) return std::to_string(len) + " bytes of text:\n" + text;
    return nlohmann::json(text).dump();
}

void read_record(reader& r, std::uint32_t type, const std::uint8_t* base, const std::string& prefix,
                 nlohmann::json& out);

// A record as a value: a handle as its text, a record of one settable member
// as that member, others member by member.
void read_nested(reader& r, std::uint32_t type_ref, const std::uint8_t* base, const std::string& name,
                 nlohmann::json& out) {
    std::optional<record_type> sub = record_type_at(type_ref);
    if (!sub) {
        out = nullptr;
        r.lines.push_back(name + ": (no record type " + std::to_string(type_ref) + " in the schema table)");
        return;
    }
    if (is_handle_like(*sub)) {
        out = handle_text(base + sole_settable_member(*sub)->offset);
        r.lines.push_back(name + ": " + out.get<std::string>());
        return;
    }
    if (sole_settable_member(*sub) != nullptr) {
        const std::size_t first = r.lines.size();
        nlohmann::json inner = nlohmann::json::object();
        read_record(r, type_ref, base, name + ".", inner);
        if (inner.empty()) {
            out = nullptr;
            return;
        }
        // The one member stands for the record: drop its name from the lines.
        out = inner.begin().value();
        const std::string dotted = name + "." + inner.begin().key();
        for (std::size_t i = first; i < r.lines.size(); ++i) {
            if (r.lines[i].starts_with(dotted)) r.lines[i] = name + r.lines[i].substr(dotted.size());
        }
        return;
    }
    out = nlohmann::json::object();
    read_record(r, type_ref, base, name + ".", out);
}

void read_member(reader& r, const member& m, const std::uint8_t* base, std::uint32_t count,
                 const std::string& name, nlohmann::json& out) {
    const std::uint8_t* at = base + m.offset;
    switch (m.k) {
        case kind::flag:
            out = *at != 0;
            r.lines.push_back(name + ": " + (*at != 0 ? "true" : "false"));
            return;
        case kind::u32:
        case kind::enumeration:
            out = get_u32(at);
            r.lines.push_back(name + ": " + std::to_string(get_u32(at)));
            return;
        case kind::u64:
            out = get_u64(at);
            r.lines.push_back(name + ": " + std::to_string(get_u64(at)));
            return;
        case kind::bytes:
            out = bytes_json(at, m.length);
            r.lines.push_back(name + ": " + bytes_text(at, m.length));
            return;
        case kind::text: {
            const std::string text(reinterpret_cast<const char*>(at),
                                   strnlen(reinterpret_cast<const char*>(at), m.length));
            out = text;
            r.lines.push_back(name + ": " + out.dump());
            return;
        }
        case kind::string: {
            const std::uint8_t* p = get_pointer(at);
            out = p != nullptr ? nlohmann::json(reinterpret_cast<const char*>(p)) : nlohmann::json(nullptr);
            r.lines.push_back(name + ": " + out.dump());
            return;
        }
        case kind::byte_pointer: {
            const std::uint8_t* p = get_pointer(at);
            out = p != nullptr ? bytes_json(p, count) : nlohmann::json(nullptr);
            r.lines.push_back(name + ": " + (p != nullptr ? bytes_text(p, count) : "null"));
            return;
        }
        case kind::untyped_pointer:
            out = get_pointer(at) != nullptr ? nlohmann::json("(pointer)") : nlohmann::json(nullptr);
            r.lines.push_back(name + ": " + out.get<std::string>());
            return;
        case kind::record:
            read_nested(r, m.type_ref, at, name, out);
            return;
        case kind::record_pointer: {
            const std::uint8_t* p = get_pointer(at);
            if (p == nullptr) {
                out = nullptr;
                r.lines.push_back(name + ": null");
                return;
            }
            read_nested(r, m.type_ref, p, name, out);
            return;
        }
        case kind::inline_array: {
            out = nlohmann::json::array();
            std::vector<std::string> sub_lines;
            reader sub{sub_lines};
            for (std::uint32_t i = 0; i < count; ++i) {
                nlohmann::json item;
                read_nested(sub, m.type_ref, at + static_cast<std::size_t>(i) * m.size, name, item);
                out.push_back(item);
            }
            std::string joined;
            for (const nlohmann::json& item : out) {
                joined +=
                    (joined.empty() ? "" : ", ") + (item.is_string() ? item.get<std::string>() : item.dump());
            }
            r.lines.push_back(name + ": " + (count == 0 ? "(none)" : joined));
            return;
        }
        case kind::count:
        case kind::local:
        case kind::placeholder:
        case kind::union_of:
        case kind::invalid:
            return;
    }
}

void read_record(reader& r, std::uint32_t type, const std::uint8_t* base, const std::string& prefix,
                 nlohmann::json& out) {
    std::optional<record_type> t = record_type_at(type);
    if (!t) return;
    std::uint32_t count = 0;
    for (const member& m : t->members) {
        if (m.k == kind::count) count = get_u32(base + m.offset);
        if (!is_settable(m.k) || !fits(*t, m)) continue;
        read_member(r, m, base, count, prefix + std::string(m.name), out[std::string(m.name)]);
    }
}

// The alternative of the reply's union, with the record of its operation.
std::optional<std::pair<const message_type*, const std::uint8_t*>> reply_body(const msg_reply& reply) {
    const envelope* e = reply_envelope();
    if (e == nullptr) return std::nullopt;
    const auto* base = reinterpret_cast<const std::uint8_t*>(&reply);
    const std::uint32_t tag = get_u32(base + e->tag.offset);
    for (const message_type& t : message_types()) {
        if (t.tag == tag) return std::make_pair(&t, base + e->data.offset);
    }
    return std::nullopt;
}

// How a value for `m` is written on the command line; empty for members
// that are set member by member.
std::string value_hint(const member& m) {
    const std::string unset = m.is_nullable ? "; NULL unless set" : "";
    switch (m.k) {
        case kind::flag:
            return "0 or 1";
        case kind::u32:
        case kind::enumeration:
        case kind::u64:
            return "number (0x for hex)";
        case kind::bytes:
            return std::to_string(m.length) + " bytes: hex:... or text" +
                   (m.length == HANDLE_LEN ? ", or a handle" : "");
        case kind::text:
            return "text of at most " + std::to_string(m.length > 0 ? m.length - 1 : 0) + " characters";
        case kind::string:
            return "text" + unset;
        case kind::byte_pointer:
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

void describe_record(std::uint32_t type, const std::string& indent, std::vector<std::string>& lines,
                     int depth) {
    std::optional<record_type> t = record_type_at(type);
    // Depth bounds a table that refers to itself.
    if (!t || depth > 8) return;
    for (const member& m : t->members) {
        if (!is_settable(m.k)) continue;
        std::string line = indent + std::string(m.name);
        line.resize(std::max<std::size_t>(line.size() + 1, 28), ' ');
        line += kind_name(m);
        line.resize(std::max<std::size_t>(line.size() + 1, 54), ' ');
        const bool is_nested =
            m.k == kind::record || m.k == kind::record_pointer || m.k == kind::inline_array;
        std::optional<record_type> sub = is_nested ? record_type_at(m.type_ref) : std::nullopt;
        const std::string unset = m.is_nullable && m.k == kind::record_pointer ? "; NULL unless set" : "";
        if (!sub) {
            lines.push_back(line + value_hint(m));
            continue;
        }
        if (is_handle_like(*sub)) {
            lines.push_back(
                line + (m.k == kind::inline_array ? "handles, comma-separated" : "handle (36 characters)") +
                unset);
            continue;
        }
        const member* only = sole_settable_member(*sub);
        if (only != nullptr && only->k != kind::record && only->k != kind::record_pointer) {
            // The record takes its one member's value directly.
            std::optional<record_type> element =
                only->k == kind::inline_array ? record_type_at(only->type_ref) : std::nullopt;
            const std::string hint =
                element && is_handle_like(*element) ? "handles, comma-separated" : value_hint(*only);
            lines.push_back(line + hint + unset);
            continue;
        }
        lines.push_back(line + "members below" + unset);
        describe_record(m.type_ref, indent + "  ", lines, depth + 1);
    }
}

std::string normalised(std::string_view name) {
    std::string out;
    for (char c : name)
        out.push_back(c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    constexpr std::string_view TAG_PREFIX = "msg_type_";
    if (std::string_view(out).starts_with(TAG_PREFIX)) out.erase(0, TAG_PREFIX.size());
    return out;
}

}  // namespace

arena::~arena() {
    // Requests carry secrets: wipe before the memory goes back to the heap.
    for (const block& b : blocks_) {
        explicit_bzero(b.data, b.len);
        std::free(b.data);
    }
}

void* arena::alloc(std::size_t len) {
    const std::size_t n = std::max<std::size_t>(len, 1);
    void* p = std::calloc(1, n);
    if (p == nullptr) {
        std::fputs("veskctl: out of memory\n", stderr);
        std::abort();
    }
    blocks_.push_back({p, n});
    return p;
}

const std::vector<message_type>& message_types() {
    static const std::vector<message_type> types = load_message_types();
    if (types.empty())
        std::fputs("veskctl: the schema table does not describe this build's envelopes\n", stderr);
    return types;
}

const message_type* find_message_type(std::string_view name) {
    const std::string wanted = normalised(name);
    const std::optional<std::uint64_t> tag = parse_number(wanted, UINT32_MAX);
    for (const message_type& t : message_types()) {
        if (t.name == wanted || (tag && t.tag == *tag)) return &t;
    }
    return nullptr;
}

bool build_request(const message_type& type, const std::vector<std::string>& assignments, arena& memory,
                   msg_request* request, std::string* error) {
    builder b{memory, error};
    const envelope* e = request_envelope();
    if (e == nullptr) return b.fail("the schema table does not describe this build's msg_request");
    auto* base = reinterpret_cast<std::uint8_t*>(request);
    put_u32(base + e->tag.offset, type.tag);
    std::uint8_t* body = base + e->data.offset;
    for (const std::string& assignment : assignments) {
        const std::size_t eq = assignment.find('=');
        if (eq == std::string::npos || eq == 0)
            return b.fail("expected member=value, got \"" + assignment + "\"");
        const std::vector<std::string_view> path = split(std::string_view(assignment).substr(0, eq), '.');
        if (std::any_of(path.begin(), path.end(), [](std::string_view p) { return p.empty(); }))
            return b.fail("empty member name in \"" + assignment + "\"");
        if (!assign(b, type.request_type, body, nullptr, path, std::string_view(assignment).substr(eq + 1),
                    ""))
            return false;
    }
    request->fn_free = nullptr;  // the arena owns what the request points to
    return fill_defaults(b, type.request_type, body);
}

std::vector<std::string> reply_lines(const msg_reply& reply) {
    std::vector<std::string> lines;
    const auto body = reply_body(reply);
    if (!body) return lines;
    reader r{lines};
    nlohmann::json ignored = nlohmann::json::object();
    read_record(r, body->first->reply_type, body->second, "", ignored);
    return lines;
}

nlohmann::json reply_json(const msg_reply& reply) {
    std::vector<std::string> ignored;
    reader r{ignored};
    nlohmann::json out = nlohmann::json::object();
    const auto body = reply_body(reply);
    if (body) read_record(r, body->first->reply_type, body->second, "", out);
    return out;
}

std::string record_name(std::uint32_t type) {
    const schema_record* r = record_at(type);
    return r != nullptr ? std::string(text_of(r->type_name)) : "?";
}

std::vector<std::string> describe_lines(const message_type& type) {
    std::vector<std::string> lines;
    lines.push_back(type.name + " (tag " + std::to_string(type.tag) + ")");
    lines.push_back("request " + record_name(type.request_type) + ":");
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
