// The library's schema walker against the serializer's own reader of the table. The walker
// builds a sample of every record type of the table (and of each envelope with every union
// alternative) by its own reading of where types end, what each member is and which record is an
// array's element; the serializer must encode it, read no byte the walker calls unused, and
// decode it into a record that the walker reads back equal. Where the walker finds a type that
// cannot be encoded, the serializer must refuse it.
#include "schema_walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumivane.h"
#include "msg_samples.h"
#include "veskutils_tool.h"

namespace {

namespace walk = vesk::schema_walk;
using std::uint32_t;
using std::uint8_t;
using walk::member_kind;

constexpr const walk::table& TABLE = vesk::SCHEMA_TABLE;
// Elements of every array of a sample: more than one, so that a wrong element size shows.
constexpr uint32_t ELEMENTS = 3;
// Unused bytes past the end of every block, which the serializer must not read either.
constexpr std::size_t GUARD = 32;

const schema_record& rec(uint32_t number) {
    return *walk::record_at(TABLE, number);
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

// The inline array member of record type `type`, if it has one.
const schema_record* inline_array_of(uint32_t type) {
    const uint32_t end = *walk::terminator_of(TABLE, type);
    for (uint32_t n = type; n < end; ++n) {
        if (walk::kind_of(TABLE, rec(n)) == member_kind::inline_array) return &rec(n);
    }
    return nullptr;
}

// Bytes that a record of `type` takes in its own block, its inline array's elements included.
std::size_t block_size(uint32_t type) {
    std::size_t size = *walk::record_size(TABLE, type);
    if (const schema_record* a = inline_array_of(type))
        size = std::max<std::size_t>(size, a->u.m.member_offset + std::size_t{ELEMENTS} * a->u.m.member_size);
    return size;
}

// Why the walker finds record type `type` not encodable (an array pointer or inline array
// without its count, an inline array that does not end the record, a member of no kind), or
// empty when it is.
std::string unencodable(uint32_t type, uint32_t depth = 1) {
    if (depth > walk::MAX_DEPTH) return "nested too deep";
    const std::optional<uint32_t> end = walk::terminator_of(TABLE, type);
    if (!end) return "no terminator";
    for (uint32_t n = type; n < *end; ++n) {
        const schema_record& m = rec(n);
        const std::string name = m.member_name != nullptr ? m.member_name : "?";
        switch (walk::kind_of(TABLE, m)) {
            case member_kind::invalid:
                return name + " has no kind";
            case member_kind::array_pointer:
            case member_kind::untyped_pointer:
                if (walk::count_of(TABLE, type, n) == nullptr) return name + " has no count";
                if (const uint32_t element = m.u.m.type_ref != 0 ? rec(m.u.m.type_ref).u.m.type_ref : 0;
                    element != 0) {
                    if (std::string why = unencodable(element, depth + 1); !why.empty()) return why;
                }
                break;
            case member_kind::inline_array:
                if (walk::count_of(TABLE, type, n) == nullptr || n + 1 != *end)
                    return name + " is no counted array at the record's end";
                [[fallthrough]];
            case member_kind::record:
            case member_kind::record_pointer:
                if (std::string why = unencodable(m.u.m.type_ref, depth + 1); !why.empty()) return why;
                break;
            default:
                break;
        }
    }
    return "";
}

// A sample record, built by the walker alone: every member a value of its own, every array
// ELEMENTS long, every block first filled with `filler` so that unused bytes show if read. An
// array without its count is filled all the same, for the serializer to refuse.
class sample {
public:
    sample(uint8_t filler, bool are_nullables_null)
        : filler_(filler), are_nullables_null_(are_nullables_null) {}

    // A record of `type` whose union (if any) holds alternative `alternative`.
    uint8_t* build(uint32_t type, uint32_t alternative) {
        alternative_ = alternative;
        uint8_t* top = block(block_size(type));
        fill(type, top);
        return top;
    }

private:
    uint8_t* block(std::size_t size) {
        blocks_.push_back(std::make_unique<uint8_t[]>(size + GUARD));
        std::memset(blocks_.back().get(), filler_, size + GUARD);
        return blocks_.back().get();
    }

    uint8_t next() { return static_cast<uint8_t>(++counter_ == filler_ ? ++counter_ : counter_); }

    void fill_elements(uint32_t element_type, uint32_t element_size, uint8_t* data) {
        for (uint32_t i = 0; i < ELEMENTS; ++i) {
            uint8_t* at = data + std::size_t{i} * element_size;
            if (element_type == 0) {
                for (uint32_t k = 0; k < element_size; ++k) at[k] = next();
            } else {
                fill(element_type, at);
            }
        }
    }

    void fill(uint32_t type, uint8_t* base) {
        const uint32_t end = *walk::terminator_of(TABLE, type);
        // The tag names the union's alternative by that union's case label.
        uint32_t union_program = 0;
        for (uint32_t n = type; n < end; ++n) {
            if (walk::kind_of(TABLE, rec(n)) == member_kind::union_of) union_program = rec(n).u.m.program_ref;
        }
        for (uint32_t n = type; n < end; ++n) {
            const schema_record& m = rec(n);
            uint8_t* at = base + m.u.m.member_offset;
            const uint32_t size = m.u.m.member_size;
            const bool is_null = are_nullables_null_ && walk::has(m, SCHEMA_FLAG_NULLABLE);
            switch (walk::kind_of(TABLE, m)) {
                case member_kind::flag:
                    *at = 1;
                    break;
                case member_kind::u32:
                    store<uint32_t>(at, 0x01020300u + next());
                    break;
                case member_kind::u64:
                    store<std::uint64_t>(at, 0x0102030405060700ull + next());
                    break;
                case member_kind::enumeration:
                    // Other enumerations take the last value their program lists.
                    if (walk::has(m, SCHEMA_FLAG_TAG) && union_program != 0)
                        store<uint32_t>(at, *walk::case_label(TABLE, union_program, alternative_));
                    else
                        store<uint32_t>(at,
                                        *walk::case_label(TABLE, m.u.m.program_ref,
                                                          walk::case_count(TABLE, m.u.m.program_ref) - 1));
                    break;
                case member_kind::bytes:
                    for (uint32_t k = 0; k < size; ++k) at[k] = next();
                    break;
                case member_kind::text:
                    std::memset(at, 0, size);
                    for (uint32_t k = 0; k + 1 < size && k < 3; ++k)
                        at[k] = static_cast<uint8_t>('a' + next() % 26);
                    break;
                case member_kind::string: {
                    char* s = nullptr;
                    if (!is_null) {
                        s = reinterpret_cast<char*>(block(3));
                        s[0] = static_cast<char>('a' + next() % 26);
                        s[1] = 'z';
                        s[2] = '\0';
                    }
                    store(at, s);
                    break;
                }
                case member_kind::record:
                    fill(m.u.m.type_ref, at);
                    break;
                case member_kind::record_pointer: {
                    uint8_t* p = is_null ? nullptr : block(block_size(m.u.m.type_ref));
                    if (p != nullptr) fill(m.u.m.type_ref, p);
                    store(at, p);
                    break;
                }
                case member_kind::array_pointer:
                case member_kind::untyped_pointer: {
                    const schema_record* count = walk::count_of(TABLE, type, n);
                    const uint32_t element_type = m.u.m.type_ref != 0 ? rec(m.u.m.type_ref).u.m.type_ref : 0;
                    const uint32_t element_size =
                        m.u.m.type_ref != 0 ? rec(m.u.m.type_ref).u.m.member_size : 1;
                    uint8_t* p = is_null ? nullptr : block(std::size_t{ELEMENTS} * element_size);
                    if (p != nullptr) fill_elements(element_type, element_size, p);
                    store(at, p);
                    if (count != nullptr)
                        store<uint32_t>(base + count->u.m.member_offset, p != nullptr ? ELEMENTS : 0);
                    break;
                }
                case member_kind::inline_array: {
                    const schema_record* count = walk::count_of(TABLE, type, n);
                    fill_elements(m.u.m.type_ref, size, at);
                    if (count != nullptr) store<uint32_t>(base + count->u.m.member_offset, ELEMENTS);
                    break;
                }
                case member_kind::union_of: {
                    const schema_record* a = walk::alternative(TABLE, m, alternative_);
                    ASSERT_NE(nullptr, a);
                    fill(a->u.m.type_ref, at + a->u.m.member_offset);
                    break;
                }
                case member_kind::placeholder:
                    *at = 0;
                    break;
                case member_kind::count:  // set with the array it counts
                case member_kind::local:  // left as filler: it is not encoded
                case member_kind::invalid:
                    break;
            }
        }
    }

    uint8_t filler_;
    bool are_nullables_null_;
    uint32_t alternative_ = 0;
    uint8_t counter_ = 0;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

schema_type_ref type_ref_of(uint32_t type) {
    return schema_type_ref{type, vesk::SCHEMA_RECORD_COUNT, vesk::schema_table};
}

std::vector<uint8_t> encode(uint32_t type, const uint8_t* record) {
    const lmv_size_result size = __internal_get_encoded_size(type_ref_of(type), record, 0);
    EXPECT_EQ(static_cast<uint32_t>(LMV_OK), size.error) << lmv_get_error(size.error);
    std::vector<uint8_t> out(size.size);
    const lmv_result r = __internal_encode_with_buffer(type_ref_of(type), record, 0, size.size, out.data());
    EXPECT_EQ(static_cast<uint32_t>(LMV_OK), r.error) << lmv_get_error(r.error);
    EXPECT_EQ(size.size, r.bytes);
    return out;
}

// Encodes the sample of `type` with `alternative` built over two fillers, which must give the
// same bytes, and decodes them into a record the walker reads back equal.
void expect_round_trip(uint32_t type, uint32_t alternative, bool are_nullables_null) {
    sample over_zeros(0x00, are_nullables_null);
    sample over_ones(0xff, are_nullables_null);
    const uint8_t* a = over_zeros.build(type, alternative);
    const uint8_t* b = over_ones.build(type, alternative);
    ASSERT_EQ("", vesk_test::record_difference(type, a, b)) << "the walker's two samples differ";
    const std::vector<uint8_t> bytes = encode(type, a);
    EXPECT_EQ(bytes, encode(type, b)) << "the serializer read bytes that the walker leaves unused";
    const lmv_result decoded =
        __internal_decode(type_ref_of(type), static_cast<uint32_t>(bytes.size()), bytes.data(), 0);
    ASSERT_EQ(static_cast<uint32_t>(LMV_OK), decoded.error) << lmv_get_error(decoded.error);
    EXPECT_EQ("", vesk_test::record_difference(type, a, decoded.record));
    std::free(decoded.record);
}

TEST(SchemaWalk, FindsEveryTypeOfTheTableOneAfterAnother) {
    uint32_t types = 0;
    uint32_t number = 1;
    while (number <= TABLE.count) {
        const uint32_t extent = walk::type_extent(TABLE, number);
        ASSERT_NE(0u, extent) << "no type starts at record " << number;
        number += extent;
        ++types;
    }
    EXPECT_EQ(TABLE.count + 1, number);
    EXPECT_EQ(65u, types);  // 62 types and 3 programs
}

TEST(SchemaWalk, AgreesWithTheSerializerOnEveryRecordType) {
    uint32_t record_types = 0;
    uint32_t refused = 0;
    for (uint32_t number = 1; number <= TABLE.count; number += walk::type_extent(TABLE, number)) {
        const schema_record& first = rec(number);
        // Programs, array elements and unions are read through the members that refer to them.
        if (walk::is_program(first) || walk::is_array_element(first) ||
            walk::union_member_of(TABLE, number) != nullptr)
            continue;
        SCOPED_TRACE(std::string(first.type_name) + " (type " + std::to_string(number) + ")");
        ++record_types;
        if (const std::string why = unencodable(number); !why.empty()) {
            // The walker's reason must be the serializer's too: it refuses the table, not a value.
            ++refused;
            sample s(0, false);
            const lmv_size_result size =
                __internal_get_encoded_size(type_ref_of(number), s.build(number, 0), 0);
            EXPECT_EQ(static_cast<uint32_t>(LMV_ERR_BAD_SCHEMA), size.error) << why;
            continue;
        }
        // Every alternative of a union the type holds, directly or below.
        uint32_t alternatives = 1;
        const uint32_t end = *walk::terminator_of(TABLE, number);
        for (uint32_t n = number; n < end; ++n) {
            if (walk::kind_of(TABLE, rec(n)) == member_kind::union_of)
                alternatives = walk::case_count(TABLE, rec(n).u.m.program_ref);
        }
        for (uint32_t alternative = 0; alternative < alternatives; ++alternative) {
            SCOPED_TRACE("alternative " + std::to_string(alternative));
            expect_round_trip(number, alternative, false);
            expect_round_trip(number, alternative, true);
        }
    }
    EXPECT_EQ(58u, record_types);  // the envelopes included
    EXPECT_EQ(1u, refused);        // vesk_chap_client_args: its challenge has no count before it
}

}  // namespace
