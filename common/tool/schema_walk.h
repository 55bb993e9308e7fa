// The schema table's structure, read by flags and structure alone, never by names: where a type
// ends, what kind each member is, which records are an array's element, a union's alternatives or
// a program. The library's build-time checks of its table, veskctl and the tests all read the
// table through this one walker. The serializer, another component, keeps its own reader of the
// table it is handed; a test walks every record with both and holds them in agreement.
// Everything here is constexpr, so the library's own table is checked when it is compiled.
#ifndef VESKUTILS_SCHEMA_WALK_H
#define VESKUTILS_SCHEMA_WALK_H

#include <cstdint>
#include <optional>

#include "lumivane.h"

namespace vesk::schema_walk {

// Deeper nesting is a malformed (say, self-referring) table. The message schema nests 4 levels of
// records; the serializer gives up at the same depth, so both accept the same tables.
constexpr std::uint32_t MAX_DEPTH = 32;
// A longer program is malformed: 2816 bytes, a list of up to 562 values; the serializer's bound.
constexpr std::uint32_t MAX_PROGRAM_RECORDS = 64;

struct table {
    const schema_record* records;
    std::uint32_t count;
};

// Record `number` (from 1); nullptr outside the table.
constexpr const schema_record* record_at(const table& t, std::uint64_t number) {
    return number >= 1 && number <= t.count ? &t.records[number - 1] : nullptr;
}

constexpr bool has(const schema_record& r, std::uint32_t flag) {
    return (r.flags & flag) != 0;
}

constexpr bool is_program(const schema_record& r) {
    return has(r, SCHEMA_FLAG_PROGRAM);
}

// Ends a record type: marked last and of no size. A record type's last member is marked last
// too when it ends at the record's size, but it has a size.
constexpr bool is_terminator(const schema_record& r) {
    return !is_program(r) && has(r, SCHEMA_FLAG_LAST) && r.u.m.member_size == 0;
}

// The first record of a type that is an array's element: it carries the array flag. An inline
// array member carries it too, but never starts a type: its count stands before it.
constexpr bool is_array_element(const schema_record& r) {
    return !is_program(r) && has(r, SCHEMA_FLAG_ARRAY) && !has(r, SCHEMA_FLAG_POINTER);
}

enum class member_kind {
    flag,
    u32,
    u64,
    enumeration,  // a u32 that a program checks (the tags too)
    bytes,        // inline bytes[N]
    text,         // inline text[N]
    string,       // pointer to a NUL-terminated string
    record,       // inline record
    record_pointer,
    array_pointer,    // pointer to the elements counted by the member before it
    untyped_pointer,  // pointer to bytes of no described type, counted by the member before it
    count,
    inline_array,  // elements that follow the record, counted by the member before
    local,         // kept in memory only, not encoded
    placeholder,
    union_of,
    invalid
};

constexpr bool is_pointer(member_kind k) {
    return k == member_kind::string || k == member_kind::record_pointer || k == member_kind::array_pointer ||
           k == member_kind::untyped_pointer;
}

// What a pointer member points to.
constexpr member_kind pointer_kind(const table& t, const schema_record& r) {
    if (r.u.m.type_ref == 0) return member_kind::untyped_pointer;
    const schema_record* target = record_at(t, r.u.m.type_ref);
    if (target == nullptr || is_program(*target)) return member_kind::invalid;
    if (is_array_element(*target))
        return target->u.m.member_size != 0 ? member_kind::array_pointer : member_kind::invalid;
    return member_kind::record_pointer;
}

// The kind of member record `r`; the flags decide before the sizes, in this order.
constexpr member_kind kind_of(const table& t, const schema_record& r) {
    if (is_program(r) || r.u.m.member_size == 0) return member_kind::invalid;
    if (has(r, SCHEMA_FLAG_LOCAL)) return member_kind::local;
    if (has(r, SCHEMA_FLAG_PLACEHOLDER)) return member_kind::placeholder;
    if (has(r, SCHEMA_FLAG_COUNT)) return member_kind::count;
    if (has(r, SCHEMA_FLAG_STRING)) return member_kind::string;
    if (has(r, SCHEMA_FLAG_POINTER)) return pointer_kind(t, r);
    if (has(r, SCHEMA_FLAG_TEXT)) return member_kind::text;
    if (has(r, SCHEMA_FLAG_UNION)) return member_kind::union_of;
    if (has(r, SCHEMA_FLAG_ARRAY)) return member_kind::inline_array;
    if (r.u.m.type_ref != 0) return member_kind::record;
    if (r.u.m.program_ref != 0 || has(r, SCHEMA_FLAG_TAG))
        return r.u.m.member_size == sizeof(std::uint32_t) ? member_kind::enumeration : member_kind::invalid;
    if (r.u.m.count != 0) return r.u.m.count == r.u.m.member_size ? member_kind::bytes : member_kind::invalid;
    switch (r.u.m.member_size) {
        case sizeof(std::uint8_t):
            return member_kind::flag;
        case sizeof(std::uint32_t):
            return member_kind::u32;
        case sizeof(std::uint64_t):
            return member_kind::u64;
        default:
            return member_kind::invalid;
    }
}

// ---- Record types ---------------------------------------------------------------------------

// Number of the terminator of record type `type`; nullopt when a program or the table's end
// comes first.
constexpr std::optional<std::uint32_t> terminator_of(const table& t, std::uint32_t type) {
    for (std::uint64_t n = type;; ++n) {
        const schema_record* r = record_at(t, n);
        if (r == nullptr || is_program(*r)) return std::nullopt;
        if (is_terminator(*r)) return static_cast<std::uint32_t>(n);
    }
}

// In-memory size of record type `type`: the offset its terminator holds.
constexpr std::optional<std::uint32_t> record_size(const table& t, std::uint32_t type) {
    const std::optional<std::uint32_t> end = terminator_of(t, type);
    if (!end) return std::nullopt;
    return record_at(t, *end)->u.m.member_offset;
}

// The count member that counts member record `member` of the record type starting at `type`:
// the record just before it, when that is a count.
constexpr const schema_record* count_of(const table& t, std::uint32_t type, std::uint32_t member) {
    if (member <= type) return nullptr;
    const schema_record* before = record_at(t, member - 1);
    return before != nullptr && kind_of(t, *before) == member_kind::count ? before : nullptr;
}

// ---- Programs -------------------------------------------------------------------------------

// Records of the program that starts at `first`, up to the one marked last; 0 when malformed.
constexpr std::uint32_t program_records(const table& t, std::uint32_t first) {
    for (std::uint32_t i = 0; i < MAX_PROGRAM_RECORDS; ++i) {
        const schema_record* r = record_at(t, std::uint64_t{first} + i);
        if (r == nullptr || !is_program(*r)) return 0;
        if (has(*r, SCHEMA_FLAG_LAST)) return i + 1;
    }
    return 0;
}

// Calls `on_case(constant)` for every comparison of the program at `first` with a constant, in
// program order: for a union, the tag of each alternative. False when the program is malformed.
template <typename F>
constexpr bool for_each_case(const table& t, std::uint32_t first, F&& on_case) {
    const std::uint32_t records = program_records(t, first);
    const std::uint32_t len = records * SCHEMA_PROGRAM_BYTES;
    auto byte = [&](std::uint32_t i) {
        return record_at(t, std::uint64_t{first} + i / SCHEMA_PROGRAM_BYTES)
            ->u.program[i % SCHEMA_PROGRAM_BYTES];
    };
    bool has_constant = false;
    std::uint8_t constant = 0;
    for (std::uint32_t i = 0; i < len; ++i) {
        switch (byte(i)) {
            case SCHEMA_OP_END:
                return true;
            case SCHEMA_OP_CONST:
                if (i + 1 == len) return false;
                constant = byte(++i);
                has_constant = true;
                break;
            case SCHEMA_OP_EQ:
                if (!has_constant) return false;
                on_case(constant);
                has_constant = false;
                break;
            case SCHEMA_OP_VALUE:
            case SCHEMA_OP_OR:
                break;
            default:
                return false;
        }
    }
    return false;
}

// Comparisons of the program at `first`; 0 when it is malformed.
constexpr std::uint32_t case_count(const table& t, std::uint32_t first) {
    std::uint32_t n = 0;
    return for_each_case(t, first, [&](std::uint8_t) { ++n; }) ? n : 0;
}

// The constant of comparison `index` of the program at `first`.
constexpr std::optional<std::uint8_t> case_label(const table& t, std::uint32_t first, std::uint32_t index) {
    std::uint32_t n = 0;
    std::uint8_t found = 0;
    const bool is_wellformed = for_each_case(t, first, [&](std::uint8_t c) {
        if (n++ == index) found = c;
    });
    if (!is_wellformed || index >= n) return std::nullopt;
    return found;
}

// Whether the program at `first` accepts `value`: one of its comparisons names it.
constexpr bool accepts(const table& t, std::uint32_t first, std::uint32_t value) {
    bool is_listed = false;
    return for_each_case(t, first, [&](std::uint8_t c) { is_listed = is_listed || c == value; }) && is_listed;
}

// ---- Unions ---------------------------------------------------------------------------------

// Alternative `index` of union member `u`: one record per comparison of its program, from its
// type on; nullptr past them or when the record is no alternative.
constexpr const schema_record* alternative(const table& t, const schema_record& u, std::uint32_t index) {
    if (index >= case_count(t, u.u.m.program_ref)) return nullptr;
    const schema_record* a = record_at(t, std::uint64_t{u.u.m.type_ref} + index);
    if (a == nullptr || is_program(*a) || a->u.m.type_ref == 0) return nullptr;
    return a;
}

// The union member whose alternatives start at record `number`; nullptr if none.
constexpr const schema_record* union_member_of(const table& t, std::uint32_t number) {
    for (std::uint32_t n = 1; n <= t.count; ++n) {
        const schema_record& r = t.records[n - 1];
        if (!is_program(r) && has(r, SCHEMA_FLAG_UNION) && r.u.m.type_ref == number) return &r;
    }
    return nullptr;
}

// ---- The table as a sequence of types -------------------------------------------------------

// Records of the type or program that starts at `number`: a program up to its last record, a
// union's alternatives, an array element's one record, a record type up to its terminator; 0
// when none starts there in a well-formed way.
constexpr std::uint32_t type_extent(const table& t, std::uint32_t number) {
    const schema_record* first = record_at(t, number);
    if (first == nullptr) return 0;
    if (is_program(*first)) return program_records(t, number);
    if (const schema_record* u = union_member_of(t, number); u != nullptr) {
        const std::uint32_t n = case_count(t, u->u.m.program_ref);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (alternative(t, *u, i) == nullptr) return 0;
        }
        return n;
    }
    if (is_array_element(*first)) return 1;
    const std::optional<std::uint32_t> end = terminator_of(t, number);
    return end ? *end - number + 1 : 0;
}

