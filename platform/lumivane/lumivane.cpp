// Serializer stand-in: sizes, encodes and decodes any record that a schema table describes, in the
// byte format of docs/wire-format.md. It knows no record by name; the table is all it reads.
#include "lumivane.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define LMV_EXPORT __attribute__((visibility("default")))

namespace {

using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

// Deep enough for any sane schema (the message schema nests 7 levels), shallow enough that a
// hostile table or input cannot exhaust the stack.
constexpr uint32_t MAX_DEPTH = 32;
// 2816 bytes: a list program of up to 562 values.
constexpr uint32_t MAX_PROGRAM_RECORDS = 64;
constexpr uint32_t MAX_PROGRAM_BYTES = MAX_PROGRAM_RECORDS * SCHEMA_PROGRAM_BYTES;
// A list program needs 3 slots; anything deeper is malformed or hostile.
constexpr uint32_t MAX_STACK = 16;
constexpr uint32_t NO_ALTERNATIVE = UINT32_MAX;
constexpr uint8_t ABSENT = 0;
constexpr uint8_t PRESENT = 1;
constexpr uint32_t U32_BYTES = 4;
constexpr uint32_t U64_BYTES = 8;
// Records and arrays of records in a decoded block start at malloc's alignment; strings and
// byte arrays need none.
constexpr uint64_t RECORD_ALIGN = alignof(std::max_align_t);
constexpr uint64_t BYTE_ALIGN = 1;
// A decoded block must stay addressable and its offsets must not wrap on a 32-bit target.
constexpr uint64_t MAX_BLOCK = SIZE_MAX / 2;

struct table_view {
    const schema_record* records;
    uint32_t count;
};

// Record `number` (numbered from 1), or nullptr outside the table.
const schema_record* record_at(const table_view& t, uint64_t number) {
    return number >= 1 && number <= t.count ? &t.records[number - 1] : nullptr;
}

bool has(uint32_t flags, uint32_t bit) {
    return (flags & bit) != 0;
}

template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

uint64_t align_up(uint64_t v, uint64_t align) {
    return (v + align - 1) & ~(align - 1);
}

// ---- Programs ---------------------------------------------------------------------------------

struct program_outcome {
    bool is_accepted;
    uint32_t alternative;  // index of the first comparison that held, or NO_ALTERNATIVE
};

// The general stack machine; the verdict is the one value left at END.
[[nodiscard]] uint32_t evaluate(const uint8_t* prog, uint32_t len, uint32_t value, program_outcome* out) {
    uint32_t stack[MAX_STACK];
    uint32_t depth = 0;
    uint32_t comparisons = 0;
    uint32_t found = NO_ALTERNATIVE;
    for (uint32_t p = 0; p < len; ++p) {
        switch (prog[p]) {
            case SCHEMA_OP_VALUE:
                if (depth == MAX_STACK) return LMV_ERR_BAD_PROGRAM;
                stack[depth++] = value;
                break;
            case SCHEMA_OP_CONST:
                if (depth == MAX_STACK || p + 1 >= len) return LMV_ERR_BAD_PROGRAM;
                stack[depth++] = prog[++p];
                break;
            case SCHEMA_OP_EQ: {
                if (depth < 2) return LMV_ERR_BAD_PROGRAM;
                const bool is_equal = stack[depth - 2] == stack[depth - 1];
                stack[depth - 2] = is_equal ? 1 : 0;
                --depth;
                if (is_equal && found == NO_ALTERNATIVE) found = comparisons;
                ++comparisons;
                break;
            }
            case SCHEMA_OP_OR: {
                if (depth < 2) return LMV_ERR_BAD_PROGRAM;
                const bool either = stack[depth - 2] != 0 || stack[depth - 1] != 0;
                stack[depth - 2] = either ? 1 : 0;
                --depth;
                break;
            }
            case SCHEMA_OP_END:
                if (depth != 1) return LMV_ERR_BAD_PROGRAM;
                *out = {stack[0] != 0, found};
                return LMV_OK;
            default:
                return LMV_ERR_BAD_PROGRAM;
        }
    }
    return LMV_ERR_BAD_PROGRAM;  // ran off the end without END
}

// The list form that tables use: VALUE CONST x EQ, then VALUE CONST x EQ OR per further value,
// END. Returns how many values it lists (its constants into `consts`, in order), or 0 when the
// program has another form.
uint32_t list_form(const uint8_t* prog, uint32_t len, uint8_t* consts) {
    if (prog[0] != SCHEMA_OP_VALUE || prog[1] != SCHEMA_OP_CONST || prog[3] != SCHEMA_OP_EQ) return 0;
    consts[0] = prog[2];
    uint32_t n = 1;
    uint32_t p = 4;
    // A further entry is compared as one masked word; pattern and mask are loaded like the bytes,
    // so the host's byte order does not matter.
    constexpr uint8_t ENTRY[sizeof(uint64_t)] = {SCHEMA_OP_VALUE, SCHEMA_OP_CONST, 0, SCHEMA_OP_EQ,
                                                 SCHEMA_OP_OR};
    constexpr uint8_t ENTRY_MASK[sizeof(uint64_t)] = {0xff, 0xff, 0, 0xff, 0xff};
    const uint64_t entry = load<uint64_t>(ENTRY);
    const uint64_t mask = load<uint64_t>(ENTRY_MASK);
    for (; p + 5 <= len && (load<uint64_t>(prog + p) & mask) == entry; p += 5) consts[n++] = prog[p + 2];
    return p < len && prog[p] == SCHEMA_OP_END ? n : 0;
}

// Programs of up to four records (lists of up to 34 values) are remembered per thread with the
// alternative each value selects, so that the tag of every message is not matched against its 21
// values on every size, encode and decode. An entry belongs to the address it was read from, and
// is used only while the records there still hold the very program: a table may be rebuilt in
// place between calls. Two byte-identical programs (the two unions') each get their own entry.
constexpr uint32_t CACHED_PROGRAM_RECORDS = 4;
constexpr uint32_t PROGRAM_CACHE_ENTRIES = 4;
constexpr uint32_t BYTE_VALUES = 256;
constexpr uint8_t NOT_LISTED = 0;
// A program record's flags and program bytes lie together at its start, so an entry keeps them as
// whole 16-byte vectors and a lookup compares three per record instead of the bytes field by
// field. The vectors are GCC's generic ones: SIMD where the target has it, word pairs elsewhere.
constexpr std::size_t PROGRAM_PREFIX_BYTES = offsetof(schema_record, u) + SCHEMA_PROGRAM_BYTES;
using prefix_vector = uint64_t __attribute__((vector_size(16)));
constexpr uint32_t PREFIX_VECTORS = PROGRAM_PREFIX_BYTES / sizeof(prefix_vector);
static_assert(offsetof(schema_record, flags) == 0 && PROGRAM_PREFIX_BYTES % sizeof(prefix_vector) == 0);

using record_prefix = prefix_vector[PREFIX_VECTORS];

void read_prefix(const schema_record& r, record_prefix& vectors) {
    std::memcpy(&vectors, &r, sizeof vectors);
}

struct cached_program {
    const schema_record* read_from;  // first record of the program; nullptr: entry unused
    uint32_t records;
    // Flags and bytes of each record, exactly: a hit proves the table holds this very program.
    record_prefix prefixes[CACHED_PROGRAM_RECORDS];
    uint8_t selects[BYTE_VALUES];  // 1 + index of the first entry listing the value, or NOT_LISTED
};

struct program_cache {
    cached_program entries[PROGRAM_CACHE_ENTRIES];
    uint32_t next;
};

// Zero-initialised and trivially destructible: nothing runs at thread start or exit. Initial-exec:
// the library is loaded with the program, and the general model costs a call per access.
thread_local program_cache cache __attribute__((tls_model("initial-exec")));

// Whether the records at `first`, the program's first at number `ref`, start exactly as those
// that `c` was read from.
bool holds_program(const table_view& t, uint32_t ref, const schema_record* first, const cached_program& c) {
    if (uint64_t{ref} + c.records - 1 > t.count) return false;
    prefix_vector diff = {0, 0};
    for (uint32_t i = 0; i < c.records; ++i) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(first + i);
        for (uint32_t k = 0; k < PREFIX_VECTORS; ++k)
            diff |= load<prefix_vector>(bytes + k * sizeof(prefix_vector)) ^ c.prefixes[i][k];
    }
    return (diff[0] | diff[1]) == 0;
}

