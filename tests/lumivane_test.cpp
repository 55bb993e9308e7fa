// Serializer stand-in against small tables built here: every member kind, every refusal, and the
// program machine with well-formed and malformed programs.
#include "lumivane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// ---- Record types the tables describe --------------------------------------------------------

struct inner {
    std::uint32_t a;
    std::uint8_t f;
};

// The union's second alternative. Its encoding is 8 bytes where that of `inner` is 5, so the
// length of the encoded tail shows which alternative was chosen.
struct wide {
    std::uint64_t w;
};

// Byte array with alignment 1, so `items` can start straight after the 4-byte `num` in item_list.
struct item {
    std::uint8_t b[4];
};

// A header followed by `num` items in the same allocation. sizeof(item_list) covers the header and
// its padding but no items, so storage for a filled list has to be sized by hand, as kinds_sample
// does with `list_block`.
struct item_list {
    void* back;
    std::uint32_t num;
    item items[];
};

// Member order matters here: `len`, `opt_len` and `tag` stand before the member that depends on
// them, because the table lists members in this order and a count or tag has to be known by the
// time its array or union is reached. kinds_table, kinds_sample_bytes(), the AT_ offsets and the
// member indexes in RejectsMalformedTables all follow this order and change with it.
struct all_kinds {
    std::uint8_t flag;
    std::uint32_t u32;
    std::uint64_t u64;
    std::uint32_t kind;  // enum over {0, 1, 2}
    std::uint8_t raw[5];
    char text[8];
    char* str;
    char* opt_str;
    inner rec;
    inner* ptr;
    inner* opt_ptr;
    std::uint32_t len;
    std::uint8_t* data;  // never NULL
    std::uint32_t opt_len;
    std::uint8_t* opt_data;  // may be NULL
    void* local;
    std::uint8_t placeholder;
    item_list* list;    // may be NULL
    std::uint32_t tag;  // 7 selects `a`, 3 selects `b`
    union {
        inner a;
        wide b;
    } u;
};

// A record that points to itself, for nesting limits.
struct chain {
    std::uint32_t v;
    chain* next;  // may be NULL
};

// ---- Building tables ---------------------------------------------------------------------------

constexpr std::uint32_t LAST = SCHEMA_FLAG_LAST;

// Collects schema records in one flat vector. Types and programs are referred to by the number of
// their first record, counted from 1, so that 0 can mean "no reference" in a member's type_ref and
// program_ref.
class table_builder {
public:
    // The number the next appended record will get: 1 for an empty table. Callers save it just
    // before appending a type's first member, and that saved number is the type's reference.
    std::uint32_t next() const { return static_cast<std::uint32_t>(recs_.size()) + 1; }

    // Splits `code` into chunks of SCHEMA_PROGRAM_BYTES, one per record, marks the final chunk
    // LAST and returns the number of the first. The unused tail of a chunk stays zero.
    std::uint32_t program(const bytes& code) {
        const std::uint32_t first = next();
        // The `at == 0` test makes empty code still produce one record, all zero and marked LAST,
        // so that the empty program can be referred to and rejected like the others.
        for (std::size_t at = 0; at == 0 || at < code.size(); at += SCHEMA_PROGRAM_BYTES) {
            schema_record r{};
            r.flags = SCHEMA_FLAG_PROGRAM;
            for (std::size_t i = 0; i < SCHEMA_PROGRAM_BYTES && at + i < code.size(); ++i)
                r.u.program[i] = code[at + i];
            // Uses >= so that code filling a chunk exactly ends there: with 44-byte chunks, 44
            // bytes give one record marked LAST and 45 bytes give two, with the second marked.
            if (at + SCHEMA_PROGRAM_BYTES >= code.size()) r.flags |= LAST;
            recs_.push_back(r);
        }
        return first;
    }

    // Appends the record as given, with no checks, so that tests can describe tables the
    // serializer has to refuse. The order of calls is the order of members.
    void member(std::uint32_t flags, std::size_t offset, std::size_t size, std::uint32_t count = 0,
                std::uint32_t type_ref = 0, std::uint32_t program_ref = 0) {
        schema_record r{};
        r.flags = flags;
        r.u.m.member_offset = static_cast<std::uint32_t>(offset);
        r.u.m.member_size = static_cast<std::uint32_t>(size);
        r.u.m.count = count;
        r.u.m.type_ref = type_ref;
        r.u.m.program_ref = program_ref;
        recs_.push_back(r);
    }

    // Appends the record that follows a type's members: it carries the size of the C struct in the
    // offset field and a member size of 0.
    void end(std::size_t size) { member(LAST, size, 0); }

    // Rewrites one raw record, for malformed tables.
    schema_record& at(std::uint32_t number) { return recs_.at(number - 1); }

    // The result points into `recs_`, so it is good until the next append reallocates the vector
    // or the builder goes away. Tests therefore ask for a new one at each call rather than keep
    // one while building. Changes made through at() show through an existing reference.
    schema_type_ref ref(std::uint32_t type) const {
        return {type, static_cast<std::uint32_t>(recs_.size()), recs_.data()};
    }

private:
    // Record number n is stored at index n - 1.
    std::vector<schema_record> recs_;
};

// List program over `values`, in the form tables use.
bytes list_program(const bytes& values) {
    // Each value becomes VALUE, CONST, value, EQ. For {7, 3} the code is VALUE CONST 7 EQ VALUE
    // CONST 3 EQ OR END, 10 bytes. With no values the code is a lone END, which the machine
    // refuses.
    bytes code;
    for (std::size_t i = 0; i < values.size(); ++i) {
        code.insert(code.end(), {SCHEMA_OP_VALUE, SCHEMA_OP_CONST, values[i], SCHEMA_OP_EQ});
        // Joining right after each comparison but the first brings the stack back to one entry, so
        // a list of any length needs at most three entries at a time.
        if (i > 0) code.push_back(SCHEMA_OP_OR);
    }
    code.push_back(SCHEMA_OP_END);
    return code;
}

constexpr std::uint32_t PTR = sizeof(void*);

// The table for all_kinds; `union_code` replaces the union's program.
struct kinds_table {
    table_builder t;
    // First record numbers of the programs and types. Tests add a member's index to one of them to
    // reach a single record, such as `list_t + 1` for `num`.
    std::uint32_t enum_prog = 0, union_prog = 0, inner_t = 0, wide_t = 0, item_t = 0, array_t = 0, list_t = 0,
                  u_t = 0, top = 0;

