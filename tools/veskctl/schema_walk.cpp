// Schema-table walker, describing half: the table's records classified into
// member kinds, the message types read from the envelopes' unions and their
// programs, and `describe`. The envelope (tag, union) is found by its flags;
// shapes are found by structure: a record of one 16-byte array is a handle,
// a record with one settable member (a blob, a handle list) takes its value
// directly.
#include "veskctl.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>

#include "internal.h"
#include "schema_model.h"

namespace veskctl {
namespace model {
namespace {

// A pointer whose target record carries this member name points at an array of elements; with any
// other name the target is the first member of a record type.
constexpr std::string_view ARRAY_ELEMENT_NAME = "__array";

// A null name becomes an empty view, because building a string_view from a null pointer is
// undefined and names are compared without further checks.
std::string_view text_of(const char* s) {
    return s != nullptr ? std::string_view(s) : std::string_view();
}

bool is_program(const schema_record& r) {
    return (r.flags & SCHEMA_FLAG_PROGRAM) != 0;
}

// The program test comes first because a program record fills the union's other arm, and its bytes
// would be misread as a member size. The flag alone is not enough: a terminator must also have
// size 0.
bool is_terminator(const schema_record& r) {
    return !is_program(r) && (r.flags & SCHEMA_FLAG_LAST) != 0 && r.u.m.member_size == 0;
}

// type_ref 0 means that nothing is known of the target. Otherwise the target must be a member
// record: a number outside the table, or one that names a program, makes the pointer invalid
// rather than untyped.
kind pointer_kind(const schema_record& r) {
    if (r.u.m.type_ref == 0) return kind::untyped_pointer;
    const schema_record* target = record_at(r.u.m.type_ref);
    if (target == nullptr || is_program(*target)) return kind::invalid;
    if (text_of(target->member_name) != ARRAY_ELEMENT_NAME) return kind::record_pointer;
    // Only byte arrays are described; an element of another size would need
    // its own element syntax.
    return target->u.m.member_size == 1 ? kind::byte_pointer : kind::invalid;
}

// The order of the tests matters. A reference to a type or program outranks the size, and a count
// outranks it too: size 1 with count 16 is bytes[16], not a flag. A size other than 1, 4 or 8
// without a count, such as 16, falls through to bytes.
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
    // length is the larger of size and count, so it holds the byte length in both encodings: size
    // 1 with count 33 gives 33, and size 16 with count 0 gives 16.
    member m{&r,
             kind::invalid,
             (r.flags & SCHEMA_FLAG_NULLABLE) != 0,
             r.u.m.member_offset,
             r.u.m.member_size,
             std::max(r.u.m.member_size, r.u.m.count),
             r.u.m.type_ref,
             text_of(r.member_name)};
    // A record may carry several flags, and the first match below decides its kind. Local and
    // placeholder members are therefore kept from the command line whatever else they are, and a
    // string flag wins before pointer_kind looks at the target.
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

}  // namespace

const schema_record* record_at(std::uint32_t number) {
    // Numbers start at 1, so an absent reference of 0 gives NULL here; without that test, number -
    // 1 would wrap around to the largest 32-bit value.
    if (number == 0 || number > vesk::SCHEMA_RECORD_COUNT) return nullptr;
    return &vesk::schema_table[number - 1];
}

// A type is a run of consecutive records sharing one type name. Reaching the table's end, a
// program or another name before the terminator rejects the whole type, so a caller never gets a
// partial member list. The table's bound also ends the loop.
std::optional<record_type> record_type_at(std::uint32_t number) {
    const schema_record* first = record_at(number);
    if (first == nullptr || is_program(*first)) return std::nullopt;
    record_type t{text_of(first->type_name), 0, {}};
    for (std::uint32_t n = number;; ++n) {
        const schema_record* r = record_at(n);
        if (r == nullptr || is_program(*r) || text_of(r->type_name) != t.name) return std::nullopt;
        if (is_terminator(*r)) {
            // The terminator's offset field holds the size of the whole record, which fits,
            // is_handle_like and load_envelope rely on.
            t.size = r->u.m.member_offset;
            return t;
        }
        t.members.push_back(classify(*r));
    }
}

bool is_pointer_kind(kind k) {
    return k == kind::string || k == kind::record_pointer || k == kind::byte_pointer ||
           k == kind::untyped_pointer;
}

bool is_settable(kind k) {
    return k != kind::count && k != kind::local && k != kind::placeholder && k != kind::union_of &&
           k != kind::invalid;
}

// The result points into t.members, so `t` must outlive it and its vector must not change. Both no
// settable member and a second one give NULL; counts and locals do not spoil the match.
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
    // The size test rules out a record that holds more than the array: 16 bytes beside a 4-byte
    // count also have one settable member, but the record is larger than 16.
    return m != nullptr && m->k == kind::bytes && m->length == HANDLE_LEN && t.size == HANDLE_LEN;
}

const member* count_before(const record_type& t, const member& m) {
    const member* previous = nullptr;
    for (const member& candidate : t.members) {
        // Members are compared by address, so `m` must be an element of t.members itself. A copy
        // would never match, and the loop would end with the record's last member as the previous
        // one.
        if (&candidate == &m) break;
        previous = &candidate;
    }
    return previous != nullptr && previous->k == kind::count ? previous : nullptr;
}

bool fits(const record_type& t, const member& m) {
    // The sum is taken in 64 bits so that a large offset cannot wrap around and pass. A text[33]
    // at offset 8 ends at 41 and does not fit a 40-byte record. An inline array adds nothing, so
    // it may begin exactly at the record's end.
    const std::uint64_t extent =
        static_cast<std::uint64_t>(m.offset) + (m.k == kind::inline_array ? 0 : std::max(m.size, m.length));
    if (extent > t.size) return false;
    return !is_pointer_kind(m.k) || m.size == sizeof(void*);
}

std::string kind_name(const member& m) {
    // The question mark is added to pointer kinds only; the other kinds ignore it.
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
            // A type_ref outside the table is shown as a question mark, so a damaged record can
            // still be printed.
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

// The constants compared against the value under test, in program order:
// for a union, the tag of each alternative.
std::vector<std::uint32_t> case_labels(std::uint32_t program_ref) {
    // A program may span several records, so their bytes are joined before decoding; an opcode at
    // the end of one record can then find its operand at the start of the next. Gathering stops at
    // the flagged last record or at the first one that is no program. A program_ref of 0 yields no
    // labels.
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
            // The operand is stepped over, so a constant whose value equals an opcode is not taken
            // for one.
            last_constant = code[++i];
        } else if (code[i] == SCHEMA_OP_EQ && last_constant) {
            // Each equality test records the constant loaded most recently: constant 1, equal,
            // constant 2, equal gives the labels 1 and 2. An equality before any constant is
            // ignored.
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
        // Labels and union members are paired by position: with type_ref 40 and labels 1, 2, 3,
        // record 41 is the alternative for tag 2. The program must therefore test the tags in the
        // order in which the members stand. One bad record discards the whole list.
        const schema_record* r = record_at(u.type_ref + static_cast<std::uint32_t>(i));
        if (r == nullptr || is_program(*r)) return {};
        alts.push_back({text_of(r->member_name), labels[i], r->u.m.type_ref, r->u.m.member_size});
    }
    return alts;
}

// This looks at the raw flags because classify gives a tag no kind of its own.
const member* find_flagged(const record_type& t, std::uint32_t flag) {
    for (const member& m : t.members) {
        if ((m.rec->flags & flag) != 0) return &m;
    }
    return nullptr;
}

std::optional<envelope> load_envelope(const schema_type_ref& ref, std::uint32_t expected_size) {
    std::optional<record_type> t = record_type_at(ref.type);
    // The table's size must equal the compiled struct's, otherwise offsets taken from the table
    // would not match the envelope in memory.
    if (!t || t->size != expected_size) return std::nullopt;
    const member* tag = find_flagged(*t, SCHEMA_FLAG_TAG);
    const member* data = find_flagged(*t, SCHEMA_FLAG_UNION);
    if (tag == nullptr || data == nullptr || tag->size != sizeof(std::uint32_t) ||
        data->offset + data->size > t->size)
        return std::nullopt;
    // The tag and union are copied out, since both pointers refer to the local record's vector,
    // which dies on return.
    return envelope{*t, *tag, *data};
}

}  // namespace