// The entry read from `first`, or else the one to refill next.
cached_program& entry_for(const schema_record* first) {
    for (cached_program& c : cache.entries) {
        if (c.read_from == first) return c;
    }
    cached_program& c = cache.entries[cache.next];
    cache.next = (cache.next + 1) % PROGRAM_CACHE_ENTRIES;
    return c;
}

program_outcome outcome_of(const cached_program& c, uint32_t value) {
    const uint8_t selected = value < BYTE_VALUES ? c.selects[value] : NOT_LISTED;
    return selected == NOT_LISTED ? program_outcome{false, NO_ALTERNATIVE}
                                  : program_outcome{true, uint32_t{selected} - 1};
}

// The program at record `ref` (`first`) over `value`, when entry `c` does not hold it. The list form
// is matched directly (and remembered in `c` when it is short); any other form goes through the stack
// machine, which gives the same outcome for the list form. Kept out of line: its buffers would
// otherwise make every cached lookup pay for a large stack frame.
[[gnu::noinline, nodiscard]] uint32_t run_uncached(const table_view& t, const schema_record* first,
                                                   uint32_t ref, uint32_t value, program_outcome* out,
                                                   cached_program& c) {
    uint8_t prog[MAX_PROGRAM_BYTES + sizeof(uint64_t)];
    uint32_t len = 0;
    for (uint32_t i = 0;; ++i) {
        const schema_record* r = record_at(t, uint64_t{ref} + i);
        if (i == MAX_PROGRAM_RECORDS || r == nullptr || !has(r->flags, SCHEMA_FLAG_PROGRAM))
            return LMV_ERR_BAD_PROGRAM;
        std::memcpy(prog + len, r->u.program, SCHEMA_PROGRAM_BYTES);
        len += SCHEMA_PROGRAM_BYTES;
        if (has(r->flags, SCHEMA_FLAG_LAST)) break;
    }
    const uint32_t records = len / SCHEMA_PROGRAM_BYTES;
    const bool is_cacheable = records <= CACHED_PROGRAM_RECORDS;

    // Slack so that an entry near the end can be loaded as a whole word.
    std::memset(prog + len, 0, sizeof(uint64_t));
    uint8_t consts[MAX_PROGRAM_BYTES / 5 + 1];
    const uint32_t n = list_form(prog, len, consts);
    if (n == 0) return evaluate(prog, len, value, out);
    if (is_cacheable) {
        c.read_from = first;
        c.records = records;
        for (uint32_t i = 0; i < records; ++i) read_prefix(first[i], c.prefixes[i]);
        std::memset(c.selects, NOT_LISTED, sizeof c.selects);
        // The first entry listing a value names its alternative, as in the stack machine.
        for (uint32_t k = n; k-- > 0;) c.selects[consts[k]] = static_cast<uint8_t>(k + 1);
        *out = outcome_of(c, value);
        return LMV_OK;
    }
    uint32_t found = NO_ALTERNATIVE;
    for (uint32_t k = 0; k < n && found == NO_ALTERNATIVE; ++k) {
        if (consts[k] == value) found = k;
    }
    *out = {found != NO_ALTERNATIVE, found};
    return LMV_OK;
}

// Runs the programs of one size, encode or decode call. A cached program is compared with the
// table on every run, so that a table rebuilt in place between calls is followed; within one call
// the table cannot change, so a run of the very program that the run before it found in the cache
// (a reply's tag right after its enum result, both of program 1) reuses that finding. Only the last
// run is remembered: any run in between may have refilled the entry.
class program_runner {
public:
    explicit program_runner(const table_view& t) : t_(t) {}