    // Appends the types bottom up, since a member can name another type only by a number already
    // handed out. The order of values in `union_code` pairs with the order of alternatives in
    // `u_t`: with the default {7, 3}, tag 7 takes the first alternative and tag 3 the second.
    explicit kinds_table(const bytes& union_code = list_program({7, 3})) {
        enum_prog = t.program(list_program({0, 1, 2}));
        inner_t = t.next();
        t.member(0, offsetof(inner, a), 4);
        t.member(0, offsetof(inner, f), 1);
        t.end(sizeof(inner));
        wide_t = t.next();
        t.member(LAST, offsetof(wide, w), 8);
        t.end(sizeof(wide));
        item_t = t.next();
        // Size 4 and count 4: the member is four single bytes, carried as they are with no length
        // in front.
        t.member(LAST, 0, 4, 4);
        t.end(sizeof(item));
        array_t = t.next();
        // An element type for `opt_data`: a single array record of 1-byte elements that is its own
        // last record, with no end record after it.
        t.member(SCHEMA_FLAG_ARRAY | LAST, 0, 1);
        list_t = t.next();
        t.member(SCHEMA_FLAG_LOCAL, offsetof(item_list, back), PTR);
        // Must come before the ARRAY member, which takes its number of elements from here.
        // RejectsMalformedTables clears this flag and expects the table to be refused.
        t.member(SCHEMA_FLAG_COUNT, offsetof(item_list, num), 4);
        t.member(SCHEMA_FLAG_ARRAY, offsetof(item_list, items), sizeof(item), 0, item_t);
        t.end(sizeof(item_list));
        union_prog = t.program(union_code);
        // One record per alternative, both at offset 0 because union members share their start.
        // There is no end record, so the LAST flag on the second is what bounds the list.
        u_t = t.next();
        t.member(LAST, 0, sizeof(inner), 0, inner_t);
        t.member(LAST, 0, sizeof(wide), 0, wide_t);
        top = t.next();
        using K = all_kinds;
        t.member(0, offsetof(K, flag), 1);
        t.member(0, offsetof(K, u32), 4);
        t.member(0, offsetof(K, u64), 8);
        // An enum is a plain 4-byte member with a program reference; the program decides which
        // values pass.
        t.member(0, offsetof(K, kind), 4, 0, 0, enum_prog);
        t.member(0, offsetof(K, raw), 5, 5);
        t.member(SCHEMA_FLAG_TEXT, offsetof(K, text), 8);
        t.member(SCHEMA_FLAG_STRING, offsetof(K, str), PTR);
        t.member(SCHEMA_FLAG_STRING | SCHEMA_FLAG_NULLABLE, offsetof(K, opt_str), PTR);
        t.member(0, offsetof(K, rec), sizeof(inner), 0, inner_t);
        t.member(SCHEMA_FLAG_POINTER, offsetof(K, ptr), PTR, 0, inner_t);
        t.member(SCHEMA_FLAG_POINTER | SCHEMA_FLAG_NULLABLE, offsetof(K, opt_ptr), PTR, 0, inner_t);
        t.member(SCHEMA_FLAG_COUNT, offsetof(K, len), 4);
        // With no type reference the elements are taken as raw bytes, and their number comes from
        // the COUNT member just before.
        t.member(SCHEMA_FLAG_POINTER, offsetof(K, data), PTR);  // untyped
        t.member(SCHEMA_FLAG_COUNT, offsetof(K, opt_len), 4);
        t.member(SCHEMA_FLAG_POINTER | SCHEMA_FLAG_NULLABLE, offsetof(K, opt_data), PTR, 0, array_t);
        t.member(SCHEMA_FLAG_LOCAL, offsetof(K, local), PTR);
        t.member(SCHEMA_FLAG_PLACEHOLDER, offsetof(K, placeholder), 1);
        t.member(SCHEMA_FLAG_POINTER | SCHEMA_FLAG_NULLABLE, offsetof(K, list), PTR, 0, list_t);
        // The tag and the union refer to the same program: for the tag it decides whether the
        // value is allowed, and for the union the comparison that held picks the alternative.
        t.member(SCHEMA_FLAG_TAG, offsetof(K, tag), 4, 0, 0, union_prog);
        t.member(SCHEMA_FLAG_UNION, offsetof(K, u), sizeof(K::u), 0, u_t, union_prog);
        t.end(sizeof(K));
    }
    // Points into this object's own table, so the kinds_table has to outlive the reference.
    schema_type_ref ref() const { return t.ref(top); }
};

// A fully filled all_kinds and the data it points to.
struct kinds_sample {
    char str[6] = "hello";
    char opt_str[3] = "hi";
    inner pointee{0x01020304, 0xff};
    inner opt_pointee{5, 0};
    std::uint8_t data[3] = {0xaa, 0xbb, 0xcc};
    std::uint8_t opt_data[2] = {0x10, 0x20};
    // Raw storage for a list of two, because a struct with a flexible array member has no room for
    // elements of its own. The alignas makes the cast to item_list* in the constructor valid.
    alignas(item_list) std::uint8_t list_block[sizeof(item_list) + 2 * sizeof(item)] = {};
    all_kinds k{};

    // Fills `k` with pointers to the members of this same object. A copied sample would still
    // point into the one it was copied from, so each test builds its own.
    kinds_sample() {
        k.flag = 0x80;
        k.u32 = 0xdeadbeef;
        // All eight bytes differ, so a swapped byte order or swapped halves would show in the
        // encoding. The other numeric fields are chosen in the same way where it matters.
        k.u64 = 0x0102030405060708;
        k.kind = 2;
        std::memcpy(k.raw, "\x01\x02\x03\x04\x05", 5);
        std::strcpy(k.text, "seven77");  // 7 characters: the longest that fits
        k.str = str;
        k.opt_str = opt_str;
        k.rec = {0x11223344, 1};
        k.ptr = &pointee;
        k.opt_ptr = &opt_pointee;
        k.len = 3;
        k.data = data;
        k.opt_len = 2;
        k.opt_data = opt_data;
        // A non-null address, so that the null found after decoding proves the pointer was left
        // out and not merely copied as zero. `list->back` is set for the same reason.
        k.local = this;
        auto* list = reinterpret_cast<item_list*>(list_block);
        list->back = this;
        list->num = 2;
        std::memcpy(list->items[0].b, "\x41\x42\x43\x44", 4);
        std::memcpy(list->items[1].b, "\x51\x52\x53\x54", 4);
        k.list = list;
        // Under the default union program {7, 3}, tag 3 is the second comparison and so selects
        // the second alternative, `b`, which the next line fills.
        k.tag = 3;
        k.u.b.w = 0x1122334455667788;
    }
};

