// The records' layout on the 32-bit target: every record's size and every member's offset and
// size as the daemon and its clients agree on them (support/schema_rows.h), in memory and in
// the schema table. On a 64-bit host the numbers do not apply (pointers widen) and the tests skip.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veskutils_tool.h"
#include "schema_rows.h"
#include "veskutils/schema.h"

namespace {

constexpr bool IS_32_BIT = sizeof(void*) == 4;
constexpr const char* SKIP_64_BIT =
    "the agreed layout is the 32-bit target's; on this host pointers are wider and the table "
    "follows the host (run this test on the target, e.g. under qemu for mips and mipsel)";

using vesk_test::SchemaRow;

// The rows of the agreed description that are a member of a C record.
bool is_member(const SchemaRow& r) {
    return r.type_name != nullptr && std::string_view(r.member_name) != vesk_test::TERMINATOR_NAME &&
           std::string_view(r.member_name) != vesk_test::ELEMENT_NAME;
}

bool is_terminator(const SchemaRow& r) {
    return r.type_name != nullptr && std::string_view(r.member_name) == vesk_test::TERMINATOR_NAME;
}

// The number of the first record of type `name`, 0 if none.
std::uint32_t type_number(std::string_view name) {
    for (std::uint32_t n = 1; n <= vesk::SCHEMA_RECORD_COUNT; ++n) {
        const char* type_name = vesk::schema_table[n - 1].type_name;
        if (type_name != nullptr && name == type_name) return n;
    }
    return 0;
}

// The numbers are the 32-bit target's: elsewhere every test skips, saying why.
class Layout : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IS_32_BIT) GTEST_SKIP() << SKIP_64_BIT;
    }
};

// vesk_handle_list's size is its header; the handles follow it.
TEST_F(Layout, RecordsHaveTheTargetSizes) {
    for (const SchemaRow& r : vesk_test::schema_rows()) {
        if (!is_terminator(r)) continue;
        SCOPED_TRACE(r.type_name);
        EXPECT_EQ(r.target_offset, r.offset);
    }
    for (const vesk_test::UnionLayout& u : vesk_test::UNION_LAYOUTS) {
        SCOPED_TRACE(u.name);
        EXPECT_EQ(u.target_size, u.size);
        EXPECT_EQ(u.target_align, u.align);
    }
}

TEST_F(Layout, MembersLieAtTheTargetOffsets) {
    for (const SchemaRow& m : vesk_test::schema_rows()) {
        if (!is_member(m)) continue;
        SCOPED_TRACE(std::string(m.type_name) + "." + m.member_name);
        EXPECT_EQ(m.target_offset, m.offset);
        EXPECT_EQ(m.target_size, m.size);
    }
}

TEST_F(Layout, SchemaTableHoldsTheTargetLayout) {
    const std::vector<SchemaRow>& rows = vesk_test::schema_rows();
    ASSERT_EQ(vesk::SCHEMA_RECORD_COUNT, rows.size());
    for (std::uint32_t n = 1; n <= rows.size(); ++n) {
        const SchemaRow& m = rows[n - 1];
        if (m.type_name == nullptr) continue;
        SCOPED_TRACE("record " + std::to_string(n) + " " + m.type_name + "." + m.member_name);
        const schema_record& r = vesk::schema_table[n - 1];
        EXPECT_EQ(m.target_offset, r.u.m.member_offset);
        EXPECT_EQ(m.target_size, r.u.m.member_size);
        // Every record type's terminator holds its size, as the walker reads it.
        if (is_terminator(m)) {
            const std::optional<std::uint32_t> size =
                vesk::schema_walk::record_size(vesk::SCHEMA_TABLE, type_number(m.type_name));
            ASSERT_TRUE(size.has_value());
            EXPECT_EQ(m.target_offset, *size);
        }
    }
}

}  // namespace