    // The program at record `ref` over `value`.
    [[nodiscard]] uint32_t run(uint32_t ref, uint32_t value, program_outcome* out) {
        if (last_ != nullptr && ref == last_ref_) {
            *out = outcome_of(*last_, value);
            return LMV_OK;
        }
        last_ = nullptr;
        const schema_record* first = record_at(t_, ref);
        if (first == nullptr) return LMV_ERR_BAD_PROGRAM;
        cached_program& c = entry_for(first);
        if (c.read_from == first && holds_program(t_, ref, first, c)) {
            last_ = &c;
            last_ref_ = ref;
            *out = outcome_of(c, value);
            return LMV_OK;
        }
        return run_uncached(t_, first, ref, value, out, c);
    }

    [[nodiscard]] uint32_t check_value(uint32_t ref, uint32_t value) {
        program_outcome outcome{};
        if (uint32_t e = run(ref, value, &outcome); e != LMV_OK) return e;
        return outcome.is_accepted ? LMV_OK : LMV_ERR_VALUE_REJECTED;
    }

    // The alternative record that `tag` selects for union member `m`: the i-th comparison of the
    // union's program that holds names its i-th alternative.
    [[nodiscard]] uint32_t pick_alternative(const schema_record* m, uint32_t tag, const schema_record** alt) {
        program_outcome outcome{};
        if (uint32_t e = run(m->u.m.program_ref, tag, &outcome); e != LMV_OK) return e;
        if (!outcome.is_accepted) return LMV_ERR_VALUE_REJECTED;
        // A verdict of true without any comparison holding names no alternative.
        if (outcome.alternative == NO_ALTERNATIVE) return LMV_ERR_BAD_PROGRAM;
        const schema_record* a = record_at(t_, uint64_t{m->u.m.type_ref} + outcome.alternative);
        if (a == nullptr || has(a->flags, SCHEMA_FLAG_PROGRAM) || a->u.m.type_ref == 0 ||
            uint64_t{a->u.m.member_offset} + a->u.m.member_size > m->u.m.member_size)
            return LMV_ERR_BAD_SCHEMA;
        *alt = a;
        return LMV_OK;
    }

private:
    const table_view t_;
    uint32_t last_ref_ = 0;
    const cached_program* last_ = nullptr;  // the entry that the last run found, or nullptr
};

// ---- Table shapes -----------------------------------------------------------------------------

// In-memory size of record type `type`: the offset that its terminator holds.
[[nodiscard]] uint32_t record_size(const table_view& t, uint32_t type, uint32_t* size) {
    for (uint64_t n = type;; ++n) {
        const schema_record* r = record_at(t, n);
        if (r == nullptr || has(r->flags, SCHEMA_FLAG_PROGRAM)) return LMV_ERR_BAD_SCHEMA;
        if (r->u.m.member_size == 0) {
            *size = r->u.m.member_offset;
            return LMV_OK;
        }
    }
}

// Whether elements of `type` encode as their own `elem_size` bytes, so that an array of them is
// one copy (a handle is one such record: a single bytes[16]).
bool is_plain_bytes(const table_view& t, uint32_t type, uint32_t elem_size) {
    if (type == 0) return true;
    const schema_record* r = record_at(t, type);
    const schema_record* end = record_at(t, uint64_t{type} + 1);
    if (r == nullptr || end == nullptr) return false;
    constexpr uint32_t NOT_PLAIN = ~uint32_t{SCHEMA_FLAG_LAST};
    return (r->flags & NOT_PLAIN) == 0 && r->u.m.type_ref == 0 && r->u.m.program_ref == 0 &&
           r->u.m.member_offset == 0 && r->u.m.member_size == elem_size && r->u.m.count == elem_size &&
           !has(end->flags, SCHEMA_FLAG_PROGRAM) && end->u.m.member_size == 0 &&
           end->u.m.member_offset == elem_size;
}

// What a pointer member points to: a counted array (element size and type) or one record.
struct pointee {
    bool is_array;
    uint32_t elem_size;
    uint32_t elem_type;  // 0: raw bytes
};

[[nodiscard]] uint32_t classify_pointer(const table_view& t, const schema_record* m, pointee* out) {
    if (m->u.m.member_size != sizeof(void*)) return LMV_ERR_BAD_SCHEMA;
    if (m->u.m.type_ref == 0) {
        *out = {true, 1, 0};
        return LMV_OK;
    }
    const schema_record* target = record_at(t, m->u.m.type_ref);
    if (target == nullptr || has(target->flags, SCHEMA_FLAG_PROGRAM)) return LMV_ERR_BAD_SCHEMA;
    if (has(target->flags, SCHEMA_FLAG_ARRAY)) {
        if (target->u.m.member_size == 0) return LMV_ERR_BAD_SCHEMA;
        *out = {true, target->u.m.member_size, target->u.m.type_ref};
    } else {
        *out = {false, 0, m->u.m.type_ref};
    }
    return LMV_OK;
}

// Integer width of a plain member (flag, u32, u64), 0 when the size is none of them.
uint32_t int_width(uint32_t size) {
    return size == 1 || size == U32_BYTES || size == U64_BYTES ? size : 0;
}

// ---- Size and encode ----------------------------------------------------------------------------

// One walker for both: with IS_WRITING it writes into the buffer, without it only counts. Every
// check is made in both, so size refuses exactly what encode refuses.
template <bool IS_WRITING>
class encoder {
public:
    encoder(table_view t, uint8_t* out, uint32_t out_len)
        : t_(t), programs_(t), out_(out), out_len_(out_len) {}

    uint64_t pos() const { return pos_; }

    [[nodiscard]] uint32_t top(uint32_t type, const uint8_t* rec) {
        uint32_t size = 0;
        if (uint32_t e = record_size(t_, type, &size); e != LMV_OK) return e;
        return record(type, rec, size, true, 1);
    }

private:
    // Room for `n` more bytes: the buffer's end when writing, 32 bits when counting.
    [[nodiscard]] uint32_t room(uint64_t n) const {
        if constexpr (IS_WRITING) {
            return n <= out_len_ - pos_ ? LMV_OK : LMV_ERR_BUFFER_TOO_SMALL;
        } else {
            return n <= UINT32_MAX - pos_ ? LMV_OK : LMV_ERR_LENGTH_OVERFLOW;
        }
    }