// Levels of records nested in record type `type`, itself included (inline records, pointed-to
// records, array elements, union alternatives); MAX_DEPTH + 1 when deeper or malformed.
constexpr std::uint32_t nesting_depth(const table& t, std::uint32_t type, std::uint32_t depth = 1) {
    constexpr std::uint32_t TOO_DEEP = MAX_DEPTH + 1;
    if (depth > MAX_DEPTH) return TOO_DEEP;
    const std::optional<std::uint32_t> end = terminator_of(t, type);
    if (!end) return TOO_DEEP;
    std::uint32_t deepest = depth;
    auto below = [&](std::uint32_t nested) {
        if (nested == 0) return;
        const std::uint32_t d = nesting_depth(t, nested, depth + 1);
        if (d > deepest) deepest = d;
    };
    for (std::uint32_t n = type; n < *end; ++n) {
        const schema_record& m = *record_at(t, n);
        switch (kind_of(t, m)) {
            case member_kind::record:
            case member_kind::record_pointer:
            case member_kind::inline_array:
                below(m.u.m.type_ref);
                break;
            case member_kind::array_pointer:
                below(record_at(t, m.u.m.type_ref)->u.m.type_ref);
                break;
            case member_kind::union_of:
                for (std::uint32_t i = 0; const schema_record* a = alternative(t, m, i); ++i)
                    below(a->u.m.type_ref);
                break;
            default:
                break;
        }
    }
    return deepest;
}

}  // namespace vesk::schema_walk

#endif  // VESKUTILS_SCHEMA_WALK_H