// Most significant byte first: 0x01020304 is appended as 01 02 03 04. The shift counter is signed
// because the loop ends when it drops below zero.
void be32(bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// High half first, which makes the whole eight bytes big-endian.
void be64(bytes& b, std::uint64_t v) {
    be32(b, static_cast<std::uint32_t>(v >> 32));
    be32(b, static_cast<std::uint32_t>(v));
}
// Callers pass literals, and building a std::string from a literal stops at its first NUL, so zero
// bytes have to be added with push_back or be32 instead.
void raw(bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}

// The documented encoding of kinds_sample, written out member by member.
bytes kinds_sample_bytes() {
    // `local`, `placeholder` and the list's `back` add nothing here, and struct padding is not
    // carried: `inner` takes 5 bytes although its C size is larger. The total is 104 bytes, which
    // is the sum the AT_ offsets are built on.
    bytes b;
    b.push_back(0x80);                               // flag
    be32(b, 0xdeadbeef);                             // u32
    be64(b, 0x0102030405060708);                     // u64
    be32(b, 2);                                      // enum
    raw(b, "\x01\x02\x03\x04\x05");                  // bytes[5]
    be32(b, 7), raw(b, "seven77");                   // text[8]: length, characters
    be32(b, 5), raw(b, "hello");                     // string
    b.push_back(1), be32(b, 2), raw(b, "hi");        // string?: presence, length, characters
    be32(b, 0x11223344), b.push_back(1);             // inline record
    be32(b, 0x01020304), b.push_back(0xff);          // T*: the record in place
    b.push_back(1), be32(b, 5), b.push_back(0);      // T*?
    be32(b, 3), raw(b, "\xaa\xbb\xcc");              // count, untyped array
    // The count comes before the presence byte, as `opt_len` is a member of its own ahead of the
    // pointer. For the list it is the other way round, because `num` lies inside the record
    // pointed to.
    be32(b, 2), b.push_back(1), raw(b, "\x10\x20");  // count, nullable array
    b.push_back(1), be32(b, 2), raw(b, "\x41\x42\x43\x44\x51\x52\x53\x54");  // list: presence, num, items
    be32(b, 3);                                                              // tag
    be64(b, 0x1122334455667788);                                             // alternative `b`
    return b;
}

// Owns the decoded record and frees it at the end of the scope; a null record after a failure is
// fine for free(). Don't copy one, since both copies would free the same block.
struct decoded {
    lmv_result r;
    ~decoded() { std::free(r.record); }
    template <typename T>
    T* as() const {
        // The pointer, and those inside the record, last as long as this object, because the
        // nested data lies in the same block.
        return static_cast<T*>(r.record);
    }
};

// The final 0 is an argument that has to be zero; RejectsBadArguments checks that other values are
// refused. For an empty vector data() may be null, so the caller that passes one expects just some
// error and not a certain code.
lmv_result decode(const schema_type_ref& ref, const bytes& in) {
    return __internal_decode(ref, static_cast<std::uint32_t>(in.size()), in.data(), 0);
}

// Asks for the size first and then encodes into a buffer of exactly that size, so a size that is
// too small fails in the second call and one that is too large fails the comparison of byte
// counts. EXPECT is used because ASSERT needs a function returning void.
bytes encode(const schema_type_ref& ref, const void* rec) {
    const lmv_size_result s = __internal_get_encoded_size(ref, rec, 0);
    EXPECT_EQ(LMV_OK, s.error) << lmv_get_error(s.error);
    bytes out(s.size);
    const lmv_result r = __internal_encode_with_buffer(ref, rec, 0, s.size, out.data());
    EXPECT_EQ(LMV_OK, r.error) << lmv_get_error(r.error);
    EXPECT_EQ(s.size, r.bytes);
    return out;
}

// Tests for the alignment malloc gives, whatever type is pointed to. Null passes as well, so
// whether a pointer is null needs its own check.
bool is_aligned(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t) == 0;
}

// ---- Round trips and the exact bytes -----------------------------------------------------------

TEST(Lumivane, EncodesEveryKindInTheDocumentedBytes) {
    // Compares with bytes written out by hand, so a mistake made alike in encoding and decoding,
    // which a round trip would hide, still shows.
    kinds_table kt;
    kinds_sample s;
    EXPECT_EQ(kinds_sample_bytes(), encode(kt.ref(), &s.k));
}

TEST(Lumivane, DecodesEveryKindIntoOneBlock) {
    kinds_table kt;
    kinds_sample s;
    // Decodes the handwritten bytes rather than the output of encode(), which keeps this test
    // independent of the encoder.
    decoded d{decode(kt.ref(), kinds_sample_bytes())};
    ASSERT_EQ(LMV_OK, d.r.error) << lmv_get_error(d.r.error);
    const all_kinds* k = d.as<all_kinds>();
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(0x80, k->flag);
    EXPECT_EQ(0xdeadbeefu, k->u32);
    EXPECT_EQ(0x0102030405060708u, k->u64);
    EXPECT_EQ(2u, k->kind);
    EXPECT_EQ(0, std::memcmp(k->raw, s.k.raw, 5));
    EXPECT_STREQ("seven77", k->text);
    EXPECT_STREQ("hello", k->str);
    EXPECT_STREQ("hi", k->opt_str);
    EXPECT_EQ(0x11223344u, k->rec.a);
    EXPECT_EQ(1, k->rec.f);
    ASSERT_NE(nullptr, k->ptr);
    EXPECT_EQ(0x01020304u, k->ptr->a);
    EXPECT_EQ(0xff, k->ptr->f);
    ASSERT_NE(nullptr, k->opt_ptr);
    EXPECT_EQ(5u, k->opt_ptr->a);
    EXPECT_EQ(3u, k->len);
    EXPECT_EQ(0, std::memcmp(k->data, s.data, 3));
    EXPECT_EQ(2u, k->opt_len);
    EXPECT_EQ(0, std::memcmp(k->opt_data, s.opt_data, 2));
    EXPECT_EQ(nullptr, k->local);  // not carried: zero
    ASSERT_NE(nullptr, k->list);
    EXPECT_EQ(nullptr, k->list->back);
    ASSERT_EQ(2u, k->list->num);
    EXPECT_EQ(0, std::memcmp(k->list->items, "\x41\x42\x43\x44\x51\x52\x53\x54", 8));
    EXPECT_EQ(3u, k->tag);
    EXPECT_EQ(0x1122334455667788u, k->u.b.w);

    // Everything lies inside the one block, records at malloc's alignment.
    const auto* lo = static_cast<const std::uint8_t*>(d.r.record);
    // 4096 is a loose bound and not the length of the block: it catches pointers to memory
    // elsewhere, such as into the input or the sample, rather than small overruns.
    const auto inside = [&](const void* p) { return p >= lo && p < lo + 4096; };
    for (const void* p : {static_cast<const void*>(k->str), static_cast<const void*>(k->opt_str),
                          static_cast<const void*>(k->ptr), static_cast<const void*>(k->opt_ptr),
                          static_cast<const void*>(k->data), static_cast<const void*>(k->opt_data),
                          static_cast<const void*>(k->list)})
        EXPECT_TRUE(inside(p));
    // Pointers to records are checked for alignment; strings and byte arrays are not, as their
    // elements can stand at any address.
    EXPECT_TRUE(is_aligned(k->ptr));
    EXPECT_TRUE(is_aligned(k->opt_ptr));
    EXPECT_TRUE(is_aligned(k->list));
}

TEST(Lumivane, KeepsNullPointersNullAndEmptyArraysPresent) {
    kinds_table kt;
    kinds_sample s;
    s.k.opt_str = nullptr;
    s.k.opt_ptr = nullptr;
    // The count has to go to 0 together with the pointer: a null nullable array with a count left
    // at 2 is refused with LMV_ERR_COUNT_WITHOUT_DATA.
    s.k.opt_len = 0;
    s.k.opt_data = nullptr;
    s.k.list = nullptr;
    s.k.len = 0;  // never-NULL array, empty
    // Tag 7 is the first comparison, so this covers alternative `a`, where the unchanged sample
    // covers `b`.
    s.k.tag = 7;
    s.k.u.a = {9, 8};
    decoded d{decode(kt.ref(), encode(kt.ref(), &s.k))};
    ASSERT_EQ(LMV_OK, d.r.error) << lmv_get_error(d.r.error);
    const all_kinds* k = d.as<all_kinds>();
    EXPECT_EQ(nullptr, k->opt_str);
    EXPECT_EQ(nullptr, k->opt_ptr);
    EXPECT_EQ(nullptr, k->opt_data);
    EXPECT_EQ(nullptr, k->list);
    // `data` is not nullable, so with no elements it must still decode to a non-null pointer.
    EXPECT_NE(nullptr, k->data);
    EXPECT_EQ(0u, k->len);
    EXPECT_EQ(7u, k->tag);
    EXPECT_EQ(9u, k->u.a.a);
    EXPECT_EQ(8, k->u.a.f);

    // A present array of no elements stays present, and a list of none is its header alone.
    item_list empty_list{};
    // `opt_len` is still 0 here, so the encoding holds count 0 and presence 1, as opposed to count
    // 0 and presence 0 in the first half of the test.
    s.k.opt_data = s.opt_data;
    s.k.list = &empty_list;
    decoded e{decode(kt.ref(), encode(kt.ref(), &s.k))};
    ASSERT_EQ(LMV_OK, e.r.error) << lmv_get_error(e.r.error);
    EXPECT_NE(nullptr, e.as<all_kinds>()->opt_data);
    ASSERT_NE(nullptr, e.as<all_kinds>()->list);
    EXPECT_EQ(0u, e.as<all_kinds>()->list->num);
}