    // Inlined so that each call site's constant width unrolls the shifts (into one swapped store
    // where the target has it).
    [[gnu::always_inline, nodiscard]] uint32_t put_int(uint64_t v, uint32_t width) {
        if (uint32_t e = room(width); e != LMV_OK) return e;
        if constexpr (IS_WRITING) {
            // Through a local pointer: a store through out_ may alias pos_, which would be reloaded.
            uint8_t* const to = out_ + pos_;
            for (uint32_t i = 0; i < width; ++i) to[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
        }
        pos_ += width;
        return LMV_OK;
    }

    [[nodiscard]] uint32_t put_bytes(const void* src, uint64_t n) {
        if (uint32_t e = room(n); e != LMV_OK) return e;
        if constexpr (IS_WRITING) {
            if (n != 0) std::memcpy(out_ + pos_, src, n);
        }
        pos_ += n;
        return LMV_OK;
    }

    [[nodiscard]] uint32_t elements(const uint8_t* data, uint32_t n, uint32_t elem_size, uint32_t elem_type,
                                    uint32_t depth) {
        if (is_plain_bytes(t_, elem_type, elem_size)) return put_bytes(data, uint64_t{n} * elem_size);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t before = pos_;
            if (uint32_t e = record(elem_type, data + uint64_t{i} * elem_size, elem_size, false, depth + 1);
                e != LMV_OK)
                return e;
            // The decoder bounds an array by the bytes left, one at least per element.
            if (pos_ == before) return LMV_ERR_BAD_SCHEMA;
        }
        return LMV_OK;
    }

    [[nodiscard]] uint32_t pointer(const schema_record* m, const uint8_t* p, bool is_counted, uint32_t count,
                                   uint32_t depth) {
        const bool is_nullable = has(m->flags, SCHEMA_FLAG_NULLABLE);
        if (has(m->flags, SCHEMA_FLAG_STRING)) {
            if (m->u.m.member_size != sizeof(void*)) return LMV_ERR_BAD_SCHEMA;
            const char* s = load<const char*>(p);
            if (s == nullptr) return is_nullable ? put_int(ABSENT, 1) : uint32_t{LMV_ERR_NULL_POINTER};
            if (is_nullable) {
                if (uint32_t e = put_int(PRESENT, 1); e != LMV_OK) return e;
            }
            const std::size_t len = std::strlen(s);
            if (len > UINT32_MAX) return LMV_ERR_LENGTH_OVERFLOW;
            if (uint32_t e = put_int(len, U32_BYTES); e != LMV_OK) return e;
            return put_bytes(s, len);
        }
        pointee target{};
        if (uint32_t e = classify_pointer(t_, m, &target); e != LMV_OK) return e;
        if (target.is_array && !is_counted) return LMV_ERR_BAD_SCHEMA;
        const uint8_t* data = load<const uint8_t*>(p);
        if (data == nullptr) {
            if (!is_nullable) return LMV_ERR_NULL_POINTER;
            if (target.is_array && count != 0) return LMV_ERR_COUNT_WITHOUT_DATA;
            return put_int(ABSENT, 1);
        }
        if (is_nullable) {
            if (uint32_t e = put_int(PRESENT, 1); e != LMV_OK) return e;
        }
        if (target.is_array) return elements(data, count, target.elem_size, target.elem_type, depth);
        uint32_t size = 0;
        if (uint32_t e = record_size(t_, target.elem_type, &size); e != LMV_OK) return e;
        return record(target.elem_type, data, size, true, depth + 1);
    }

    // The members of record type `type` at `rec`, whose region holds `avail` bytes; `may_grow`
    // when the record ends its heap block and may therefore end in an inline array.
    [[nodiscard]] uint32_t record(uint32_t type, const uint8_t* rec, uint64_t avail, bool may_grow,
                                  uint32_t depth) {
        if (depth > MAX_DEPTH) return LMV_ERR_NESTING;
        uint32_t tag = 0;
        bool has_tag = false;
        uint32_t count = 0;
        bool has_count = false;
        for (uint64_t n = type;; ++n) {
            const schema_record* m = record_at(t_, n);
            if (m == nullptr || has(m->flags, SCHEMA_FLAG_PROGRAM)) return LMV_ERR_BAD_SCHEMA;
            const uint32_t flags = m->flags;
            const uint32_t size = m->u.m.member_size;
            if (size == 0) return LMV_OK;
            const bool is_inline_array = has(flags, SCHEMA_FLAG_ARRAY) && !has(flags, SCHEMA_FLAG_POINTER);
            if (!is_inline_array && uint64_t{m->u.m.member_offset} + size > avail) return LMV_ERR_BAD_SCHEMA;
            const uint8_t* p = rec + m->u.m.member_offset;
            const bool is_counted = has_count;
            has_count = false;
            uint32_t e = LMV_OK;

            if (has(flags, SCHEMA_FLAG_LOCAL) || has(flags, SCHEMA_FLAG_PLACEHOLDER)) continue;
            if (has(flags, SCHEMA_FLAG_COUNT)) {
                if (size != U32_BYTES) return LMV_ERR_BAD_SCHEMA;
                count = load<uint32_t>(p);
                has_count = true;
                e = put_int(count, U32_BYTES);
            } else if (has(flags, SCHEMA_FLAG_POINTER | SCHEMA_FLAG_STRING)) {
                e = pointer(m, p, is_counted, count, depth);
            } else if (has(flags, SCHEMA_FLAG_TEXT)) {
                if (m->u.m.count != 0 && m->u.m.count != size) return LMV_ERR_BAD_SCHEMA;
                // strnlen, not memchr and a pointer difference: the build traps signed overflow,
                // which makes every difference of pointers a library call.
                const std::size_t len = strnlen(reinterpret_cast<const char*>(p), size);
                if (len == size) return LMV_ERR_TEXT_UNTERMINATED;
                e = put_int(len, U32_BYTES);
                if (e == LMV_OK) e = put_bytes(p, len);
            } else if (has(flags, SCHEMA_FLAG_UNION)) {
                if (!has_tag) return LMV_ERR_BAD_SCHEMA;
                const schema_record* alt = nullptr;
                e = programs_.pick_alternative(m, tag, &alt);
                if (e == LMV_OK)
                    e = record(alt->u.m.type_ref, p + alt->u.m.member_offset, alt->u.m.member_size, false,
                               depth + 1);
            } else if (is_inline_array) {
                const schema_record* next = record_at(t_, n + 1);
                if (!is_counted || !may_grow || next == nullptr || next->u.m.member_size != 0)
                    return LMV_ERR_BAD_SCHEMA;
                e = elements(p, count, size, m->u.m.type_ref, depth);
            } else if (m->u.m.type_ref != 0) {
                e = record(m->u.m.type_ref, p, size, false, depth + 1);
            } else if (m->u.m.program_ref != 0 || has(flags, SCHEMA_FLAG_TAG)) {
                if (size != U32_BYTES) return LMV_ERR_BAD_SCHEMA;
                const uint32_t v = load<uint32_t>(p);
                if (m->u.m.program_ref != 0) e = programs_.check_value(m->u.m.program_ref, v);
                if (has(flags, SCHEMA_FLAG_TAG)) {
                    tag = v;
                    has_tag = true;
                }
                if (e == LMV_OK) e = put_int(v, U32_BYTES);
            } else if (m->u.m.count != 0) {
                if (m->u.m.count != size) return LMV_ERR_BAD_SCHEMA;
                e = put_bytes(p, size);
            } else if (const uint32_t width = int_width(size); width == 1) {
                e = put_int(*p, 1);
            } else if (width == U32_BYTES) {
                e = put_int(load<uint32_t>(p), U32_BYTES);
            } else if (width == U64_BYTES) {
                e = put_int(load<uint64_t>(p), U64_BYTES);
            } else {
                return LMV_ERR_BAD_SCHEMA;
            }
            if (e != LMV_OK) return e;
        }
    }

