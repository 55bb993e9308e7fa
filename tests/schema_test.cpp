// The schema table against the agreed description (support/schema_rows.h): every record's flags,
// names, counts, references and program bytes, and member offsets and sizes against the
// compiler's layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "veskutils_tool.h"
#include "schema_rows.h"
#include "veskutils/schema.h"

namespace {

using vesk_test::SchemaRow;

std::string name_of(const char* name) {
    return name == nullptr ? "(null)" : name;
}

TEST(SchemaTable, HoldsEveryRecordAsDescribed) {
    const std::vector<SchemaRow>& rows = vesk_test::schema_rows();
    // An ASSERT, because the loop below indexes the table by the number of rows and would run past
    // its end if the table were shorter.
    ASSERT_EQ(vesk::SCHEMA_RECORD_COUNT, rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SchemaRow& want = rows[i];
        const schema_record& got = vesk::schema_table[i];
        // Records are numbered from 1 in messages, as the references between records count them.
        SCOPED_TRACE("record " + std::to_string(i + 1) + " " + name_of(want.type_name) + "." +
                     name_of(want.member_name));
        EXPECT_EQ(want.flags, got.flags);
        EXPECT_EQ(name_of(want.type_name), name_of(got.type_name));
        EXPECT_EQ(name_of(want.member_name), name_of(got.member_name));
        EXPECT_EQ(0u, got.reserved3[0]);
        EXPECT_EQ(0u, got.reserved3[1]);
        // A row without a type name is part of a program. Its union holds program bytes, so
        // reading it through the member fields would compare meaningless numbers.
        if (want.type_name == nullptr) continue;  // program bytes: ProgramsHoldTheirComparisons
        EXPECT_EQ(want.offset, got.u.m.member_offset);
        EXPECT_EQ(want.size, got.u.m.member_size);
        EXPECT_EQ(want.count, got.u.m.count);
        EXPECT_EQ(want.type_ref, got.u.m.type_ref);
        EXPECT_EQ(want.program_ref, got.u.m.program_ref);
        EXPECT_EQ(0u, got.u.m.reserved0);
        // The reserved words have no counterpart in the agreed rows; they must simply be zero.
        for (std::uint32_t word : got.u.m.reserved1) EXPECT_EQ(0u, word);
        for (std::uint32_t word : got.u.m.reserved2) EXPECT_EQ(0u, word);
    }
}

// Whether row `n` (from 1) is the first record of its type or program.
bool starts_a_type(const std::vector<SchemaRow>& rows, std::uint32_t n) {
    // Zero means "no reference" and a number beyond the table leads nowhere, so neither starts
    // anything. The test also keeps the indexing below in range.
    if (n < 1 || n > rows.size()) return false;
    if (n == 1) return true;
    const SchemaRow& before = rows[n - 2];
    const SchemaRow& row = rows[n - 1];
    // Programs have no name to tell them apart. One starts after a typed record, or right after a
    // program record that carries the last flag, which separates two programs that stand side by
    // side.
    if (row.type_name == nullptr)
        return before.type_name != nullptr || (before.flags & SCHEMA_FLAG_LAST) != 0;
    // Compared by text, since equal names need not share one address.
    return before.type_name == nullptr || std::strcmp(before.type_name, row.type_name) != 0;
}

// Each type's records stand together, once; every reference leads to the first record of a
// type, and every program reference to the first record of a program.
TEST(SchemaTable, TypesSpanTheirRecordsAndReferencesLeadToTheirStarts) {
    // This checks the agreed rows themselves; the comparison of table and rows in
    // HoldsEveryRecordAsDescribed carries the result over to the table.
    const std::vector<SchemaRow>& rows = vesk_test::schema_rows();
    std::set<std::string> seen;
    for (std::uint32_t n = 1; n <= rows.size(); ++n) {
        const SchemaRow& row = rows[n - 1];
        SCOPED_TRACE("record " + std::to_string(n) + " " + name_of(row.type_name) + "." +
                     name_of(row.member_name));
        if (starts_a_type(rows, n) && row.type_name != nullptr) {
            // The insert fails when a type name starts a second run, as the rows A, A, B, A would
            // do at the last one.
            EXPECT_TRUE(seen.insert(row.type_name).second) << "the type's records do not stand together";
        }
        if (row.type_name == nullptr) continue;
        if (row.type_ref != 0) {
            // The target must both start a run and be of the right kind: typed here, without a
            // type name for a program reference below. A start alone would let the two kinds be
            // mixed up.
            EXPECT_TRUE(starts_a_type(rows, row.type_ref));
            EXPECT_NE(nullptr, rows[row.type_ref - 1].type_name);
        }
        if (row.program_ref != 0) {
            EXPECT_TRUE(starts_a_type(rows, row.program_ref));
            EXPECT_EQ(nullptr, rows[row.program_ref - 1].type_name);
        }
    }
}

// Program 1 accepts 0..20; the two union programs list the tags in declaration order.
constexpr std::uint8_t ENUM_PROGRAM[] = {
    0x09, 0x0b, 0,    0x02, 0x09, 0x0b, 1,  0x02, 0x08, 0x09, 0x0b, 2,  0x02, 0x08, 0x09,
    0x0b, 3,    0x02, 0x08, 0x09, 0x0b, 4,  0x02, 0x08, 0x09, 0x0b, 5,  0x02, 0x08, 0x09,
    0x0b, 6,    0x02, 0x08, 0x09, 0x0b, 7,  0x02, 0x08, 0x09, 0x0b, 8,  0x02, 0x08, 0x09,
    0x0b, 9,    0x02, 0x08, 0x09, 0x0b, 10, 0x02, 0x08, 0x09, 0x0b, 11, 0x02, 0x08, 0x09,
    0x0b, 12,   0x02, 0x08, 0x09, 0x0b, 13, 0x02, 0x08, 0x09, 0x0b, 14, 0x02, 0x08, 0x09,
    0x0b, 15,   0x02, 0x08, 0x09, 0x0b, 16, 0x02, 0x08, 0x09, 0x0b, 17, 0x02, 0x08, 0x09,
    0x0b, 18,   0x02, 0x08, 0x09, 0x0b, 19, 0x02, 0x08, 0x09, 0x0b, 20, 0x02, 0x08, 0x01};
// The value 13 comes right after 9 here, ahead of 10, 11 and 12. The other values keep the order
// of ENUM_PROGRAM, so the two arrays have the same length.
constexpr std::uint8_t CASE_PROGRAM[] = {
    0x09, 0x0b, 0,    0x02, 0x09, 0x0b, 1,  0x02, 0x08, 0x09, 0x0b, 2,  0x02, 0x08, 0x09,
    0x0b, 3,    0x02, 0x08, 0x09, 0x0b, 4,  0x02, 0x08, 0x09, 0x0b, 5,  0x02, 0x08, 0x09,
    0x0b, 6,    0x02, 0x08, 0x09, 0x0b, 7,  0x02, 0x08, 0x09, 0x0b, 8,  0x02, 0x08, 0x09,
    0x0b, 9,    0x02, 0x08, 0x09, 0x0b, 13, 0x02, 0x08, 0x09, 0x0b, 10, 0x02, 0x08, 0x09,
    0x0b, 11,   0x02, 0x08, 0x09, 0x0b, 12, 0x02, 0x08, 0x09, 0x0b, 14, 0x02, 0x08, 0x09,
    0x0b, 15,   0x02, 0x08, 0x09, 0x0b, 16, 0x02, 0x08, 0x09, 0x0b, 17, 0x02, 0x08, 0x09,
    0x0b, 18,   0x02, 0x08, 0x09, 0x0b, 19, 0x02, 0x08, 0x09, 0x0b, 20, 0x02, 0x08, 0x01};
// The test copies 105 bytes through a bare pointer that carries no length, so both arrays must
// have exactly that size.
static_assert(sizeof ENUM_PROGRAM == 105 && sizeof CASE_PROGRAM == 105);

// A program's first record, numbered from 1, and the 105 bytes expected from there on.
struct ProgramCase {
    std::uint32_t first;
    const std::uint8_t* bytes;
};
// Programs 166 and 190 are separate copies in the table but must hold the same bytes.
constexpr ProgramCase PROGRAM_CASES[] = {{1, ENUM_PROGRAM}, {166, CASE_PROGRAM}, {190, CASE_PROGRAM}};

TEST(SchemaTable, ProgramsHoldTheirComparisons) {
    // Program bytes held by one record. 105 bytes fill two records and 17 bytes of a third, so 27
    // zero bytes must follow.
    constexpr std::size_t per_record = 44;
    for (const ProgramCase& c : PROGRAM_CASES) {
        SCOPED_TRACE("program " + std::to_string(c.first));
        std::vector<std::uint8_t> want(3 * per_record, 0);  // zero after the end
        std::memcpy(want.data(), c.bytes, 105);
        for (std::size_t i = 0; i < want.size(); ++i) {
            // Steps from record to record every 44 bytes. Byte 100 of program 166 is byte 12 of
            // record 168, which is index 167.
            const schema_record& r = vesk::schema_table[c.first - 1 + i / per_record];
            EXPECT_EQ(want[i], r.u.program[i % per_record]) << "byte " << i;
        }
    }
}

TEST(SchemaTable, TopLevelTypesNameTheEnvelopes) {
    EXPECT_EQ(223u, vesk::msg_request_schema.type);
    EXPECT_EQ(231u, vesk::msg_request_schema.count);
    // Request and reply share one table and differ only in the record where they begin.
    EXPECT_EQ(vesk::schema_table, vesk::msg_request_schema.table);
    EXPECT_EQ(227u, vesk::msg_reply_schema.type);
    EXPECT_EQ(231u, vesk::msg_reply_schema.count);
    EXPECT_EQ(vesk::schema_table, vesk::msg_reply_schema.table);
    // The union's size stands in the member that holds it.
    EXPECT_EQ(sizeof(msg_request_data), vesk::schema_table[225 - 1].u.m.member_size);
    // Written as 230 - 1 to keep the record number visible; the table itself is indexed from 0.
    EXPECT_EQ(sizeof(msg_reply_data), vesk::schema_table[230 - 1].u.m.member_size);
}

}  // namespace