// ---- Refusals at size and encode ---------------------------------------------------------------

struct refusal {
    const char* what;
    // Breaks one thing in a newly built sample. The lambdas capture nothing, which is what lets
    // them convert to a plain function pointer.
    void (*spoil)(kinds_sample&);
    std::uint32_t error;
};

// Each entry must be refused with the same code by the size call and by the encoder. Tag 0x103 has
// 3 as its low byte, an accepted value, so it catches a comparison made on one byte. The nullable
// array case leaves `opt_len` at 2 on purpose.
const refusal REFUSALS[] = {
    {"enum outside its program", [](kinds_sample& s) { s.k.kind = 3; }, LMV_ERR_VALUE_REJECTED},
    {"tag outside its program", [](kinds_sample& s) { s.k.tag = 0; }, LMV_ERR_VALUE_REJECTED},
    {"huge tag", [](kinds_sample& s) { s.k.tag = 0x103; }, LMV_ERR_VALUE_REJECTED},
    {"NULL string", [](kinds_sample& s) { s.k.str = nullptr; }, LMV_ERR_NULL_POINTER},
    {"NULL record pointer", [](kinds_sample& s) { s.k.ptr = nullptr; }, LMV_ERR_NULL_POINTER},
    {"NULL array", [](kinds_sample& s) { s.k.data = nullptr; }, LMV_ERR_NULL_POINTER},
    {"NULL empty array", [](kinds_sample& s) { s.k.data = nullptr, s.k.len = 0; }, LMV_ERR_NULL_POINTER},
    {"NULL nullable array with a count", [](kinds_sample& s) { s.k.opt_data = nullptr; },
     LMV_ERR_COUNT_WITHOUT_DATA},
    {"text without NUL", [](kinds_sample& s) { std::memset(s.k.text, 'x', sizeof s.k.text); },
     LMV_ERR_TEXT_UNTERMINATED},
};

TEST(Lumivane, RefusesRecordsTheTableDoesNotAllow) {
    kinds_table kt;
    for (const refusal& c : REFUSALS) {
        SCOPED_TRACE(c.what);
        kinds_sample s;
        c.spoil(s);
        const lmv_size_result size = __internal_get_encoded_size(kt.ref(), &s.k, 0);
        EXPECT_EQ(c.error, size.error);
        EXPECT_EQ(0u, size.size);
        // The encoder is told of 256 bytes and the other 256 are a guard area. The sample needs
        // 104, so the error cannot come from lack of room. The fill byte 0xee does not occur in
        // the sample's encoding, which makes leftover data stand out.
        bytes buf(512, 0xee);
        const lmv_result enc = __internal_encode_with_buffer(kt.ref(), &s.k, 0, 256, buf.data());
        EXPECT_EQ(c.error, enc.error);
        // No partial encoding is left, and nothing past the buffer is touched.
        EXPECT_TRUE(
            std::all_of(buf.begin(), buf.begin() + 256, [](std::uint8_t b) { return b == 0 || b == 0xee; }));
        EXPECT_TRUE(std::all_of(buf.begin() + 256, buf.end(), [](std::uint8_t b) { return b == 0xee; }));
    }
}

TEST(Lumivane, EncodingIntoAShortBufferFailsWithinIt) {
    kinds_table kt;
    kinds_sample s;
    const bytes want = kinds_sample_bytes();
    // Tries the 104 lengths from 0 to 103, so the buffer runs out at each possible byte, including
    // the middle of a number, a length or a string.
    for (std::uint32_t len = 0; len < want.size(); ++len) {
        SCOPED_TRACE(len);
        bytes buf(want.size() + 8, 0xee);
        const lmv_result r = __internal_encode_with_buffer(kt.ref(), &s.k, 0, len, buf.data());
        EXPECT_EQ(LMV_ERR_BUFFER_TOO_SMALL, r.error);
        // Whatever was written is cleared again; nothing at or past `len` is touched.
        for (std::size_t i = 0; i < buf.size(); ++i) {
            const bool is_kept = i < len ? buf[i] == 0x00 || buf[i] == 0xee : buf[i] == 0xee;
            ASSERT_TRUE(is_kept) << "byte " << i;
        }
    }
    bytes longer(want.size() + 3, 0xee);
    // With room to spare, `bytes` has to report the 104 bytes written and not the 107 offered.
    const lmv_result r = __internal_encode_with_buffer(kt.ref(), &s.k, 0, longer.size(), longer.data());
    EXPECT_EQ(LMV_OK, r.error);
    EXPECT_EQ(want.size(), r.bytes);
}

TEST(Lumivane, RefusesLengthsPast32Bits) {
    // A count of 2^32-1 elements of 4 bytes each cannot be carried.
    table_builder t;
    const std::uint32_t item_t = t.next();
    t.member(LAST, 0, 4, 4);
    t.end(4);
    const std::uint32_t list_t = t.next();
    t.member(SCHEMA_FLAG_LOCAL, offsetof(item_list, back), PTR);
    t.member(SCHEMA_FLAG_COUNT, offsetof(item_list, num), 4);
    t.member(SCHEMA_FLAG_ARRAY, offsetof(item_list, items), sizeof(item), 0, item_t);
    t.end(sizeof(item_list));
    // Claims 4,294,967,295 items while storing none: the product, 17,179,869,180 bytes, does not
    // fit in 32 bits. The overflow has to be noticed before an item is read, since there is no
    // memory behind this header.
    item_list huge{};
    huge.num = UINT32_MAX;
    const lmv_size_result s = __internal_get_encoded_size(t.ref(list_t), &huge, 0);
    EXPECT_EQ(LMV_ERR_LENGTH_OVERFLOW, s.error);
}

TEST(Lumivane, RejectsBadArguments) {
    kinds_table kt;
    kinds_sample s;
    bytes buf(256);
    EXPECT_EQ(LMV_ERR_BAD_ARGUMENT, __internal_get_encoded_size(kt.ref(), &s.k, 1).error);
    EXPECT_EQ(LMV_ERR_BAD_ARGUMENT, __internal_get_encoded_size(kt.ref(), nullptr, 0).error);
    EXPECT_EQ(LMV_ERR_BAD_ARGUMENT, __internal_encode_with_buffer(kt.ref(), &s.k, 0, 4, nullptr).error);
    EXPECT_EQ(LMV_ERR_BAD_ARGUMENT, __internal_decode(kt.ref(), 4, nullptr, 0).error);
    EXPECT_EQ(LMV_ERR_BAD_ARGUMENT, __internal_decode(kt.ref(), 0, buf.data(), 2).error);
    schema_type_ref beyond = kt.ref();
    // Type numbers start at 1, so `count` is still a record and count + 1 is the first number
    // outside the table. Zero, tried next, is the number that stands for no type.
    beyond.type = beyond.count + 1;
    EXPECT_EQ(LMV_ERR_BAD_SCHEMA, __internal_get_encoded_size(beyond, &s.k, 0).error);
    beyond.type = 0;
    EXPECT_EQ(LMV_ERR_BAD_SCHEMA, __internal_decode(beyond, 0, buf.data(), 0).error);
    schema_type_ref no_table = kt.ref();
    // A missing table counts as a bad argument, whereas a type number outside an existing table
    // counts as a bad schema.
    no_table.table = nullptr;
    EXPECT_EQ(LMV_ERR_BAD_ARGUMENT, __internal_get_encoded_size(no_table, &s.k, 0).error);
}