    const table_view t_;
    program_runner programs_;
    uint8_t* const out_;
    const uint64_t out_len_;
    uint64_t pos_ = 0;
};

// ---- Decode -------------------------------------------------------------------------------------

// How a decoder walks. A small record is decoded in one pass that validates and fills a buffer
// on the caller's stack, then copied into its exact heap block; a record that outgrows that
// buffer (or holds many pointers) takes two passes over the input instead: measuring validates
// everything and sums the block's size, filling repeats the same walk into the allocated block and
// skips checks that measuring made on the same bytes.
enum class decode_pass { MEASURE, FILL, SINGLE };

// 2 KiB holds every request and reply but long handle lists (a get-list reply of 64 handles still
// fits) and large blobs; 16 pointers hold the strings and blobs of every operation record.
constexpr uint32_t SCRATCH_BYTES = 2048;
constexpr uint32_t MAX_SCRATCH_POINTERS = 16;
// Internal only: the single pass gave up, the two passes decide. Never returned to a caller.
constexpr uint32_t NEEDS_TWO_PASSES = UINT32_MAX;

// A pointer member of a record decoded in the scratch buffer: where it lies and what it points
// to, both offsets in the block, set once the block exists.
struct pending_pointer {
    uint64_t where;
    uint64_t target;
};

// One walker for all passes; offsets in the block are computed identically in each. The block
// comes from malloc, not calloc: filling zeroes what it will not write itself (alignment gaps,
// records before their members go in, the NUL of a string), so a large blob is written once, not
// zeroed and then copied, and no byte of the block is left uninitialised.
template <decode_pass PASS>
class decoder {
    static constexpr bool IS_FILLING = PASS != decode_pass::MEASURE;
    static constexpr bool IS_CHECKING = PASS != decode_pass::FILL;
    static constexpr bool IS_SINGLE = PASS == decode_pass::SINGLE;

public:
    decoder(table_view t, const uint8_t* in, uint32_t in_len, uint8_t* block)
        : t_(t), programs_(t), in_(in), in_len_(in_len), block_(block) {}

    // Pointers of a single pass, to be set in the heap block that the scratch is copied to.
    const pending_pointer* pointers() const { return pointers_; }
    uint32_t pointer_count() const { return pointer_count_; }

    uint64_t block_size() const { return alloc_; }
    bool is_at_end() const { return pos_ == in_len_; }

    [[nodiscard]] uint32_t top(uint32_t type) {
        uint32_t size = 0;
        if (uint32_t e = record_size(t_, type, &size); e != LMV_OK) return e;
        uint64_t at = 0;
        if (uint32_t e = allocate(size, RECORD_ALIGN, false, &at); e != LMV_OK) return e;
        return record(type, at, size, true, 1);
    }

private:
    uint64_t left() const { return in_len_ - pos_; }

    // `is_written_whole` when the caller's filling writes every byte of the region.
    [[nodiscard]] uint32_t allocate(uint64_t size, uint64_t align, bool is_written_whole, uint64_t* at) {
        const uint64_t start = align_up(alloc_, align);
        if (size > MAX_BLOCK || start > MAX_BLOCK - size) return LMV_ERR_NO_MEMORY;
        if (uint32_t e = fits_scratch(start + size); e != LMV_OK) return e;
        if constexpr (IS_FILLING) zero(alloc_, is_written_whole ? start : start + size);
        *at = start;
        alloc_ = start + size;
        return LMV_OK;
    }

    [[nodiscard]] uint32_t fits_scratch(uint64_t end) const {
        if constexpr (IS_SINGLE) return end <= SCRATCH_BYTES ? uint32_t{LMV_OK} : NEEDS_TWO_PASSES;
        return LMV_OK;
    }

    void zero(uint64_t from, uint64_t to) {
        if (to > from) std::memset(block_ + from, 0, to - from);
    }