const envelope* request_envelope() {
    // Loaded once, on the first call; the pointer stays valid for the rest of the run, and a
    // failed load is remembered as well.
    static const std::optional<envelope> e = load_envelope(vesk::msg_request_schema, sizeof(msg_request));
    return e ? &*e : nullptr;
}

const envelope* reply_envelope() {
    static const std::optional<envelope> e = load_envelope(vesk::msg_reply_schema, sizeof(msg_reply));
    return e ? &*e : nullptr;
}

}  // namespace model

namespace {

using namespace model;

std::vector<message_type> load_message_types() {
    const envelope* req = request_envelope();
    const envelope* rep = reply_envelope();
    if (req == nullptr || rep == nullptr) return {};
    std::vector<message_type> types;
    const std::vector<alternative> reply_alts = union_alternatives(rep->data);
    for (const alternative& a : union_alternatives(req->data)) {
        auto same = std::find_if(reply_alts.begin(), reply_alts.end(),
                                 [&](const alternative& r) { return r.name == a.name && r.tag == a.tag; });
        // Each request alternative needs a reply with the same name and tag, and both must fit in
        // their unions. A single mismatch empties the list, which message_types then reports,
        // instead of offering only some of the types.
        if (same == reply_alts.end() || a.size > req->data.size || same->size > rep->data.size) return {};
        types.push_back({std::string(a.name), a.tag, a.type_ref, same->type_ref});
    }
    // The alternatives arrive in program order, which need not be tag order.
    std::sort(types.begin(), types.end(),
              [](const message_type& a, const message_type& b) { return a.tag < b.tag; });
    return types;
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
            // One of the N bytes is held back, so text[33] takes 32 characters; the test keeps a
            // length of 0 from wrapping around.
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

// Appends to `lines` and recurses for nested records. An unreadable type adds nothing, which
// describe_lines detects by the line count.
void describe_record(std::uint32_t type, const std::string& indent, std::vector<std::string>& lines,
                     int depth) {
    std::optional<record_type> t = record_type_at(type);
    // Depth bounds a table that refers to itself.
    if (!t || depth > 8) return;
    for (const member& m : t->members) {
        if (!is_settable(m.k)) continue;
        std::string line = indent + std::string(m.name);
        // Pads the name to column 28, and the kind below to column 54. The minimum of one more
        // than the current size keeps a space after text that is already too long for its column.
        line.resize(std::max<std::size_t>(line.size() + 1, 28), ' ');
        line += kind_name(m);
        line.resize(std::max<std::size_t>(line.size() + 1, 54), ' ');
        const bool is_nested =
            m.k == kind::record || m.k == kind::record_pointer || m.k == kind::inline_array;
        std::optional<record_type> sub = is_nested ? record_type_at(m.type_ref) : std::nullopt;
        const std::string unset = m.is_nullable && m.k == kind::record_pointer ? "; NULL unless set" : "";
        // Reached by plain members and also by a nested one whose type cannot be read.
        if (!sub) {
            lines.push_back(line + value_hint(m));
            continue;
        }
        // This must precede the sole-member test, which a handle passes too; it would then be
        // described as 16 plain bytes.
        if (is_handle_like(*sub)) {
            line += m.k == kind::inline_array ? "handles, comma-separated" : "handle (36 characters)";
            lines.push_back(line + unset);
            continue;
        }
        const member* only = sole_settable_member(*sub);
        // A sole member that is itself a record has no direct value form, so it is described in
        // nested lines instead.
        if (only != nullptr && only->k != kind::record && only->k != kind::record_pointer) {
            // The record takes its one member's value directly.
            std::optional<record_type> element =
                only->k == kind::inline_array ? record_type_at(only->type_ref) : std::nullopt;
            const std::string hint =
                element && is_handle_like(*element) ? "handles, comma-separated" : value_hint(*only);
            line += hint;
            lines.push_back(line + unset);
            continue;
        }
        line += "members below";
        lines.push_back(line + unset);
        describe_record(m.type_ref, indent + "  ", lines, depth + 1);
    }
}

std::optional<std::uint32_t> tag_number(std::string_view text) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be a decimal number in 32 bits: "12x", "0x10" and "4294967296" are all
    // refused.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Brings the accepted spellings to one form: "MSG-TYPE-Store-Secret" becomes "store_secret". The
// prefix is removed last, once case and dashes no longer matter.
std::string normalised(std::string_view name) {
    std::string out;
    for (char c : name)
        out.push_back(c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    constexpr std::string_view TAG_PREFIX = "msg_type_";
    if (std::string_view(out).starts_with(TAG_PREFIX)) out.erase(0, TAG_PREFIX.size());
    return out;
}

}  // namespace

const std::vector<message_type>& message_types() {
    static const std::vector<message_type> types = load_message_types();
    // The list is built once, but this warning is repeated on every call while it is empty.
    if (types.empty()) warn("veskctl: the schema table does not describe this build's envelopes\n");
    return types;
}

const message_type* find_message_type(std::string_view name) {
    const std::string wanted = normalised(name);
    // The number is read after the prefix is removed, so "MSG_TYPE_7" finds tag 7 just as "7"
    // does.
    const std::optional<std::uint64_t> tag = tag_number(wanted);
    for (const message_type& t : message_types()) {
        if (t.name == wanted || (tag && t.tag == *tag)) return &t;
    }
    return nullptr;
}

std::string record_name(std::uint32_t type) {
    const schema_record* r = record_at(type);
    return r != nullptr ? std::string(text_of(r->type_name)) : "?";
}

std::vector<std::string> describe_lines(const message_type& type) {
    std::vector<std::string> lines;
    lines.push_back(type.name + " (tag " + std::to_string(type.tag) + ")");
    lines.push_back("request " + record_name(type.request_type) + ":");
    // Comparing the line count before and after shows whether anything was described; a record
    // with only counts or locals also ends up as having no members.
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