// ---- Decode rejections --------------------------------------------------------------------------

TEST(Lumivane, RejectsEveryTruncationAndTrailingBytes) {
    kinds_table kt;
    const bytes full = kinds_sample_bytes();
    for (std::size_t len = 0; len < full.size(); ++len) {
        SCOPED_TRACE(len);
        decoded d{decode(kt.ref(), bytes(full.begin(), full.begin() + len))};
        // The code is left open because it depends on the cut: the input may end inside a number,
        // or after a length that now promises more than is left.
        EXPECT_NE(LMV_OK, d.r.error);
        EXPECT_EQ(nullptr, d.r.record);
    }
    bytes longer = full;
    longer.push_back(0);
    decoded d{decode(kt.ref(), longer)};
    EXPECT_EQ(LMV_ERR_TRAILING_BYTES, d.r.error);
    EXPECT_EQ(nullptr, d.r.record);
}

// Offsets into kinds_sample_bytes().
constexpr std::size_t AT_KIND = 13;
// 13 + 4 for the enum + 5 for the raw bytes.
constexpr std::size_t AT_TEXT = 22;
// Past the text: 4 bytes of length and 7 characters, giving 33.
constexpr std::size_t AT_STR = AT_TEXT + 11;
// Past the string: 4 bytes of length and 5 characters, giving 42.
constexpr std::size_t AT_OPT_STR = AT_STR + 9;
// 7 for the optional string (presence, length, 2 characters) and 10 for the two 5-byte records
// after it, giving 59.
constexpr std::size_t AT_OPT_PTR = AT_OPT_STR + 7 + 10;
// 6 for the optional record with its presence byte and 7 for the count and three bytes of `data`,
// giving 72.
constexpr std::size_t AT_OPT_LEN = AT_OPT_PTR + 6 + 7;
// 7 for the count, presence byte and two bytes of `opt_data`, and 13 for the list (presence,
// `num`, two items of 4), giving 92.
constexpr std::size_t AT_TAG = AT_OPT_LEN + 7 + 13;

struct corruption {
    const char* what;
    std::size_t at;
    // Written over the bytes at `at`, so the input keeps its length and the members in front of
    // the change stay valid.
    bytes with;
    std::uint32_t error;
};

// Text length 8 is refused because the 8-byte field also needs room for its NUL. AT_TEXT + 6 is
// the third character, past the 4 length bytes. AT_OPT_LEN + 4 is the presence byte, cleared while
// the count stays 2. AT_OPT_LEN + 7 + 1 steps over `opt_data` and the list's presence byte to
// `num`.
const corruption CORRUPTIONS[] = {
    {"enum outside its program", AT_KIND, {0, 0, 0, 3}, LMV_ERR_VALUE_REJECTED},
    {"tag outside its program", AT_TAG, {0, 0, 0, 8}, LMV_ERR_VALUE_REJECTED},
    {"tag above a byte", AT_TAG, {0, 0, 1, 3}, LMV_ERR_VALUE_REJECTED},
    {"text as long as its field", AT_TEXT, {0, 0, 0, 8}, LMV_ERR_TEXT_TOO_LONG},
    {"text with a NUL", AT_TEXT + 6, {0}, LMV_ERR_EMBEDDED_NUL},
    {"string with a NUL", AT_STR + 5, {0}, LMV_ERR_EMBEDDED_NUL},
    {"string longer than the input", AT_STR, {0xff, 0xff, 0xff, 0xff}, LMV_ERR_LENGTH_EXCEEDS_INPUT},
    {"presence byte 2", AT_OPT_STR, {2}, LMV_ERR_BAD_PRESENCE},
    {"presence byte 0xff", AT_OPT_PTR, {0xff}, LMV_ERR_BAD_PRESENCE},
    {"absent array with a count", AT_OPT_LEN + 4, {0}, LMV_ERR_COUNT_WITHOUT_DATA},
    {"array count past the input", AT_OPT_LEN, {0x7f, 0xff, 0xff, 0xff}, LMV_ERR_LENGTH_EXCEEDS_INPUT},
    {"list count past the input", AT_OPT_LEN + 7 + 1, {0xff, 0xff, 0xff, 0xff}, LMV_ERR_LENGTH_EXCEEDS_INPUT},
};

TEST(Lumivane, RejectsAlteredInput) {
    kinds_table kt;
    for (const corruption& c : CORRUPTIONS) {
        SCOPED_TRACE(c.what);
        bytes in = kinds_sample_bytes();
        std::copy(c.with.begin(), c.with.end(), in.begin() + static_cast<std::ptrdiff_t>(c.at));
        decoded d{decode(kt.ref(), in)};
        EXPECT_EQ(c.error, d.r.error) << lmv_get_error(d.r.error);
        EXPECT_EQ(nullptr, d.r.record);
    }
}

// ---- Programs -----------------------------------------------------------------------------------

// A one-member record {u32 v} validated by `code`, and its encoding of `v`.
struct enum_case {
    table_builder t;
    std::uint32_t type = 0;
    // The program goes in first and so is record 1; the type starts right after it. Tests that
    // alter records rely on this layout.
    explicit enum_case(const bytes& code) {
        const std::uint32_t prog = t.program(code);
        type = t.next();
        t.member(LAST, 0, 4, 0, 0, prog);
        t.end(4);
    }
    std::uint32_t size_error(std::uint32_t v) const {
        // The address of `v` serves as the record, since the type is a single 4-byte member at
        // offset 0.
        return __internal_get_encoded_size(t.ref(type), &v, 0).error;
    }
    std::uint32_t decode_error(std::uint32_t v) const {
        bytes in;
        be32(in, v);
        decoded d{decode(t.ref(type), in)};
        return d.r.error;
    }
};

struct program_case {
    const char* what;
    bytes code;
    std::set<std::uint32_t> accepted;
    // When set, `accepted` is ignored and all values must pass. It is needed for programs whose
    // verdict does not depend on the value.
    bool is_accepting_all;
};

// Programs that reach a verdict in different shapes. The case with the bad tail starts like a list
// but ends with CONST 1 OR, which makes it true for all values: treating it as the list {4} would
// wrongly refuse the rest.
const program_case PROGRAMS[] = {
    {"list form", list_program({0, 1, 2, 200}), {0, 1, 2, 200}, false},
    {"list of one", list_program({9}), {9}, false},
    {"constant first", {SCHEMA_OP_CONST, 5, SCHEMA_OP_VALUE, SCHEMA_OP_EQ, SCHEMA_OP_END}, {5}, false},
    {"ors nested to the right",
     {SCHEMA_OP_VALUE, SCHEMA_OP_CONST, 1, SCHEMA_OP_EQ, SCHEMA_OP_VALUE, SCHEMA_OP_CONST, 2, SCHEMA_OP_EQ,
      SCHEMA_OP_VALUE, SCHEMA_OP_CONST, 3, SCHEMA_OP_EQ, SCHEMA_OP_OR, SCHEMA_OP_OR, SCHEMA_OP_END},
     {1, 2, 3},
     false},
    {"list form with a bad tail",  // looks like the list form until its end
     {SCHEMA_OP_VALUE, SCHEMA_OP_CONST, 4, SCHEMA_OP_EQ, SCHEMA_OP_CONST, 1, SCHEMA_OP_OR, SCHEMA_OP_END},
     {},
     true},
    {"always true", {SCHEMA_OP_CONST, 1, SCHEMA_OP_END}, {}, true},
    {"always false", {SCHEMA_OP_CONST, 0, SCHEMA_OP_END}, {}, false},
    {"comparison of constants",
     {SCHEMA_OP_CONST, 6, SCHEMA_OP_CONST, 6, SCHEMA_OP_EQ, SCHEMA_OP_END},
     {},
     true},
};