    [[nodiscard]] uint32_t set_pointer(uint64_t where, uint64_t target) {
        if constexpr (IS_SINGLE) {
            if (pointer_count_ == MAX_SCRATCH_POINTERS) return NEEDS_TWO_PASSES;
            pointers_[pointer_count_++] = {where, target};
        } else if constexpr (IS_FILLING) {
            store<uint8_t*>(block_ + where, block_ + target);
        }
        return LMV_OK;
    }

    // Inlined for constant widths, as put_int.
    [[gnu::always_inline, nodiscard]] uint32_t get_int(uint32_t width, uint64_t* v) {
        if (left() < width) return LMV_ERR_TRUNCATED;
        uint64_t r = 0;
        const uint8_t* const from = in_ + pos_;
        for (uint32_t i = 0; i < width; ++i) r = (r << 8) | from[i];
        pos_ += width;
        *v = r;
        return LMV_OK;
    }

    [[nodiscard]] uint32_t get_u32(uint32_t* v) {
        uint64_t r = 0;
        if (uint32_t e = get_int(U32_BYTES, &r); e != LMV_OK) return e;
        *v = static_cast<uint32_t>(r);
        return LMV_OK;
    }

    [[nodiscard]] uint32_t get_presence(bool* is_present) {
        uint64_t b = 0;
        if (uint32_t e = get_int(1, &b); e != LMV_OK) return e;
        if (b != ABSENT && b != PRESENT) return LMV_ERR_BAD_PRESENCE;
        *is_present = b == PRESENT;
        return LMV_OK;
    }

    // `n` bytes of input into the block at `where`.
    [[nodiscard]] uint32_t take_bytes(uint64_t where, uint64_t n) {
        if (left() < n) return LMV_ERR_LENGTH_EXCEEDS_INPUT;
        if constexpr (IS_FILLING) {
            if (n != 0) std::memcpy(block_ + where, in_ + pos_, n);
        }
        pos_ += n;
        return LMV_OK;
    }

    // A length-prefixed run of characters without NUL, at most `max_len` of them, into `where`.
    [[nodiscard]] uint32_t take_chars(uint64_t max_len, uint32_t too_long, bool is_new, uint64_t where) {
        uint32_t len = 0;
        if (uint32_t e = get_u32(&len); e != LMV_OK) return e;
        if (len > max_len) return too_long;
        if (left() < len) return LMV_ERR_LENGTH_EXCEEDS_INPUT;
        if constexpr (IS_CHECKING) {
            if (std::memchr(in_ + pos_, 0, len) != nullptr) return LMV_ERR_EMBEDDED_NUL;
        }
        if (is_new) {
            uint64_t at = 0;
            // One more for the NUL, stored here; a text field's NUL and rest lie in its zeroed record.
            if (uint32_t e = allocate(uint64_t{len} + 1, BYTE_ALIGN, true, &at); e != LMV_OK) return e;
            if (uint32_t e = set_pointer(where, at); e != LMV_OK) return e;
            if constexpr (IS_FILLING) block_[at + len] = 0;
            where = at;
        }
        return take_bytes(where, len);
    }

