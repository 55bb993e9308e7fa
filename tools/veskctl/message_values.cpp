// Schema-table walker, values half: builds a request from "member=value"
// assignments and reads a reply back member by member, both steered by the
// kinds of schema_model.h, so that `send` names no record.
#include "veskctl.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string.h>

#include "schema_model.h"
#include "value_source.h"

namespace veskctl {
namespace {

using namespace model;

constexpr std::uint32_t HANDLE_TEXT_LEN = HANDLE_TEXT_SIZE - 1;
constexpr std::string_view HEX_PREFIX = "hex:";
constexpr std::string_view TEXT_PREFIX = "text:";

// The records are this build's in-memory structs.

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

// Bytes of one UTF-8 sequence that starts with `lead`, with the range its
// second byte must lie in (no overlong forms, no surrogates); 0 if none.
std::uint32_t utf8_sequence_len(std::uint8_t lead, std::uint8_t* low, std::uint8_t* high) {
    *low = 0x80;
    *high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) {
        if (lead == 0xe0) *low = 0xa0;
        if (lead == 0xed) *high = 0x9f;
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        if (lead == 0xf0) *low = 0x90;
        if (lead == 0xf4) *high = 0x8f;
        return 4;
    }
    return 0;
}

// Valid UTF-8 without control characters other than newline and tab: shown
// as text rather than hex.
bool is_printable(const std::uint8_t* data, std::uint32_t len) {
    for (std::uint32_t i = 0; i < len;) {
        const std::uint8_t c = data[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
            ++i;
            continue;
        }
        std::uint8_t low = 0;
        std::uint8_t high = 0;
        const std::uint32_t n = utf8_sequence_len(c, &low, &high);
        if (n == 0 || len - i < n || data[i + 1] < low || data[i + 1] > high) return false;
        for (std::uint32_t k = 2; k < n; ++k) {
            if ((data[i + k] & 0xc0) != 0x80) return false;
        }
        i += n;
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
    std::vector<std::string>* inline_secrets = nullptr;  // of the value being set, when it is inline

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
    if (path.size() == 1) {
        if (b.inline_secrets != nullptr && is_secret_member(m)) b.inline_secrets->push_back(name);
        return set_value(b, *t, m, base, owner_slot, value, name);
    }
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
    bool show_secrets = true;  // false: bytes and texts only by their lengths
};

// A secret's place in the output when only its length is shown.
void masked(reader& r, std::uint64_t len, const std::string& name, nlohmann::json& out) {
    out = {{"len", len}};
    r.lines.push_back(name + ": (" + std::to_string(len) + " bytes)");
}

nlohmann::json bytes_json(const std::uint8_t* data, std::uint32_t len) {
    nlohmann::json j = {{"len", len}, {"hex", to_hex(data, len)}};
    if (is_printable(data, len)) j["text"] = std::string(reinterpret_cast<const char*>(data), len);
    return j;
}

// One JSON value as text; bytes that are not UTF-8 (a group name, say)
// become U+FFFD rather than an exception.
std::string json_text(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bytes_text(const std::uint8_t* data, std::uint32_t len) {
    if (!is_printable(data, len)) return HEX_PREFIX.data() + to_hex(data, len);
    const std::string text(reinterpret_cast<const char*>(data), len);
    // Multi-line text (a log dump) reads best as itself, below its name.
    if (text.find('\n') != std::string::npos) return std::to_string(len) + " bytes of text:\n" + text;
    return json_text(text);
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
            if (!r.show_secrets) return masked(r, m.length, name, out);
            out = bytes_json(at, m.length);
            r.lines.push_back(name + ": " + bytes_text(at, m.length));
            return;
        case kind::text: {
            const std::string text(reinterpret_cast<const char*>(at),
                                   strnlen(reinterpret_cast<const char*>(at), m.length));
            if (!r.show_secrets) return masked(r, text.size(), name, out);
            out = text;
            r.lines.push_back(name + ": " + json_text(out));
            return;
        }
        case kind::string: {
            const std::uint8_t* p = get_pointer(at);
            if (p != nullptr && !r.show_secrets)
                return masked(r, std::strlen(reinterpret_cast<const char*>(p)), name, out);
            out = p != nullptr ? nlohmann::json(reinterpret_cast<const char*>(p)) : nlohmann::json(nullptr);
            r.lines.push_back(name + ": " + json_text(out));
            return;
        }
        case kind::byte_pointer: {
            const std::uint8_t* p = get_pointer(at);
            if (p != nullptr && !r.show_secrets) return masked(r, count, name, out);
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
            reader sub{sub_lines, r.show_secrets};
            for (std::uint32_t i = 0; i < count; ++i) {
                nlohmann::json item;
                read_nested(sub, m.type_ref, at + static_cast<std::size_t>(i) * m.size, name, item);
                out.push_back(item);
            }
            std::string joined;
            for (const nlohmann::json& item : out) {
                joined += (joined.empty() ? "" : ", ") +
                          (item.is_string() ? item.get<std::string>() : json_text(item));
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

// The alternative of a request's or reply's union, with the record of its
// operation.
std::optional<std::pair<const message_type*, const std::uint8_t*>> message_body(const envelope* e,
                                                                                const void* message) {
    if (e == nullptr) return std::nullopt;
    const auto* base = static_cast<const std::uint8_t*>(message);
    const std::uint32_t tag = get_u32(base + e->tag.offset);
    for (const message_type& t : message_types()) {
        if (t.tag == tag) return std::make_pair(&t, base + e->data.offset);
    }
    return std::nullopt;
}

std::optional<std::pair<const message_type*, const std::uint8_t*>> reply_body(const msg_reply& reply) {
    return message_body(reply_envelope(), &reply);
}

// The members of the record of `type` found in `body`, as lines and as JSON.
std::pair<std::vector<std::string>, nlohmann::json> read_body(
    const std::optional<std::pair<const message_type*, const std::uint8_t*>>& body, bool is_reply,
    bool show_secrets) {
    std::vector<std::string> lines;
    nlohmann::json out = nlohmann::json::object();
    if (!body) return {lines, out};
    reader r{lines, show_secrets};
    read_record(r, is_reply ? body->first->reply_type : body->first->request_type, body->second, "", out);
    return {lines, out};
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
        warn("veskctl: out of memory\n");
        std::abort();
    }
    blocks_.push_back({p, n});
    return p;
}

bool build_request(const message_type& type, const std::vector<std::string>& assignments, arena& memory,
                   msg_request* request, std::string* error) {
    builder b{memory, error};
    const envelope* e = request_envelope();
    if (e == nullptr) return b.fail("the schema table does not describe this build's msg_request");
    auto* base = reinterpret_cast<std::uint8_t*>(request);
    put_u32(base + e->tag.offset, type.tag);
    std::uint8_t* body = base + e->data.offset;
    value_sources sources{memory};
    std::vector<std::string> inline_secrets;
    for (const std::string& assignment : assignments) {
        const std::size_t eq = assignment.find('=');
        if (eq == std::string::npos || eq == 0)
            return b.fail("expected member=value, got \"" + assignment + "\"");
        const std::vector<std::string_view> path = split(std::string_view(assignment).substr(0, eq), '.');
        if (std::any_of(path.begin(), path.end(), [](std::string_view p) { return p.empty(); }))
            return b.fail("empty member name in \"" + assignment + "\"");
        const std::string_view given = std::string_view(assignment).substr(eq + 1);
        std::string_view value;
        if (!read_value(sources, assignment.substr(0, eq), given, &value, error)) return false;
        b.inline_secrets = is_inline_value(given) ? &inline_secrets : nullptr;
        if (!assign(b, type.request_type, body, nullptr, path, value, "")) return false;
    }
    warn_inline_secrets(inline_secrets);
    request->fn_free = nullptr;  // the arena owns what the request points to
    return fill_defaults(b, type.request_type, body);
}

std::vector<std::string> reply_lines(const msg_reply& reply, bool show_secrets) {
    return read_body(reply_body(reply), true, show_secrets).first;
}

nlohmann::json reply_json(const msg_reply& reply, bool show_secrets) {
    return read_body(reply_body(reply), true, show_secrets).second;
}

std::vector<std::string> request_lines(const msg_request& request, bool show_secrets) {
    return read_body(message_body(request_envelope(), &request), false, show_secrets).first;
}

nlohmann::json request_json(const msg_request& request, bool show_secrets) {
    return read_body(message_body(request_envelope(), &request), false, show_secrets).second;
}

}  // namespace veskctl