TEST(LumivaneProgram, AcceptsExactlyWhatTheProgramAccepts) {
    for (const program_case& c : PROGRAMS) {
        SCOPED_TRACE(c.what);
        enum_case e(c.code);
        // 256 and 257 have low bytes 0 and 1, which the first list accepts, so a comparison that
        // cut the value down to a byte would let them through.
        for (std::uint32_t v : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u, 200u, 256u, 257u, 0xffffffffu}) {
            SCOPED_TRACE(v);
            const std::uint32_t want =
                c.is_accepting_all || c.accepted.count(v) != 0 ? LMV_OK : LMV_ERR_VALUE_REJECTED;
            EXPECT_EQ(want, e.size_error(v));
            EXPECT_EQ(want, e.decode_error(v));
        }
    }
}

struct malformed_case {
    const char* what;
    bytes code;
};

// Values 0 to 29 take 4 + 29 * 5 + 1 = 150 bytes, which fill three 44-byte records and part of a
// fourth. The record boundaries do not follow the comparisons: byte 132, the start of the fourth
// record, is the EQ for value 26.
bytes long_list() {
    bytes values(30);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint8_t>(i);
    return list_program(values);
}

// Short codes are padded with zeros up to the record's end, and zero is not an opcode, so a
// program without END runs into a byte that is refused. The empty program and the lone zero opcode
// thus give the same record.
const malformed_case MALFORMED[] = {
    {"empty", {}},
    {"unknown opcode", {SCHEMA_OP_VALUE, 0x03, SCHEMA_OP_END}},
    {"opcode zero", {0x00}},
    {"underflow on eq", {SCHEMA_OP_VALUE, SCHEMA_OP_EQ, SCHEMA_OP_END}},
    {"underflow on or", {SCHEMA_OP_VALUE, SCHEMA_OP_OR, SCHEMA_OP_END}},
    {"nothing left at end", {SCHEMA_OP_END}},
    {"two left at end", {SCHEMA_OP_VALUE, SCHEMA_OP_VALUE, SCHEMA_OP_END}},
    {"stack overflow", bytes(17, SCHEMA_OP_VALUE)},
    {"no end", {SCHEMA_OP_VALUE, SCHEMA_OP_CONST, 1, SCHEMA_OP_EQ}},
};

TEST(LumivaneProgram, RejectsMalformedPrograms) {
    for (const malformed_case& c : MALFORMED) {
        SCOPED_TRACE(c.what);
        enum_case e(c.code);
        EXPECT_EQ(LMV_ERR_BAD_PROGRAM, e.size_error(1));
        EXPECT_EQ(LMV_ERR_BAD_PROGRAM, e.decode_error(1));
    }
    // CONST as the very last byte of the program: VALUE, 14 x (CONST 0 OR), CONST.
    bytes trailing_const{SCHEMA_OP_VALUE};
    for (int i = 0; i < 14; ++i)
        trailing_const.insert(trailing_const.end(), {SCHEMA_OP_CONST, 0, SCHEMA_OP_OR});
    trailing_const.push_back(SCHEMA_OP_CONST);
    // 1 + 14 * 3 + 1 = 44 bytes, so the operand of the final CONST would lie past the program's
    // only record. The assertion keeps the case meaningful if the record size changes, because
    // padding would otherwise follow the CONST.
    ASSERT_EQ(SCHEMA_PROGRAM_BYTES, trailing_const.size());
    EXPECT_EQ(LMV_ERR_BAD_PROGRAM, enum_case(trailing_const).size_error(1));
    // A program spanning records evaluates across them.
    enum_case spanning(long_list());
    // 29 is the last value listed and its comparison lies in the fourth record, so accepting it
    // takes all four.
    EXPECT_EQ(LMV_OK, spanning.size_error(29));
    EXPECT_EQ(LMV_ERR_VALUE_REJECTED, spanning.size_error(30));
}

TEST(LumivaneProgram, RejectsProgramsTheTableDoesNotHold) {
    // A program whose records never set LAST runs into the member after it.
    enum_case open(list_program({1}));
    // Assigning the flag drops LAST. The program's END is still within this record, but the
    // program must be refused all the same, because the table does not say where it stops.
    open.t.at(1).flags = SCHEMA_FLAG_PROGRAM;
    EXPECT_EQ(LMV_ERR_BAD_PROGRAM, open.size_error(1));
    // A program reference to a member record, or past the table.
    enum_case wrong(list_program({1}));
    // Makes the member name itself as its program. That record exists but lacks
    // SCHEMA_FLAG_PROGRAM.
    wrong.t.at(wrong.type).u.m.program_ref = wrong.type;
    EXPECT_EQ(LMV_ERR_BAD_PROGRAM, wrong.size_error(1));
    wrong.t.at(wrong.type).u.m.program_ref = 99;
    EXPECT_EQ(LMV_ERR_BAD_PROGRAM, wrong.decode_error(1));
}

TEST(LumivaneProgram, FollowsAProgramRewrittenAtTheSameAddress) {
    // Programs are remembered between calls; a table changed in place must be read afresh.
    enum_case e(long_list());  // four records
    // Makes the serializer see the program once before it is changed; without this call the rest
    // would not show whether a remembered copy is used.
    ASSERT_EQ(LMV_OK, e.size_error(10));
    // Byte 7 of the second record is byte 51 of the code. Comparison i, from 1 on, starts at 4 + 5
    // * (i - 1) with its constant two bytes later, so i = 10 gives 51.
    ASSERT_EQ(10, e.t.at(2).u.program[7]);  // the constant of the eleventh comparison
    e.t.at(2).u.program[7] = 31;
    EXPECT_EQ(LMV_ERR_VALUE_REJECTED, e.size_error(10));
    EXPECT_EQ(LMV_OK, e.decode_error(31));
    // The same bytes, but the program now ends with its first record: it has no END there.
    e.t.at(1).flags |= LAST;
    EXPECT_EQ(LMV_ERR_BAD_PROGRAM, e.size_error(1));
    // Takes the flag off again, so the program runs over four records as before. Accepting 1 shows
    // that the refusal just before was not remembered either.
    e.t.at(1).flags &= ~LAST;
    EXPECT_EQ(LMV_OK, e.decode_error(1));
}