    // `is_plain`: is_plain_bytes of the element type, which the caller has judged already.
    [[nodiscard]] uint32_t elements(uint64_t at, uint32_t n, uint32_t elem_size, uint32_t elem_type,
                                    bool is_plain, uint32_t depth) {
        if (is_plain) return take_bytes(at, uint64_t{n} * elem_size);
        // Every element carries one byte at least (the encoder refuses other schemas), so the
        // bytes left bound the count before anything is walked.
        if (n > left()) return LMV_ERR_LENGTH_EXCEEDS_INPUT;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t before = pos_;
            if (uint32_t e = record(elem_type, at + uint64_t{i} * elem_size, elem_size, false, depth + 1);
                e != LMV_OK)
                return e;
            if (pos_ == before) return LMV_ERR_BAD_SCHEMA;
        }
        return LMV_OK;
    }

    [[nodiscard]] uint32_t pointer(const schema_record* m, uint64_t where, bool is_counted, uint32_t count,
                                   uint32_t depth) {
        bool is_present = true;
        if (has(m->flags, SCHEMA_FLAG_NULLABLE)) {
            if (uint32_t e = get_presence(&is_present); e != LMV_OK) return e;
        }
        if (has(m->flags, SCHEMA_FLAG_STRING)) {
            if (m->u.m.member_size != sizeof(void*)) return LMV_ERR_BAD_SCHEMA;
            return is_present ? take_chars(UINT32_MAX, LMV_OK, true, where) : uint32_t{LMV_OK};
        }
        pointee target{};
        if (uint32_t e = classify_pointer(t_, m, &target); e != LMV_OK) return e;
        if (target.is_array && !is_counted) return LMV_ERR_BAD_SCHEMA;
        if (!is_present) return target.is_array && count != 0 ? LMV_ERR_COUNT_WITHOUT_DATA : LMV_OK;
        uint64_t at = 0;
        if (target.is_array) {
            const uint64_t bytes = uint64_t{count} * target.elem_size;
            const bool is_plain = is_plain_bytes(t_, target.elem_type, target.elem_size);
            // Checked before allocating, so a count cannot reserve more than the input holds.
            if (is_plain && bytes > left()) return LMV_ERR_LENGTH_EXCEEDS_INPUT;
            if (target.elem_type != 0 && count > left()) return LMV_ERR_LENGTH_EXCEEDS_INPUT;
            if (uint32_t e =
                    allocate(bytes, target.elem_type == 0 ? BYTE_ALIGN : RECORD_ALIGN, is_plain, &at);
                e != LMV_OK)
                return e;
            if (uint32_t e = set_pointer(where, at); e != LMV_OK) return e;
            return elements(at, count, target.elem_size, target.elem_type, is_plain, depth);
        }
        uint32_t size = 0;
        if (uint32_t e = record_size(t_, target.elem_type, &size); e != LMV_OK) return e;
        if (uint32_t e = allocate(size, RECORD_ALIGN, false, &at); e != LMV_OK) return e;
        if (uint32_t e = set_pointer(where, at); e != LMV_OK) return e;
        return record(target.elem_type, at, size, true, depth + 1);
    }

    // The members of record type `type` into the block at `rec`, as in the encoder.
    [[nodiscard]] uint32_t record(uint32_t type, uint64_t rec, uint64_t avail, bool may_grow,
                                  uint32_t depth) {
        if (depth > MAX_DEPTH) return LMV_ERR_NESTING;
        uint32_t tag = 0;
        bool has_tag = false;
        uint32_t count = 0;
        bool has_count = false;
        for (uint64_t n = type;; ++n) {
            const schema_record* m = record_at(t_, n);
            if (m == nullptr || has(m->flags, SCHEMA_FLAG_PROGRAM)) return LMV_ERR_BAD_SCHEMA;
            const uint32_t flags = m->flags;
            const uint32_t size = m->u.m.member_size;
            if (size == 0) return LMV_OK;
            const bool is_inline_array = has(flags, SCHEMA_FLAG_ARRAY) && !has(flags, SCHEMA_FLAG_POINTER);
            if (!is_inline_array && uint64_t{m->u.m.member_offset} + size > avail) return LMV_ERR_BAD_SCHEMA;
            const uint64_t where = rec + m->u.m.member_offset;
            uint8_t* const p = IS_FILLING ? block_ + where : nullptr;
            const bool is_counted = has_count;
            has_count = false;
            uint32_t e = LMV_OK;
            uint64_t v = 0;

            if (has(flags, SCHEMA_FLAG_LOCAL) || has(flags, SCHEMA_FLAG_PLACEHOLDER)) continue;
            if (has(flags, SCHEMA_FLAG_COUNT)) {
                if (size != U32_BYTES) return LMV_ERR_BAD_SCHEMA;
                e = get_u32(&count);
                has_count = true;
                if constexpr (IS_FILLING) store<uint32_t>(p, count);
            } else if (has(flags, SCHEMA_FLAG_POINTER | SCHEMA_FLAG_STRING)) {
                e = pointer(m, where, is_counted, count, depth);
            } else if (has(flags, SCHEMA_FLAG_TEXT)) {
                if (m->u.m.count != 0 && m->u.m.count != size) return LMV_ERR_BAD_SCHEMA;
                e = take_chars(size - 1, LMV_ERR_TEXT_TOO_LONG, false, where);
            } else if (has(flags, SCHEMA_FLAG_UNION)) {
                if (!has_tag) return LMV_ERR_BAD_SCHEMA;
                const schema_record* alt = nullptr;
                e = programs_.pick_alternative(m, tag, &alt);
                if (e == LMV_OK)
                    e = record(alt->u.m.type_ref, where + alt->u.m.member_offset, alt->u.m.member_size, false,
                               depth + 1);
            } else if (is_inline_array) {
                const schema_record* next = record_at(t_, n + 1);
                // The elements extend the block, so nothing may have been placed after the record.
                if (!is_counted || !may_grow || next == nullptr || next->u.m.member_size != 0 ||
                    alloc_ != rec + avail)
                    return LMV_ERR_BAD_SCHEMA;
                const uint64_t bytes = uint64_t{count} * size;
                const bool is_plain = is_plain_bytes(t_, m->u.m.type_ref, size);
                if (is_plain ? bytes > left() : count > left()) return LMV_ERR_LENGTH_EXCEEDS_INPUT;
                const uint64_t end = where + bytes;
                if (end > MAX_BLOCK) return LMV_ERR_NO_MEMORY;
                if (uint32_t ev = fits_scratch(end); ev != LMV_OK) return ev;
                if constexpr (IS_FILLING) {
                    if (!is_plain) zero(alloc_, end);
                }
                if (end > alloc_) alloc_ = end;
                e = elements(where, count, size, m->u.m.type_ref, is_plain, depth);
            } else if (m->u.m.type_ref != 0) {
                e = record(m->u.m.type_ref, where, size, false, depth + 1);
            } else if (m->u.m.program_ref != 0 || has(flags, SCHEMA_FLAG_TAG)) {
                if (size != U32_BYTES) return LMV_ERR_BAD_SCHEMA;
                uint32_t value = 0;
                e = get_u32(&value);
                // Measuring has judged these bytes already; unions still ask for their alternative.
                if (e == LMV_OK && IS_CHECKING && m->u.m.program_ref != 0)
                    e = programs_.check_value(m->u.m.program_ref, value);
                if (has(flags, SCHEMA_FLAG_TAG)) {
                    tag = value;
                    has_tag = true;
                }
                if constexpr (IS_FILLING) store<uint32_t>(p, value);
            } else if (m->u.m.count != 0) {
                if (m->u.m.count != size) return LMV_ERR_BAD_SCHEMA;
                if (left() < size) return LMV_ERR_TRUNCATED;
                e = take_bytes(where, size);
            } else if (const uint32_t width = int_width(size); width != 0) {
                if (width == 1) {
                    e = get_int(1, &v);
                    if constexpr (IS_FILLING) *p = static_cast<uint8_t>(v);
                } else if (width == U32_BYTES) {
                    e = get_int(U32_BYTES, &v);
                    if constexpr (IS_FILLING) store<uint32_t>(p, static_cast<uint32_t>(v));
                } else {
                    e = get_int(U64_BYTES, &v);
                    if constexpr (IS_FILLING) store<uint64_t>(p, v);
                }
            } else {
                return LMV_ERR_BAD_SCHEMA;
            }
            if (e != LMV_OK) return e;
        }
    }

    const table_view t_;
    program_runner programs_;
    const uint8_t* const in_;
    const uint64_t in_len_;
    uint8_t* const block_;
    uint64_t pos_ = 0;
    uint64_t alloc_ = 0;
    pending_pointer pointers_[IS_SINGLE ? MAX_SCRATCH_POINTERS : 1];
    uint32_t pointer_count_ = 0;
};

// A new block of `size` bytes; an empty record still gets one byte, so the pointer is unique.
uint8_t* new_block(uint64_t size) {
    auto* block = static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1));
    if (block != nullptr && size == 0) block[0] = 0;
    return block;
}

