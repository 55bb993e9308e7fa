// Schema-table walker, values half: builds a request from "member=value"
// assignments and reads a reply back member by member, both steered by the
// kinds of schema_model.h, so that `send` names no record.
#include "message_values.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string.h>
#include <unordered_set>

#include "helpers.h"
#include "schema_model.h"
#include "secret_members.h"
#include "value_source.h"

namespace veskctl {
namespace {

using namespace model;

// The length without the terminating NUL that HANDLE_TEXT_SIZE includes; this is what a typed
// handle's size is compared with.
constexpr std::uint32_t HANDLE_TEXT_LEN = HANDLE_TEXT_SIZE - 1;
constexpr std::string_view HEX_PREFIX = "hex:";
// Lets a value that itself begins with "hex:" be given as text: "text:hex:41" is the six
// characters "hex:41", while "hex:41" is the single byte 0x41.
constexpr std::string_view TEXT_PREFIX = "text:";

// The records are this build's in-memory structs.

void put_u32(std::uint8_t* at, std::uint32_t v) {
    // Members are copied with memcpy throughout these helpers, not reached through a cast pointer:
    // that needs no alignment and breaks no aliasing rule. The byte order is the machine's own, as
    // in the structs themselves.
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
// Stores the address itself, not what it points to. The pointee has to live as long as the record,
// which is why the setters allocate it from the builder's arena.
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
    // At most one prefix is removed, and "text:" is looked for first, so whatever follows it is
    // taken literally, even another prefix.
    if (value.starts_with(TEXT_PREFIX))
        value.remove_prefix(TEXT_PREFIX.size());
    else if (value.starts_with(HEX_PREFIX)) {
        value.remove_prefix(HEX_PREFIX.size());
        // An odd count of digits is refused rather than padded. "hex:" with nothing after it
        // passes and gives an empty vector, which is a value and not a failure.
        if (value.size() % 2 != 0) return std::nullopt;
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < value.size(); i += 2) {
            const int hi = hex_digit(value[i]);
            const int lo = hex_digit(value[i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // Two digits make one byte, the high one first: "4f" gives 4 and 15, so (4 << 4) | 15
            // = 0x4f.
            out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
        }
        return out;
    }
    return std::vector<std::uint8_t>(value.begin(), value.end());
}

// Strict reading of an unsigned number: signs, blanks and trailing characters all yield nothing,
// as does a value above `max` or beyond 64 bits. "0x1f" gives 31; "0x" alone leaves an empty text
// and is refused. A leading zero does not mean octal: "010" is ten.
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

// The words are compared exactly, so "TRUE" is not a flag.
std::optional<bool> parse_flag(std::string_view value) {
    if (value == "1" || value == "true" || value == "yes") return true;
    if (value == "0" || value == "false" || value == "no") return false;
    return std::nullopt;
}

// Returns one part more than there are separators: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty part. Callers that want no parts for an empty text must test for it themselves.
// The parts are views into the caller's text and live no longer than it does.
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
    // 0xc0 and 0xc1 could lead only overlong forms of ASCII, so two-byte sequences begin at 0xc2.
    // ASCII bytes give 0 here as well; is_printable deals with them before it asks.
    if (lead >= 0xc2 && lead <= 0xdf) return 2;
    if (lead >= 0xe0 && lead <= 0xef) {
        // After 0xe0 a second byte below 0xa0 would encode something under U+0800, which fits in
        // two bytes; after 0xed one above 0x9f would encode a surrogate.
        if (lead == 0xe0) *low = 0xa0;
        if (lead == 0xed) *high = 0x9f;
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        // The same for four bytes: 0xf0 followed by less than 0x90 is overlong, and 0xf4 followed
        // by more than 0x8f lies beyond U+10FFFF.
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
        // The order of these tests matters: the room left is compared before data[i + 1] is read.
        // It is written as len - i < n because i is below len here, whereas i + n could wrap near
        // the top of 32 bits.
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
    // Widened before doubling, since twice a large 32-bit length would wrap.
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
    // Everything that the request points to is allocated in this arena. build_request takes it
    // from the caller's value_sources, so the finished request is usable only as long as those
    // sources live.
    arena& memory;
    std::string* error;
    std::vector<std::string>* inline_secrets = nullptr;  // of the value being set, when it is inline
    // Every member path given, and each of its dotted prefixes ("args.username" gives "args" too).
    std::unordered_set<std::string> given;

    // Returns false so that a setter can store its message and give up in one statement.
    bool fail(std::string text) {
        *error = std::move(text);
        return false;
    }
    // Names the member, what is wrong with the value and what it accepts. Values of bytes,
    // texts and strings are not repeated: they may be secrets.
    bool refuse(const std::string& name, const member& m, std::string_view value, std::string_view why) {
        // Only kinds whose values are numbers, names or handles are echoed. A new kind that can
        // carry secret content must stay off this list, or its value would end up in an error
        // message.
        const bool is_quoted = m.k == kind::flag || m.k == kind::u32 || m.k == kind::u64 ||
                               m.k == kind::enumeration || m.k == kind::record ||
                               m.k == kind::record_pointer || m.k == kind::inline_array;
        const std::string shown = is_quoted ? "\"" + std::string(value) + "\" " : "the value ";
        return fail("member " + name + ": " + shown + std::string(why) + " (accepted: " + accepted_forms(m) +
                    ")");
    }
};

// A whole number in [0, max], decimal or 0x hex; why not, in words, in `*why`.
std::optional<std::uint64_t> parse_number_in_words(std::string_view value, std::uint64_t max,
                                                   std::string* why) {
    // After a failure the reason is found by elimination. With a maximum of 4294967295,
    // "5000000000" still parses as 64 bits and is "more than"; "99999999999999999999" does not
    // even fit there but consists of digits alone, so it gets the same words; "12x" is no whole
    // number.
    if (const std::optional<std::uint64_t> v = parse_number(value, max)) return v;
    if (value.starts_with("-"))
        *why = "is negative";
    else if (parse_number(value, UINT64_MAX) ||
             (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos))
        *why = "is more than " + std::to_string(max);
    else
        *why = "is not a whole number";
    *why += ": a number from 0 to " + std::to_string(max) + " is needed";
    return std::nullopt;
}

// Declared early because set_value and set_through call each other. `base` is the start of the
// record that holds `m`. `owner_slot` is the place of the pointer to that record, or null when the
// record is embedded or is the request's own; an inline array needs it, as it must move the
// record.
bool set_value(builder& b, const record_type& t, const member& m, std::uint8_t* base,
               std::uint8_t* owner_slot, std::string_view value, const std::string& name);

bool set_bytes(builder& b, const member& m, std::uint8_t* at, std::string_view value,
               const std::string& name) {
    // The buffer starts as zeros and has the member's full size, so a short value is padded at its
    // end: "hex:0102" for a member of 16 bytes gives 01, 02 and 14 zeros. Only a longer one is
    // refused.
    std::vector<std::uint8_t> bytes(m.length, 0);
    const std::optional<std::vector<std::uint8_t>> parsed = parse_bytes(value);
    if (!parsed) return b.refuse(name, m, value, "is no hex: it needs an even number of hex digits");
    if (parsed->size() > m.length)
        return b.refuse(
            name, m, value,
            "is " + std::to_string(parsed->size()) + " bytes, more than " + std::to_string(m.length));
    std::copy(parsed->begin(), parsed->end(), bytes.begin());
    std::memcpy(at, bytes.data(), bytes.size());
    return true;
}

// A handle: its 36-character text form, or exactly its 16 bytes after an explicit "hex:". A
// text of 16 characters is no handle: taken as bytes it would name some other secret.
bool set_handle(builder& b, const member& holder, const member& bytes_member, std::uint8_t* at,
                std::string_view value, const std::string& name) {
    // Decoded into a local buffer first, so a text that is no handle leaves the record as it was.
    // The value is copied to a std::string because the conversion takes a C string, and a
    // string_view need not end in NUL.
    std::uint8_t handle[HANDLE_LEN] = {};
    if (value.size() == HANDLE_TEXT_LEN && conv_ascii_to_handle(std::string(value).c_str(), handle) == 0) {
        std::memcpy(at, handle, HANDLE_LEN);
        return true;
    }
    if (value.starts_with(HEX_PREFIX)) {
        const std::optional<std::vector<std::uint8_t>> parsed = parse_bytes(value);
        // Both lengths are compared with HANDLE_LEN because the memcpy below reads that many bytes
        // from the value and writes that many into the member.
        if (parsed && parsed->size() == bytes_member.length && bytes_member.length == HANDLE_LEN) {
            std::memcpy(at, parsed->data(), HANDLE_LEN);
            return true;
        }
        return b.refuse(name, holder, value, "is no handle: after hex: a handle is 32 hex digits");
    }
    return b.refuse(name, holder, value, "is no handle");
}

bool set_text(builder& b, const member& m, std::uint8_t* at, std::string_view value,
              const std::string& name) {
    // read_member takes the text up to its first NUL, so anything after one would vanish without
    // notice.
    if (value.find('\0') != std::string_view::npos) return b.refuse(name, m, value, "holds a NUL character");
    // One byte is kept for the terminating NUL: a member of 32 bytes takes 31 characters. The test
    // for 0 comes first because length - 1 would wrap to a huge number.
    if (m.length == 0 || value.size() > m.length - 1)
        return b.refuse(name, m, value,
                        "is " + std::to_string(value.size()) + " characters, more than " +
                            std::to_string(m.length > 0 ? m.length - 1 : 0));
    // The whole member is cleared before the copy, which leaves the terminator and nothing of an
    // earlier content behind it.
    std::memset(at, 0, m.length);
    std::memcpy(at, value.data(), value.size());
    return true;
}

// Settable through the record's one settable member (a handle, a blob); `holder` is the
// member that holds the record, named in refusals.
bool set_through(builder& b, const member& holder, std::uint32_t type_ref, std::uint8_t* base,
                 std::uint8_t* owner_slot, std::string_view value, const std::string& name) {
    // Lets `secret=...` stand for `secret.data=...` when the record has one settable member.
    // `only` points into sub->members, so `sub` has to stay alive until the value is set. A null
    // `only` has two causes, none or several settable members, and the none_of test below tells
    // them apart for the message.
    std::optional<record_type> sub = record_type_at(type_ref);
    if (!sub) return b.fail("the schema table has no record type " + std::to_string(type_ref));
    const member* only = sole_settable_member(*sub);
    if (std::none_of(sub->members.begin(), sub->members.end(),
                     [](const member& m) { return is_settable(m.k); }))
        return b.fail("member " + name + " is a " + std::string(sub->name) + ", which holds nothing to set");
    if (only == nullptr)
        return b.fail("member " + name + " is a " + std::string(sub->name) + ": set its members, as " + name +
                      ".MEMBER=value (`veskctl describe` lists them)");
    // Handles take their own route because set_value would treat the member as plain bytes, and
    // then a short text would be padded into a handle. set_handle does not compare the schema with
    // the build, so fits is asked here; on the other route set_value asks it.
    if (is_handle_like(*sub)) {
        if (!fits(*sub, *only))
            return b.fail(name + ": the schema table does not match this build's " + std::string(sub->name));
        return set_handle(b, holder, *only, base + only->offset, value, name);
    }
    // The owner slot goes along unchanged: `base` is still the same record, and its one member may
    // be an inline array that has to move it.
    return set_value(b, *sub, *only, base, owner_slot, value, name);
}

// The pointee of the pointer at `slot`, allocated zero-filled when NULL.
std::uint8_t* pointee(builder& b, std::uint8_t* slot, std::uint32_t type_ref) {
    // Reusing a record that is already there lets several assignments fill it: `args.username=a`
    // allocates the record for args, and `args.password=b` then finds it and adds to it. The
    // result is null only when the schema has no such type.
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
    // The elements lie directly behind the record's fixed part, so their number decides the size
    // of the allocation. Without an owner slot the moved record could not be hooked in again, and
    // without a count no reader would know where the elements end.
    const member* count = count_before(t, m);
    if (owner_slot == nullptr || count == nullptr || m.size == 0)
        return b.fail(name + ": the schema table gives this array no count or no owner");
    // split gives one empty part for an empty text, which would be refused as a bad element. An
    // empty value means an empty list instead.
    const std::vector<std::string_view> items =
        value.empty() ? std::vector<std::string_view>() : split(value, ',');
    // Never smaller than the fixed record. With the array at offset 4, elements of 16 bytes and
    // three items, it is 4 + 48 = 52 bytes.
    const std::size_t len = std::max<std::size_t>(t.size, m.offset + items.size() * m.size);
    auto* grown = static_cast<std::uint8_t*>(b.memory.alloc(len));
    // Members in front of the array keep what earlier assignments gave them. The old copy is not
    // freed here: it remains in the arena, which wipes it at the end. From this point on `base` is
    // stale and only `grown` may be written.
    std::memcpy(grown, base, m.offset);
    put_pointer(owner_slot, grown);
    put_u32(grown + count->offset, static_cast<std::uint32_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // An element gets no owner slot, because it sits inside the grown block and cannot be
        // moved on its own. Its name carries the index, so a bad second item is reported as
        // "NAME[1]".
        if (!set_through(b, m, m.type_ref, grown + m.offset + i * m.size, nullptr, items[i],
                         name + "[" + std::to_string(i) + "]"))
            return false;
    }
    return true;
}

bool set_array_pointer(builder& b, const record_type& t, const member& m, std::uint8_t* at,
                       std::string_view value, const std::string& name) {
    // Only a typed array has a count member to keep in step; for an untyped pointer `count` stays
    // null and no length is stored.
    const member* count = m.k == kind::array_pointer ? count_before(t, m) : nullptr;
    if (m.k == kind::array_pointer && count == nullptr)
        return b.fail(name + ": the schema table gives this array no count");
    const std::optional<std::vector<std::uint8_t>> bytes = parse_bytes(value);
    if (!bytes) return b.refuse(name, m, value, "is no hex: it needs an even number of hex digits");
    // The count member is 32 bits wide, so a longer value could not be described by it.
    if (bytes->size() > UINT32_MAX) return b.refuse(name, m, value, "is more than 4294967295 bytes");
    // An empty value still gets a real block, since the arena rounds 0 up to 1 byte. The pointer
    // is therefore not NULL, and find_missing sees the member as given, with length 0.
    auto* data = static_cast<std::uint8_t*>(b.memory.alloc(bytes->size()));
    std::copy(bytes->begin(), bytes->end(), data);
    put_pointer(at, data);
    // `at` is the member's own address, so at - m.offset is the start of the record, from which
    // the count's offset is measured.
    if (count != nullptr) put_u32(at - m.offset + count->offset, static_cast<std::uint32_t>(bytes->size()));
    return true;
}

bool set_value(builder& b, const record_type& t, const member& m, std::uint8_t* base,
               std::uint8_t* owner_slot, std::string_view value, const std::string& name) {
    // Asked before any address is formed from the table's offsets: a table that disagrees with the
    // compiled struct would otherwise make the writes below land outside the member or the record.
    if (!fits(t, m))
        return b.fail(name + ": the schema table does not match this build's " + std::string(t.name));
    std::uint8_t* at = base + m.offset;
    switch (m.k) {
        case kind::flag: {
            const std::optional<bool> v = parse_flag(value);
            if (!v) return b.refuse(name, m, value, "is not 0, 1, true or false");
            *at = *v ? 1 : 0;
            return true;
        }
        case kind::u32:
        case kind::u64: {
            std::string why;
            // The width of the member sets the limit, so the cast to 32 bits below cannot cut
            // anything off.
            const std::uint64_t max = m.k == kind::u32 ? UINT32_MAX : UINT64_MAX;
            const std::optional<std::uint64_t> v = parse_number_in_words(value, max, &why);
            if (!v) return b.refuse(name, m, value, why);
            if (m.k == kind::u32)
                put_u32(at, static_cast<std::uint32_t>(*v));
            else
                std::memcpy(at, &*v, sizeof *v);
            return true;
        }
        case kind::enumeration: {
            // The headers name no values of the request records' enumerations: numbers, as
            // far as the schema's program accepts them.
            const std::string values = accepted_values(m.rec->u.m.program_ref);
            std::string why;
            const std::optional<std::uint64_t> v = parse_number_in_words(value, UINT32_MAX, &why);
            // The words in `why` speak of a range and are not used: an enumeration need not accept
            // a whole range, so the message lists the accepted values instead. Being a number and
            // being accepted are two separate tests, each with its own message.
            if (!v) return b.refuse(name, m, value, "is not a whole number: one of " + values + " is needed");
            if (!vesk::schema_walk::accepts(vesk::SCHEMA_TABLE, m.rec->u.m.program_ref,
                                            static_cast<std::uint32_t>(*v)))
                return b.refuse(name, m, value,
                                "is not a value the schema accepts: one of " + values + " is needed");
            put_u32(at, static_cast<std::uint32_t>(*v));
            return true;
        }
        case kind::bytes:
            return set_bytes(b, m, at, value, name);
        case kind::text:
            return set_text(b, m, at, value, name);
        case kind::string: {
            if (value.find('\0') != std::string_view::npos)
                return b.refuse(name, m, value, "holds a NUL character");
            // The extra byte becomes the terminator, since the arena hands out zero-filled memory.
            // The string is a copy, so it does not depend on where the value came from.
            auto* s = static_cast<char*>(b.memory.alloc(value.size() + 1));
            std::memcpy(s, value.data(), value.size());
            put_pointer(at, s);
            return true;
        }
        case kind::array_pointer:
        case kind::untyped_pointer:
            return set_array_pointer(b, t, m, at, value, name);
        case kind::record:
            // An embedded record has no pointer leading to it, hence the null owner slot; an
            // inline array inside it is refused by set_inline_array.
            return set_through(b, m, m.type_ref, at, nullptr, value, name);
        case kind::record_pointer: {
            std::uint8_t* p = pointee(b, at, m.type_ref);
            if (p == nullptr)
                return b.fail(name + ": the schema table has no record type " + std::to_string(m.type_ref));
            // Here `at` holds the pointer to `p`, so it is the owner slot: when the pointee
            // contains an inline array, set_inline_array replaces it and updates this very
            // pointer.
            return set_through(b, m, m.type_ref, p, at, value, name);
        }
        case kind::inline_array:
            return set_inline_array(b, t, m, base, owner_slot, value, name);
        // These kinds take no value from the user. A count, for one, is written together with its
        // array, so that the two cannot disagree.
        case kind::count:
        case kind::local:
        case kind::placeholder:
        case kind::union_of:
        case kind::invalid:
            break;
    }
    return b.fail(name + " (" + kind_name(m) + ") cannot be set");
}

// Follows a dotted path one name per call. For `args.username=alice` the first call finds `args`,
// creates its record if it is a pointer that is still NULL, and calls itself with the rest of the
// path and the prefix "args."; the second call has one name left and sets the value. `path` must
// hold at least one name, which split guarantees.
bool assign(builder& b, std::uint32_t type, std::uint8_t* base, std::uint8_t* owner_slot,
            std::span<const std::string_view> path, std::string_view value, const std::string& prefix,
            bool is_holder_secret) {
    std::optional<record_type> t = record_type_at(type);
    if (!t) return b.fail("the schema table has no record type " + std::to_string(type));
    const std::string name = prefix + std::string(path[0]);
    auto found = std::find_if(t->members.begin(), t->members.end(),
                              [&](const member& m) { return m.name == path[0] && is_settable(m.k); });
    // A count or another kind that cannot be set is treated like an unknown name, so the message
    // lists just the members that an assignment can reach, with the nearest spellings as a hint.
    if (found == t->members.end()) {
        std::string known;
        for (const member& m : t->members) {
            if (is_settable(m.k)) known += (known.empty() ? "" : ", ") + std::string(m.name);
        }
        std::vector<std::string> names;
        for (const member& m : t->members) {
            if (is_settable(m.k)) names.emplace_back(m.name);
        }
        return b.fail("no member " + name + " in " + std::string(t->name) + " (members: " +
                      (known.empty() ? "none" : known) + ")" + did_you_mean(nearest_names(path[0], names)));
    }
    const member& m = *found;
    // Secrecy is inherited: the answer for this member is handed down as is_holder_secret, so that
    // a harmless-looking name inside a secret record can still be recognised as secret.
    const bool is_secret = holds_secret(*t, m, is_holder_secret);
    if (path.size() == 1) {
        // Only the name is recorded, never the value. The pointer is null for values that did not
        // come inline from the command line.
        if (b.inline_secrets != nullptr && is_secret) b.inline_secrets->push_back(name);
        return set_value(b, *t, m, base, owner_slot, value, name);
    }
    // set_value makes this test for the last name of a path; on the way down it has to be made
    // here, before the offset is used.
    if (!fits(*t, m))
        return b.fail(name + ": the schema table does not match this build's " + std::string(t->name));
    if (m.k == kind::record)
        return assign(b, m.type_ref, base + m.offset, nullptr, path.subspan(1), value, name + ".", is_secret);
    if (m.k == kind::record_pointer) {
        // The slot is passed on beside the pointee for the same reason as in set_value: an inline
        // array further down may have to move the record that the slot points to.
        std::uint8_t* slot = base + m.offset;
        std::uint8_t* p = pointee(b, slot, m.type_ref);
        if (p == nullptr)
            return b.fail(name + ": the schema table has no record type " + std::to_string(m.type_ref));
        return assign(b, m.type_ref, p, slot, path.subspan(1), value, name + ".", is_secret);
    }
    return b.fail(name + " is a " + kind_name(m) + " and has no members");
}

// Whether the record of `type` is set by one value rather than member by member.
bool takes_one_value(std::uint32_t type) {
    // A type that the schema lacks counts as "no"; find_missing reports it when it descends into
    // it.
    const std::optional<record_type> t = record_type_at(type);
    return t && sole_settable_member(*t) != nullptr;
}

// The members below `base` that may not be NULL and were not given, as they are set: a member
// of a record that takes one value is named by the record (`secret`, not `secret.data`).
bool find_missing(builder& b, std::uint32_t type, const std::uint8_t* base, const std::string& record_name,
                  bool is_one_value, std::vector<member>* missing, std::vector<std::string>* names) {
    // Runs after every assignment is in place and looks at the result. A gap is not a failure: it
    // goes into `missing` and, under the same index, its path into `names`, and the walk goes on
    // so that the user sees all gaps at once. False means that the schema and the build do not
    // match.
    const std::optional<record_type> t = record_type_at(type);
    if (!t) return b.fail("the schema table has no record type " + std::to_string(type));
    const member* sole = is_one_value ? sole_settable_member(*t) : nullptr;
    for (const member& m : t->members) {
        if (!is_settable(m.k)) continue;
        if (!fits(*t, m))
            return b.fail(std::string(t->name) + "." + std::string(m.name) +
                          ": the schema table does not match this build");
        // The names must come out as the user would write them, because they are looked up in
        // b.given. At the top level it is "type", in a record "args.username", and the one member
        // of a record `secret` is just "secret". The last form also matches when `secret.data` was
        // given, since b.given holds the prefixes too.
        const std::string name =
            &m == sole ? record_name : (record_name.empty() ? "" : record_name + ".") + std::string(m.name);
        const std::uint8_t* at = base + m.offset;
        const bool is_unset_pointer = vesk::schema_walk::is_pointer(m.k) && get_pointer(at) == nullptr;
        // A NULL here ends the walk for this branch: the pointer itself is reported, not the
        // members it would lead to.
        if (is_unset_pointer && !m.is_nullable) {
            missing->push_back(m);
            names->push_back(name);
            continue;
        }
        // Numbers, enumerations and inline bytes (a handle's) read as zero when not given,
        // which the daemon cannot tell from a value: they have no default.
        const bool has_no_default = m.k == kind::flag || m.k == kind::u32 || m.k == kind::u64 ||
                                    m.k == kind::enumeration || m.k == kind::bytes;
        // The decision rests on the name and not on the content, so an explicit `=0` counts as
        // given.
        if (has_no_default && !b.given.contains(name)) {
            missing->push_back(m);
            names->push_back(name);
            continue;
        }
        const std::optional<record_type> sub =
            m.k == kind::record ? record_type_at(m.type_ref) : std::nullopt;
        if (sub && is_handle_like(*sub) && !b.given.contains(name)) {
            missing->push_back(m);  // named and described as the handle it holds
            names->push_back(name);
            continue;
        }
        if (m.k == kind::record &&
            !find_missing(b, m.type_ref, at, name, takes_one_value(m.type_ref), missing, names))
            return false;
        // An optional record left NULL is skipped as a whole. Once any member below it has been
        // given the record exists, and then its other members without a default are required as
        // well.
        if (m.k == kind::record_pointer && !is_unset_pointer &&
            !find_missing(b, m.type_ref, get_pointer(at), name, takes_one_value(m.type_ref), missing, names))
            return false;
    }
    return true;
}

// True when every member given is given once: the same path twice, or a record and one of its
// members (`secret` and `secret.data`), set the same bytes. Fills `b.given` with every path and
// each of its dotted prefixes. Linear in the length of the paths.
bool is_given_once(builder& b, const std::vector<std::string>& paths) {
    // The set has fewer entries than the list exactly when some path occurs twice; only then is
    // the second pass made, to find which one to name.
    std::unordered_set<std::string> whole(paths.begin(), paths.end());
    if (whole.size() != paths.size()) {
        std::unordered_set<std::string> seen;
        for (const std::string& p : paths) {
            if (!seen.insert(p).second)
                return b.fail("member " + p + " is given twice: give each member once");
        }
    }
    for (const std::string& p : paths) {
        b.given.insert(p);
        // For "a.b.c" the prefixes are "a" and "a.b". They are compared with `whole`, which is
        // complete before this loop, so `secret` and `secret.data` collide in whichever order they
        // were given.
        for (std::size_t dot = p.find('.'); dot != std::string::npos; dot = p.find('.', dot + 1)) {
            const std::string prefix = p.substr(0, dot);
            b.given.insert(prefix);
            if (whole.contains(prefix))
                return b.fail(std::string("member ")
                                  .append(prefix)
                                  .append(" is given twice, as ")
                                  .append(prefix)
                                  .append(" and as ")
                                  .append(p)
                                  .append(": give each member once"));
        }
    }
    return true;
}

// ---- JSON input ------------------------------------------------------------

// A bytes value as bytes_json prints it: "hex" and/or "text", and "len".
bool is_bytes_object(const nlohmann::json& j) {
    // An object with "len" alone is not enough, as it has no content, and any other key makes it
    // an ordinary record. This is why a value printed with its secrets masked, which has only
    // "len", is not mistaken for bytes.
    if (!j.is_object() || (!j.contains("hex") && !j.contains("text"))) return false;
    for (const auto& [key, value] : j.items()) {
        if (key != "hex" && key != "text" && key != "len") return false;
    }
    return true;
}

// Members of `j` as assignments, nested objects joined with dots. The parser bounded the nesting.
bool flatten(const nlohmann::json& j, const std::string& path, bool is_on_command_line,
             std::vector<assignment>* out, std::string* error) {
    // Each assignment remembers whether the JSON stood on the command line itself, which later
    // decides whether a secret in it draws a warning.
    auto add = [&](std::string text) { out->push_back({std::move(text), is_on_command_line}); };
    for (const auto& [key, value] : j.items()) {
        std::string name = path;
        if (!name.empty()) name += '.';
        name += key;
        if (value.is_null()) continue;  // NULL: as if not given
        if (is_bytes_object(value)) {
            // get_ptr gives null for a value of another type instead of throwing. Together with
            // contains() that separates a key that is absent from one that is no string.
            const auto* hex = value.contains("hex") ? value["hex"].get_ptr<const std::string*>() : nullptr;
            const auto* text = value.contains("text") ? value["text"].get_ptr<const std::string*>() : nullptr;
            if ((value.contains("hex") && hex == nullptr) || (value.contains("text") && text == nullptr)) {
                *error = "member " + name + ": \"hex\" and \"text\" must be strings";
                return false;
            }
            // bytes_json prints both forms of a printable value, so a reply fed back has both. If
            // someone edited only one of them there is no telling which is meant, and it is
            // refused.
            if (hex != nullptr && text != nullptr &&
                *hex != to_hex(reinterpret_cast<const std::uint8_t*>(text->data()),
                               static_cast<std::uint32_t>(text->size()))) {
                *error = "member " + name + ": \"hex\" and \"text\" differ: give one of them";
                return false;
            }
            std::string assignment = name;
            assignment += '=';
            // With both present they are equal, and hex is used. Text gets its prefix so that
            // content beginning with "hex:" is not decoded, and so that a leading "@" is no longer
            // the first character of the value.
            if (hex != nullptr) {
                assignment += HEX_PREFIX;
                assignment += *hex;
            } else if (text != nullptr) {
                assignment += TEXT_PREFIX;
                assignment += *text;
            }
            add(std::move(assignment));
        } else if (value.is_object()) {
            if (!flatten(value, name, is_on_command_line, out, error)) return false;
        } else if (value.is_array()) {
            std::string items;
            for (const nlohmann::json& item : value) {
                // The items are joined with commas because set_inline_array splits there. An empty
                // list gives "name=", which becomes an array of no elements.
                if (!item.is_string()) {
                    *error =
                        "member " + name + ": a list holds handles in their 36-character form, as strings";
                    return false;
                }
                items += (items.empty() ? "" : ",") + item.get<std::string>();
            }
            add(name.append("=").append(items));
        } else if (value.is_string()) {
            // "@" has no meaning in JSON: the text is the value, as "@@" makes it on the command line.
            const std::string& text = value.get_ref<const std::string&>();
            // Doubling the first "@" keeps the text from being read as a file name: "@home" is
            // passed on as "=@@home".
            add(name.append(text.starts_with('@') ? "=@" : "=").append(text));
        } else if (value.is_boolean()) {
            add(name + "=" + (value.get<bool>() ? "true" : "false"));
        } else {
            add(name + "=" + value.dump());  // numbers, checked as on the command line
        }
    }
    return true;
}

// Deeper than any record of the schema, shallow enough for every walk over the document.
constexpr std::size_t MAX_JSON_DEPTH = 32;

// What the parser found wrong, where.
struct json_refusal {
    std::string why;
};

// "at byte 12 (line 2, column 3)" for the 1-based byte `at` of `text`.
std::string json_position(std::string_view text, std::size_t at) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i + 1 < at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "at byte " + std::to_string(at) + " (line " + std::to_string(line) + ", column " +
           std::to_string(column) + ")";
}

// `text` parsed with every object's members checked for duplicates (one hash set per open object)
// and the nesting bounded: both as the parser goes, so that neither costs more than linear time nor
// a deep document any stack. The message, without the input's name, in `*error`.
std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error) {
    struct open_object {
        std::unordered_set<std::string> keys;
        std::string key;  // the member being read
    };
    // The objects open at this moment, the outermost first. The `key` fields read in order are the
    // path to the member being parsed. Arrays add no entry, so an object in a list is named by the
    // member that holds the list.
    std::vector<open_object> objects;
    auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) -> bool {
        using event_t = nlohmann::json::parse_event_t;
        // The outermost value has depth 0, so 32 nested levels pass and the 33rd is refused, as
        // soon as it opens and before anything in it is read.
        if ((event == event_t::object_start || event == event_t::array_start) &&
            static_cast<std::size_t>(depth) >= MAX_JSON_DEPTH)
            throw json_refusal{"is nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                               " levels, which no request is"};
        if (event == event_t::object_start) objects.emplace_back();
        if (event == event_t::object_end && !objects.empty()) objects.pop_back();
        if (event == event_t::key && !objects.empty()) {
            open_object& o = objects.back();
            o.key = parsed.get<std::string>();
            // A plain parse would keep only one value of a repeated key, and is_given_once could
            // no longer see that there had been two. The test therefore has to happen here, while
            // the keys are arriving.
            if (!o.keys.insert(o.key).second) {
                std::string name;
                for (const open_object& each : objects) name += (name.empty() ? "" : ".") + each.key;
                throw json_refusal{"gives member " + name + " twice: give each member once"};
            }
        }
        // True tells the parser to keep the value; false would silently drop it from the document.
        return true;
    };
    // json_refusal is thrown through the parser to stop it at once. For its own errors the parser
    // reports the byte it was at, and the end of input counts as one more byte: for the five bytes
    // of {"a": that is byte 6, which is past the text and so means an unfinished document.
    try {
        return nlohmann::json::parse(text.begin(), text.end(), check);
    } catch (const json_refusal& r) {
        *error = r.why;
    } catch (const nlohmann::json::parse_error& e) {
        *error = e.byte > text.size() ? "is not JSON: it ends before the value is complete"
                                      : "is not JSON " + json_position(text, e.byte);
    }
    return std::nullopt;
}

// ---- Reading ----------------------------------------------------------------

struct reader {
    // Owned by the caller. The lines and the JSON value are produced side by side in one walk, so
    // a member that is masked or skipped is so in both.
    std::vector<std::string>& lines;
    bool show_secrets = true;  // false: bytes and texts only by their lengths
};

// A secret's place in the output when only its length is shown.
void masked(reader& r, std::uint64_t len, const std::string& name, nlohmann::json& out) {
    // The length is still shown. Returning nothing lets read_member write `return masked(...)` and
    // leave its case in one step.
    out = {{"len", len}};
    r.lines.push_back(name + ": (" + std::to_string(len) + " bytes)");
}

nlohmann::json bytes_json(const std::uint8_t* data, std::uint32_t len) {
    // "text" is added only for printable content, while "hex" is there in any case.
    // is_bytes_object accepts exactly these keys, so a printed value can be given back through
    // --json-input.
    nlohmann::json j = {{"len", len}, {"hex", to_hex(data, len)}};
    if (is_printable(data, len)) j["text"] = std::string(reinterpret_cast<const char*>(data), len);
    return j;
}

// One JSON value as text; bytes that are not UTF-8 (a group name, say)
// become U+FFFD rather than an exception.
std::string json_text(const nlohmann::json& j) {
    // An indent of -1 keeps the value on one line, and the `false` leaves characters beyond ASCII
    // as they are instead of escaping them.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bytes_text(const std::uint8_t* data, std::uint32_t len) {
    // The result has the form that parse_bytes reads, so it can be pasted into an assignment.
    // Using data() as a C string works because HEX_PREFIX views a whole literal, which ends in
    // NUL.
    if (!is_printable(data, len)) return HEX_PREFIX.data() + to_hex(data, len);
    const std::string text(reinterpret_cast<const char*>(data), len);
    // Multi-line text (a log dump) reads best as itself, below its name.
    if (text.find('\n') != std::string::npos) return std::to_string(len) + " bytes of text:\n" + text;
    // Written as a JSON string, so the value is quoted and a tab or a quotation mark in it shows
    // up escaped.
    return json_text(text);
}

// Declared early because read_record reaches itself again through read_member and read_nested,
// once per level of nested records.
void read_record(reader& r, std::uint32_t type, const std::uint8_t* base, const std::string& prefix,
                 bool is_holder_secret, nlohmann::json& out);

// A record as a value: a handle as its text, a record of one settable member
// as that member, others member by member.
void read_nested(reader& r, std::uint32_t type_ref, const std::uint8_t* base, const std::string& name,
                 bool is_secret, nlohmann::json& out) {
    std::optional<record_type> sub = record_type_at(type_ref);
    if (!sub) {
        out = nullptr;
        r.lines.push_back(name + ": (no record type " + std::to_string(type_ref) + " in the schema table)");
        return;
    }
    if (is_handle_like(*sub)) {
        // Handles are printed whatever show_secrets says; they name a record rather than hold its
        // content.
        out = handle_text(base + sole_settable_member(*sub)->offset);
        r.lines.push_back(name + ": " + out.get<std::string>());
        return;
    }
    if (sole_settable_member(*sub) != nullptr) {
        // Marks where the lines of this record begin, so that the renaming below leaves the lines
        // of earlier members alone.
        const std::size_t first = r.lines.size();
        nlohmann::json inner = nlohmann::json::object();
        read_record(r, type_ref, base, name + ".", is_secret, inner);
        // Empty when read_record skipped the one member because the schema does not fit the build.
        if (inner.empty()) {
            out = nullptr;
            return;
        }
        // The one member stands for the record: drop its name from the lines.
        out = inner.begin().value();
        // For a record `secret` with the member `data`, the line "secret.data: hex:00ff" starts
        // with "secret.data" and becomes "secret: hex:00ff", the same name under which `send`
        // accepts the value.
        const std::string dotted = name + "." + inner.begin().key();
        for (std::size_t i = first; i < r.lines.size(); ++i) {
            if (r.lines[i].starts_with(dotted)) r.lines[i] = name + r.lines[i].substr(dotted.size());
        }
        return;
    }
    out = nlohmann::json::object();
    read_record(r, type_ref, base, name + ".", is_secret, out);
}

// `base` is the record's start, not the member's. `count` is the latest count member that
// read_record met, and only the two array kinds use it.
void read_member(reader& r, const member& m, const std::uint8_t* base, std::uint32_t count,
                 const std::string& name, bool is_secret, nlohmann::json& out) {
    const std::uint8_t* at = base + m.offset;
    const bool is_masked = is_secret && !r.show_secrets;
    switch (m.k) {
        case kind::flag:
            // Any byte other than 0 reads as true, although set_value writes only 0 and 1.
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
            if (is_masked) return masked(r, m.length, name, out);
            out = bytes_json(at, m.length);
            r.lines.push_back(name + ": " + bytes_text(at, m.length));
            return;
        case kind::text: {
            // The search for the NUL is limited to the member, so a text that fills it completely
            // is not read beyond its end.
            const std::string text(reinterpret_cast<const char*>(at),
                                   strnlen(reinterpret_cast<const char*>(at), m.length));
            if (is_masked) return masked(r, text.size(), name, out);
            out = text;
            r.lines.push_back(name + ": " + json_text(out));
            return;
        }
        case kind::string: {
            const std::uint8_t* p = get_pointer(at);
            if (p != nullptr && is_masked)
                return masked(r, std::strlen(reinterpret_cast<const char*>(p)), name, out);
            // A NULL string becomes JSON null and an empty one stays "", so the two can be told
            // apart in the output.
            out = p != nullptr ? nlohmann::json(reinterpret_cast<const char*>(p)) : nlohmann::json(nullptr);
            r.lines.push_back(name + ": " + json_text(out));
            return;
        }
        case kind::array_pointer: {
            const std::uint8_t* p = get_pointer(at);
            // The length shown is the count that belongs to the array; the bytes themselves are
            // not touched.
            if (p != nullptr && is_masked) return masked(r, count, name, out);
            out = p != nullptr ? bytes_json(p, count) : nlohmann::json(nullptr);
            r.lines.push_back(name + ": " + (p != nullptr ? bytes_text(p, count) : "null"));
            return;
        }
        case kind::untyped_pointer:
            out = get_pointer(at) != nullptr ? nlohmann::json("(pointer)") : nlohmann::json(nullptr);
            r.lines.push_back(name + ": " + out.get<std::string>());
            return;
        case kind::record:
            read_nested(r, m.type_ref, at, name, is_secret, out);
            return;
        case kind::record_pointer: {
            const std::uint8_t* p = get_pointer(at);
            if (p == nullptr) {
                out = nullptr;
                r.lines.push_back(name + ": null");
                return;
            }
            read_nested(r, m.type_ref, p, name, is_secret, out);
            return;
        }
        case kind::inline_array: {
            out = nlohmann::json::array();
            // The elements write their lines into a list of their own that is then dropped, since
            // the array gets a single joined line built from the JSON items. The inner reader
            // takes over show_secrets, so masking holds for the elements too.
            std::vector<std::string> sub_lines;
            reader sub{sub_lines, r.show_secrets};
            for (std::uint32_t i = 0; i < count; ++i) {
                nlohmann::json item;
                read_nested(sub, m.type_ref, at + static_cast<std::size_t>(i) * m.size, name, is_secret,
                            item);
                out.push_back(item);
            }
            std::string joined;
            for (const nlohmann::json& item : out) {
                // Handles are strings and are joined bare, without the quotes that JSON would put
                // around them; other items appear as JSON.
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
                 bool is_holder_secret, nlohmann::json& out) {
    std::optional<record_type> t = record_type_at(type);
    if (!t) return;
    // Carries each count on to the array that follows it, which works because the count stands in
    // front of its array in the member list. It starts at 0, so an array without a count reads as
    // empty.
    std::uint32_t count = 0;
    for (const member& m : t->members) {
        if (m.k == kind::count) count = get_u32(base + m.offset);
        // Skipped members leave no key in `out`, not even a null one; read_nested relies on that
        // when it tests for an empty object. A count falls out here too, after its value has been
        // taken above.
        if (!is_settable(m.k) || !fits(*t, m)) continue;
        read_member(r, m, base, count, prefix + std::string(m.name), holds_secret(*t, m, is_holder_secret),
                    out[std::string(m.name)]);
    }
}

// The alternative of a request's or reply's union, with the record of its
// operation.
std::optional<std::pair<const message_type*, const std::uint8_t*>> message_body(const envelope* e,
                                                                                const void* message) {
    if (e == nullptr) return std::nullopt;
    const auto* base = static_cast<const std::uint8_t*>(message);
    // The tag decides how the union behind it is to be read. A tag that no message type carries
    // gives nothing, so the data is not interpreted by guesswork.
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
    // With no body the result is no lines and an empty object, not null, so callers need no
    // special case for an unknown message.
    std::vector<std::string> lines;
    nlohmann::json out = nlohmann::json::object();
    if (!body) return {lines, out};
    reader r{lines, show_secrets};
    read_record(r, is_reply ? body->first->reply_type : body->first->request_type, body->second, "", false,
                out);
    return {lines, out};
}

}  // namespace

arena::~arena() {
    // Requests carry secrets: wipe before the memory goes back to the heap.
    for (const block& b : blocks_) {
        // A plain memset in front of free may be removed by the compiler as a dead store;
        // explicit_bzero is not.
        explicit_bzero(b.data, b.len);
        std::free(b.data);
    }
}

// Never returns null: running out of memory ends the process. Callers rely on the block being
// zero-filled, for NULL pointers in new records, for the terminator of strings and for padding.
// The arena keeps ownership, so nobody may free the result.
void* arena::alloc(std::size_t len) {
    // calloc(0) may return null, which would look like a lack of memory, so at least one byte is
    // asked for.
    const std::size_t n = std::max<std::size_t>(len, 1);
    void* p = std::calloc(1, n);
    if (p == nullptr) {
        warn("veskctl: out of memory\n");
        std::abort();
    }
    blocks_.push_back({p, n});
    return p;
}

bool build_request(const message_type& type, const std::vector<assignment>& assignments,
                   value_sources& sources, msg_request* request, std::string* error) {
    // `request` must arrive zero-filled, since it is not cleared here: pointee and find_missing
    // take any pointer in it that is not NULL for a real record. After a failure the request is
    // only partly filled and must not be sent.
    builder b{sources.memory, error, nullptr, {}};
    const envelope* e = request_envelope();
    if (e == nullptr) return b.fail("the schema table does not describe this build's msg_request");
    auto* base = reinterpret_cast<std::uint8_t*>(request);
    put_u32(base + e->tag.offset, type.tag);
    std::uint8_t* body = base + e->data.offset;
    std::vector<std::string> given;
    std::vector<std::string> inline_secrets;
    for (const assignment& a : assignments) {
        // The names are checked in a pass of their own before any value is read, because reading a
        // value can consume standard input. Only the first "=" separates: "note=a=b" sets `note`
        // to "a=b".
        const std::size_t eq = a.text.find('=');
        if (eq == std::string::npos || eq == 0)
            return b.fail("expected member=value, got \"" + a.text + "\"");
        given.push_back(a.text.substr(0, eq));
    }
    if (!is_given_once(b, given)) return false;
    for (const assignment& a : assignments) {
        const std::size_t eq = a.text.find('=');
        const std::vector<std::string_view> path = split(std::string_view(a.text).substr(0, eq), '.');
        // Catches ".a", "a." and "a..b", which split turns into empty parts.
        if (std::any_of(path.begin(), path.end(), [](std::string_view p) { return p.empty(); }))
            return b.fail("empty member name in \"" + a.text.substr(0, eq) + "\"");
        const std::string_view given_value = std::string_view(a.text).substr(eq + 1);
        std::string_view value;
        // The value may be a view into the assignment or into `sources`; the setters copy it into
        // the arena, so it is needed only until assign returns.
        if (!read_value(sources, a.text.substr(0, eq), given_value, &value, error)) return false;
        // Set anew for each assignment, so that a value from a file or from a document that was
        // not on the command line is not reported after an inline one.
        b.inline_secrets = a.is_on_command_line && is_inline_value(given_value) ? &inline_secrets : nullptr;
        if (!assign(b, type.request_type, body, nullptr, path, value, "", false)) return false;
    }
    // Comes before the search for missing members, so the warning appears even when the request
    // turns out incomplete: by then the secret has already been on the command line.
    warn_inline_secrets(inline_secrets);
    request->fn_free = nullptr;   // the arena owns what the request points to
    std::vector<member> missing;  // copies: the record types they come from are gone by then
    std::vector<std::string> names;
    // Can only run now, since whether an optional record needs its members depends on whether some
    // assignment created it.
    if (!find_missing(b, type.request_type, body, "", false, &missing, &names)) return false;
    if (missing.empty()) return true;
    std::string text;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        // Pointers and plain values are missing for different reasons, and the message says which.
        // The texts of all gaps are joined with "; " into one error.
        const char* why = vesk::schema_walk::is_pointer(missing[i].k)
                              ? "it may not be NULL"
                              : "the daemon reads it and it has no default";
        text += (text.empty() ? "" : "; ") + std::string("member ") + names[i] + " must be given, " + why +
                " (accepted: " + accepted_forms(missing[i]) + ")";
    }
    return b.fail(text);
}

bool json_assignments(std::string_view json, const std::string& input_name, bool is_on_command_line,
                      std::vector<assignment>* assignments, std::string* error) {
    // Turns the document into the same assignments that the command line gives, appended behind
    // those already in the list, so build_request treats both alike and notices a member given in
    // both. Each error is prefixed with the input's name, which the inner functions do not know.
    std::optional<nlohmann::json> doc = parse_json(json, error);
    if (!doc) {
        *error = input_name + " " + *error;
        return false;
    }
    if (!doc->is_object()) {
        *error = input_name + " is no JSON object: it holds the members, as {\"member\": value, ...}";
        return false;
    }
    // A whole printed reply, of this type or another (a read secret stored again, say): its
    // members are under "reply", and are checked against this type's request like any others.
    if (doc->contains("reply") && (*doc)["reply"].is_object()) doc = nlohmann::json((*doc)["reply"]);
    // May have appended some assignments before it fails, so the list is not to be used after a
    // false result.
    const bool is_flat = flatten(*doc, "", is_on_command_line, assignments, error);
    if (!is_flat) *error = input_name + ": " + *error;
    return is_flat;
}

// Reading follows the pointers inside the reply, so this has to happen before the reply is freed;
// the lines returned are copies and do not depend on it.
std::vector<std::string> reply_lines(const msg_reply& reply, bool show_secrets) {
    return read_body(reply_body(reply), true, show_secrets).first;
}

nlohmann::json reply_json(const msg_reply& reply, bool show_secrets) {
    return read_body(reply_body(reply), true, show_secrets).second;
}

// The same walk as for replies, with the request's envelope and, through the `false`, the request
// record of the message type.
std::vector<std::string> request_lines(const msg_request& request, bool show_secrets) {
    return read_body(message_body(request_envelope(), &request), false, show_secrets).first;
}

nlohmann::json request_json(const msg_request& request, bool show_secrets) {
    return read_body(message_body(request_envelope(), &request), false, show_secrets).second;
}

}  // namespace veskctl