// Seven enum members in a row, each with its own program: A, A, B, C, D, E, A, where A accepts
// 1, B 2, C 3, D 4 and E 5. Five programs are more than the serializer remembers, so the last A
// is looked up again after others have taken its place; the two A in a row are one lookup.
struct program_row {
    static constexpr std::uint32_t MEMBERS = 7;
    table_builder t;
    std::uint32_t type = 0;
    // Lets a test tell whether programs are matched by their bytes or by their place in the table.
    std::uint32_t twin = 0;  // a second program with A's bytes, at its own records
    // Elements of a braced list are evaluated left to right, so the programs A to E become records
    // 1 to 5, the twin 6 and the type starts at 7.
    program_row() {
        const std::uint32_t a = t.program(list_program({1}));
        const std::uint32_t progs[MEMBERS] = {a,
                                              a,
                                              t.program(list_program({2})),
                                              t.program(list_program({3})),
                                              t.program(list_program({4})),
                                              t.program(list_program({5})),
                                              a};
        twin = t.program(list_program({1}));
        type = t.next();
        for (std::uint32_t i = 0; i < MEMBERS; ++i)
            t.member(i + 1 == MEMBERS ? LAST : 0, 4 * i, 4, 0, 0, progs[i]);
        t.end(4 * MEMBERS);
    }
    // Size, encode and decode of the values, which must all give `want`.
    void expect(const std::uint32_t (&v)[MEMBERS], std::uint32_t want) const {
        // An array of seven 32-bit values has the layout the type describes, with offsets 0, 4, up
        // to 24, so it is passed as the record itself.
        EXPECT_EQ(want, __internal_get_encoded_size(t.ref(type), v, 0).error);
        std::uint8_t out[4 * MEMBERS];
        EXPECT_EQ(want, __internal_encode_with_buffer(t.ref(type), v, 0, sizeof out, out).error);
        bytes in;
        for (std::uint32_t x : v) be32(in, x);
        decoded d{decode(t.ref(type), in)};
        EXPECT_EQ(want, d.r.error);
    }
};

TEST(LumivaneProgram, JudgesEveryMemberByItsOwnProgramAndValue) {
    struct row_case {
        const char* what;
        std::uint32_t values[program_row::MEMBERS];
        std::uint32_t want;
    };
    // Each refused row holds one wrong value that a neighbouring program would accept. A verdict
    // or program carried over from another member would let it through: in the third row, for
    // example, B gets 1, which A has just accepted twice.
    const row_case CASES[] = {
        {"all accepted", {1, 1, 2, 3, 4, 5, 1}, LMV_OK},
        {"the second A with a value A rejects", {1, 2, 2, 3, 4, 5, 1}, LMV_ERR_VALUE_REJECTED},
        {"B right after A, with A's value", {1, 1, 1, 3, 4, 5, 1}, LMV_ERR_VALUE_REJECTED},
        {"the last A after four others", {1, 1, 2, 3, 4, 5, 2}, LMV_ERR_VALUE_REJECTED},
        {"E with D's value", {1, 1, 2, 3, 4, 4, 1}, LMV_ERR_VALUE_REJECTED},
    };
    program_row row;
    // Twice over: the first round fills the serializer's memory of programs, the second uses it.
    for (int round = 0; round < 2; ++round) {
        for (const row_case& c : CASES) {
            SCOPED_TRACE(c.what);
            row.expect(c.values, c.want);
        }
    }
    // The first member's program becomes A's twin: same bytes, other records. Rewriting the twin
    // must reject the value at the first member but not at the second, which still uses A.
    row.t.at(row.type).u.m.program_ref = row.twin;
    // Before the rewrite the twin behaves like A, so the same values still pass.
    row.expect({1, 1, 2, 3, 4, 5, 1}, LMV_OK);
    // Byte 2 is the constant in VALUE, CONST, 1, so the twin now accepts 9 in place of 1 while A's
    // own record stays as it was.
    row.t.at(row.twin).u.program[2] = 9;
    row.expect({1, 1, 2, 3, 4, 5, 1}, LMV_ERR_VALUE_REJECTED);
    row.expect({9, 1, 2, 3, 4, 5, 1}, LMV_OK);
    // The first member accepts 9 but the second still follows A, which accepts 1 alone.
    row.expect({9, 9, 2, 3, 4, 5, 1}, LMV_ERR_VALUE_REJECTED);
}

TEST(LumivaneProgram, UnionTakesTheAlternativeOfTheComparisonThatHolds) {
    // Nested ors: comparisons in order are tag 3, tag 7, so 3 names `a` and 7 names `b`.
    kinds_table kt({SCHEMA_OP_VALUE, SCHEMA_OP_CONST, 3, SCHEMA_OP_EQ, SCHEMA_OP_VALUE, SCHEMA_OP_CONST, 7,
                    SCHEMA_OP_EQ, SCHEMA_OP_OR, SCHEMA_OP_END});
    kinds_sample s;
    s.k.tag = 3;
    s.k.u.a = {0xa1a2a3a4, 0xa5};
    bytes enc = encode(kt.ref(), &s.k);
    // The last 9 bytes are the tag, 4, and `inner`, 5. Had `b` been taken, the union would have
    // filled 8 bytes and the tag would not line up.
    bytes tail(enc.end() - 9, enc.end());
    EXPECT_EQ((bytes{0, 0, 0, 3, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5}), tail);
    decoded d{decode(kt.ref(), enc)};
    ASSERT_EQ(LMV_OK, d.r.error);
    EXPECT_EQ(0xa1a2a3a4u, d.as<all_kinds>()->u.a.a);

    // A verdict of true that no comparison gave names no alternative.
    kinds_table always({SCHEMA_OP_CONST, 1, SCHEMA_OP_END});
    // The same program is fine on an enum member, where the verdict is enough. A union also needs
    // to know which comparison held, and here there is none.
    EXPECT_EQ(LMV_ERR_BAD_PROGRAM, __internal_get_encoded_size(always.ref(), &s.k, 0).error);
    // More comparisons than alternatives: the third names a record that is not one.
    kinds_table three(list_program({7, 3, 1}));
    // Tag 1 is the third comparison. The alternatives are records u_t and u_t + 1, and the record
    // after them is already the first member of all_kinds.
    s.k.tag = 1;
    EXPECT_EQ(LMV_ERR_BAD_SCHEMA, __internal_get_encoded_size(three.ref(), &s.k, 0).error);
}

// ---- Malformed tables and nesting ---------------------------------------------------------------

TEST(Lumivane, RejectsMalformedTables) {
    kinds_sample s;
    bytes in = kinds_sample_bytes();
    // Both directions must report the schema error. The sample and the input are valid for the
    // unaltered table, so the altered record is the sole cause. Each block below builds its own
    // table so that changes don't add up.
    const auto check = [&](kinds_table& kt, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(LMV_ERR_BAD_SCHEMA, __internal_get_encoded_size(kt.ref(), &s.k, 0).error);
        decoded d{decode(kt.ref(), in)};
        EXPECT_EQ(LMV_ERR_BAD_SCHEMA, d.r.error);
        EXPECT_EQ(nullptr, d.r.record);
    };
    // Members of all_kinds by their index in declaration order.
    constexpr std::uint32_t TEXT = 5, REC = 8, LEN = 11, TAG = 18;
    {
        kinds_table kt;  // an untyped pointer without a count before it
        // Without the flag `len` is an ordinary 4-byte number with the same encoding, so what is
        // left to refuse is that `data` has no count to go by.
        kt.t.at(kt.top + LEN).flags = 0;
        check(kt, "pointer without count");
    }
    {
        kinds_table kt;  // an inline array without its count
        kt.t.at(kt.list_t + 1).flags = 0;
        check(kt, "inline array without count");
    }
    {
        kinds_table kt;  // a member that lies past its record
        // Moves the one-byte member `f` to the offset equal to the record's size, the first byte
        // outside it.
        kt.t.at(kt.inner_t + 1).u.m.member_offset = sizeof(inner);
        check(kt, "member past the record");
    }
    {
        kinds_table kt;  // a union before any tag
        // The tag keeps its program and its value still passes, but the union after it no longer
        // has a tag to choose by.
        kt.t.at(kt.top + TAG).flags = 0;
        check(kt, "union without tag");
    }
    {
        kinds_table kt;  // a text whose count disagrees with its size
        kt.t.at(kt.top + TEXT).u.m.count = 4;
        check(kt, "text count");
    }
    {
        kinds_table kt;  // a type reference past the table
        // The table holds 37 records, so 500 names nothing.
        kt.t.at(kt.top + REC).u.m.type_ref = 500;
        check(kt, "type past the table");
    }
}