// Validates and fills the scratch buffer in one walk, then copies it into the heap block and sets
// the pointers there. Gives NEEDS_TWO_PASSES when the record outgrows the scratch.
lmv_result decode_in_one_pass(const table_view& t, uint32_t type, const uint8_t* buf, uint32_t len) {
    alignas(std::max_align_t) uint8_t scratch[SCRATCH_BYTES];
    decoder<decode_pass::SINGLE> single(t, buf, len, scratch);
    // A record may carry a secret, which its owner wipes in the heap block: the copy on the stack
    // goes on every way out, or a later call's frame would keep it. The walk writes nothing past
    // the block size it has reached.
    struct scratch_wipe {
        uint8_t* bytes;
        const decoder<decode_pass::SINGLE>& walk;
        ~scratch_wipe() { explicit_bzero(bytes, walk.block_size()); }
    } wipe{scratch, single};
    if (uint32_t e = single.top(type); e != LMV_OK) return {e, 0, 0, nullptr};
    if (!single.is_at_end()) return {LMV_ERR_TRAILING_BYTES, 0, 0, nullptr};
    const uint64_t size = single.block_size();
    uint8_t* block = new_block(size);
    if (block == nullptr) return {LMV_ERR_NO_MEMORY, 0, 0, nullptr};
    if (size != 0) std::memcpy(block, scratch, size);
    for (uint32_t i = 0; i < single.pointer_count(); ++i) {
        const pending_pointer& p = single.pointers()[i];
        store<uint8_t*>(block + p.where, block + p.target);
    }
    return {LMV_OK, len, 0, block};
}

lmv_result decode_in_two_passes(const table_view& t, uint32_t type, const uint8_t* buf, uint32_t len) {
    decoder<decode_pass::MEASURE> measure(t, buf, len, nullptr);
    if (uint32_t e = measure.top(type); e != LMV_OK) return {e, 0, 0, nullptr};
    if (!measure.is_at_end()) return {LMV_ERR_TRAILING_BYTES, 0, 0, nullptr};
    uint8_t* block = new_block(measure.block_size());
    if (block == nullptr) return {LMV_ERR_NO_MEMORY, 0, 0, nullptr};
    decoder<decode_pass::FILL> fill(t, buf, len, block);
    if (uint32_t e = fill.top(type); e != LMV_OK) {
        std::free(block);  // unreachable after a clean measure; kept so no path leaks
        return {e, 0, 0, nullptr};
    }
    return {LMV_OK, len, 0, block};
}

[[nodiscard]] uint32_t check_type(const schema_type_ref& type) {
    if (type.table == nullptr) return LMV_ERR_BAD_ARGUMENT;
    const schema_record* r = record_at({type.table, type.count}, type.type);
    return r == nullptr || has(r->flags, SCHEMA_FLAG_PROGRAM) ? LMV_ERR_BAD_SCHEMA : LMV_OK;
}

constexpr const char* ERROR_TEXTS[] = {
    "success",
    "schema table is malformed",
    "NULL in a pointer that may not be NULL",
    "value rejected by program",
    "text field without NUL within its size",
    "encoded length overflows 32 bits",
    "output buffer too small",
    "input truncated",
    "trailing bytes",
    "presence byte other than 0 or 1",
    "string or text with an embedded NUL",
    "text too long for its field",
    "out of memory",
    "nesting too deep",
    "NULL array with a non-zero count",
    "malformed program",
    "invalid argument",
    "length larger than the input that remains",
};
static_assert(sizeof ERROR_TEXTS / sizeof ERROR_TEXTS[0] == LMV_ERROR_COUNT);

}  // namespace

extern "C" {

LMV_EXPORT lmv_size_result __internal_get_encoded_size(schema_type_ref type, const void* record,
                                                       uint32_t flags) {
    if (flags != 0 || record == nullptr) return {LMV_ERR_BAD_ARGUMENT, 0};
    if (uint32_t e = check_type(type); e != LMV_OK) return {e, 0};
    encoder<false> enc({type.table, type.count}, nullptr, 0);
    if (uint32_t e = enc.top(type.type, static_cast<const uint8_t*>(record)); e != LMV_OK) return {e, 0};
    return {LMV_OK, static_cast<uint32_t>(enc.pos())};
}

LMV_EXPORT lmv_result __internal_encode_with_buffer(schema_type_ref type, const void* record, uint32_t flags,
                                                    uint32_t len, uint8_t* buf) {
    if (flags != 0 || record == nullptr || (buf == nullptr && len != 0))
        return {LMV_ERR_BAD_ARGUMENT, 0, 0, nullptr};
    if (uint32_t e = check_type(type); e != LMV_OK) return {e, 0, 0, nullptr};
    encoder<true> enc({type.table, type.count}, buf, len);
    if (uint32_t e = enc.top(type.type, static_cast<const uint8_t*>(record)); e != LMV_OK) {
        // One pass writes and checks; a refusal must not leave half an encoding behind.
        if (enc.pos() != 0) std::memset(buf, 0, enc.pos());
        return {e, 0, 0, nullptr};
    }
    return {LMV_OK, static_cast<uint32_t>(enc.pos()), 0, nullptr};
}

LMV_EXPORT lmv_result __internal_decode(schema_type_ref type, uint32_t len, const uint8_t* buf,
                                        uint32_t flags) {
    if (flags != 0 || (buf == nullptr && len != 0)) return {LMV_ERR_BAD_ARGUMENT, 0, 0, nullptr};
    if (uint32_t e = check_type(type); e != LMV_OK) return {e, 0, 0, nullptr};
    const table_view t{type.table, type.count};
    // Input longer than the scratch buffer would almost never decode into it (its bytes are all
    // copied), so it goes straight to the two passes instead of giving up halfway through one.
    if (len <= SCRATCH_BYTES) {
        if (lmv_result r = decode_in_one_pass(t, type.type, buf, len); r.error != NEEDS_TWO_PASSES) return r;
    }
    return decode_in_two_passes(t, type.type, buf, len);
}

LMV_EXPORT const char* lmv_get_error(uint32_t error) {
    return error < LMV_ERROR_COUNT ? ERROR_TEXTS[error] : "unknown error";
}

}  // extern "C"