struct chain_table {
    table_builder t;
    std::uint32_t type = 0;
    chain_table() {
        // The number is saved before the members are appended, which lets `next` refer to the type
        // it belongs to.
        type = t.next();
        t.member(0, offsetof(chain, v), 4);
        t.member(SCHEMA_FLAG_POINTER | SCHEMA_FLAG_NULLABLE | LAST, offsetof(chain, next), PTR, 0, type);
        t.end(sizeof(chain));
    }
};

TEST(Lumivane, BoundsNestingInBothDirections) {
    chain_table ct;
    std::vector<chain> links(40);
    // Links each element to the one after it; the last is set apart because it has no successor.
    // Starting at links[20] gives 20 nested records, and starting at links[0] gives 40.
    for (std::size_t i = 0; i + 1 < links.size(); ++i)
        links[i] = {static_cast<std::uint32_t>(i), &links[i + 1]};
    links.back() = {39, nullptr};
    EXPECT_EQ(LMV_OK, __internal_get_encoded_size(ct.t.ref(ct.type), &links[20], 0).error);
    EXPECT_EQ(LMV_ERR_NESTING, __internal_get_encoded_size(ct.t.ref(ct.type), &links[0], 0).error);

    bytes deep;
    // One record takes 5 bytes, its value and a presence byte, and the record pointed to follows
    // in place. Forty of these and a closing one with presence 0 make 41 nested records.
    for (int i = 0; i < 40; ++i) be32(deep, 1), deep.push_back(1);
    be32(deep, 1), deep.push_back(0);
    decoded d{decode(ct.t.ref(ct.type), deep)};
    EXPECT_EQ(LMV_ERR_NESTING, d.r.error);
    EXPECT_EQ(nullptr, d.r.record);

    bytes shallow;
    for (int i = 0; i < 3; ++i) be32(shallow, static_cast<std::uint32_t>(i)), shallow.push_back(1);
    be32(shallow, 3), shallow.push_back(0);
    decoded ok{decode(ct.t.ref(ct.type), shallow)};
    ASSERT_EQ(LMV_OK, ok.r.error);
    const chain* c = ok.as<chain>();
    // Moves to `next` after checking it, so when the loop ends `c` stands at the fourth and last
    // record.
    for (std::uint32_t i = 0; i < 3; ++i, c = c->next) {
        EXPECT_EQ(i, c->v);
        EXPECT_TRUE(is_aligned(c->next));
    }
    EXPECT_EQ(3u, c->v);
    EXPECT_EQ(nullptr, c->next);
}

// Small records are decoded in one pass through a stack buffer, the rest in two; the sizes and
// pointer counts below cross from one to the other, and both must give the same record and errors.
TEST(Lumivane, DecodesAlikeOnEitherSideOfTheOnePassLimit) {
    chain_table ct;
    for (std::uint32_t links : {1u, 15u, 16u, 17u, 18u, 31u}) {
        SCOPED_TRACE(links);
        bytes in;
        // Writes `links` records in all: links - 1 with a successor, numbered from 0, and then the
        // closing one.
        for (std::uint32_t i = 0; i + 1 < links; ++i) be32(in, i), in.push_back(1);
        be32(in, links - 1), in.push_back(0);
        decoded d{decode(ct.t.ref(ct.type), in)};
        ASSERT_EQ(LMV_OK, d.r.error) << lmv_get_error(d.r.error);
        const chain* c = d.as<chain>();
        for (std::uint32_t i = 0; i + 1 < links; ++i, c = c->next) ASSERT_EQ(i, c->v);
        EXPECT_EQ(links - 1, c->v);
        EXPECT_EQ(nullptr, c->next);
        in.push_back(0);
        // The result is dropped without a `decoded` to free it, since a failed decode gives back
        // no record.
        EXPECT_EQ(LMV_ERR_TRAILING_BYTES, decode(ct.t.ref(ct.type), in).error);
    }

    kinds_table kt;
    for (std::uint32_t len : {0u, 1700u, 1750u, 1800u, 1850u, 1900u, 1950u, 2000u, 2050u, 4000u}) {
        SCOPED_TRACE(len);
        kinds_sample s;
        std::vector<std::uint8_t> data(len + 1);  // never empty: `data` may not be NULL
        // A pattern that changes from byte to byte, so data copied from a shifted position would
        // not compare equal.
        for (std::uint32_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        s.k.len = len;
        s.k.data = data.data();
        const bytes enc = encode(kt.ref(), &s.k);
        decoded d{decode(kt.ref(), enc)};
        ASSERT_EQ(LMV_OK, d.r.error) << lmv_get_error(d.r.error);
        const all_kinds* k = d.as<all_kinds>();
        ASSERT_EQ(len, k->len);
        EXPECT_TRUE(len == 0 || std::memcmp(k->data, data.data(), len) == 0);
        EXPECT_STREQ("hi", k->opt_str);
        EXPECT_EQ(0x01020304u, k->ptr->a);
        ASSERT_EQ(2u, k->list->num);
        EXPECT_EQ(0x1122334455667788u, k->u.b.w);
        // Encoding the decoded record again must give the input back, which covers the members not
        // checked one by one above.
        EXPECT_EQ(enc, encode(kt.ref(), k));
        // Samples the cuts in steps of 97 instead of trying all of them; at length 4000 the input
        // is 4101 bytes and this makes 43 attempts.
        for (std::size_t cut = 0; cut < enc.size(); cut += 97) {
            decoded t{decode(kt.ref(), bytes(enc.begin(), enc.begin() + static_cast<std::ptrdiff_t>(cut)))};
            EXPECT_NE(LMV_OK, t.r.error);
            EXPECT_EQ(nullptr, t.r.record);
        }
        bytes bad_tag = enc;
        // The last 8 bytes are the union's `b`, so the byte before them is the low byte of the
        // big-endian tag. It turns 3 into 9, which the program {7, 3} refuses.
        bad_tag[bad_tag.size() - 9] = 9;  // the tag's low byte: no alternative
        EXPECT_EQ(LMV_ERR_VALUE_REJECTED, decode(kt.ref(), bad_tag).error);
    }
}

TEST(Lumivane, NamesEveryError) {
    std::set<std::string> texts;
    for (std::uint32_t e = 0; e < LMV_ERROR_COUNT; ++e) {
        ASSERT_NE(nullptr, lmv_get_error(e));
        // insert() reports false for a text already in the set, so two codes sharing a description
        // fail here.
        EXPECT_TRUE(texts.insert(lmv_get_error(e)).second) << e;
    }
    EXPECT_STREQ("input truncated", lmv_get_error(LMV_ERR_TRUNCATED));
    EXPECT_STREQ("value rejected by program", lmv_get_error(LMV_ERR_VALUE_REJECTED));
    EXPECT_STREQ("trailing bytes", lmv_get_error(LMV_ERR_TRAILING_BYTES));
    // LMV_ERROR_COUNT is the first number that is not an error code, which makes it the boundary
    // case; UINT32_MAX is the far end.
    EXPECT_STREQ("unknown error", lmv_get_error(LMV_ERROR_COUNT));
    EXPECT_STREQ("unknown error", lmv_get_error(UINT32_MAX));
}

}  // namespace
