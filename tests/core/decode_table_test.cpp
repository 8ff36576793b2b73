// The encoding table: no accidental overlaps, and what it leaves out is
// what the Cortex-M3 lacks.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/core/core.h"
#include "sim/core/decode.h"

namespace {

using sim::core::encoding_table;

bool overlap(const sim::core::EncodingInfo& a, const sim::core::EncodingInfo& b) {
    return a.len == b.len && ((a.match ^ b.match) & a.mask & b.mask) == 0;
}
bool same_group(const sim::core::EncodingInfo& a, const sim::core::EncodingInfo& b) {
    return a.group && b.group && std::string(a.group) == b.group;
}

// Two rows overlap only inside one overlap group, and every row marked with
// a group overlaps another row of it (no stale marks).
TEST(EncodingTable, RowsOverlapOnlyInsideTheirOverlapGroup) {
    auto table = encoding_table();
    std::set<std::string> overlapping;
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = i + 1; j < table.size(); ++j)
            if (overlap(table[i], table[j])) {
                EXPECT_TRUE(same_group(table[i], table[j]))
                    << "accidental overlap: \"" << table[i].name << "\" and \"" << table[j].name << "\"";
                if (same_group(table[i], table[j])) overlapping.insert(table[i].name), overlapping.insert(table[j].name);
            }
    std::set<std::string> groups;
    for (auto& row : table) {
        if (!row.group) continue;
        groups.insert(row.group);
        EXPECT_TRUE(overlapping.count(row.name)) << "\"" << row.name << "\" is in overlap group \"" << row.group
                                                 << "\" but overlaps no other row of it";
    }
    EXPECT_GE(groups.size(), 20u);
}

TEST(EncodingTable, NamesAreUniqueAndPatternsComplete) {
    auto table = encoding_table();
    std::set<std::string> names;
    for (auto& row : table) {
        EXPECT_TRUE(names.insert(row.name).second) << "duplicate row " << row.name;
        EXPECT_TRUE(row.len == 2 || row.len == 4) << row.name;
        EXPECT_EQ(row.match & ~row.mask, 0u) << row.name;
        if (row.len == 4) EXPECT_GE(row.match >> 27, 0x1Du) << row.name << " is not in the 32-bit space";
        else EXPECT_LT(row.match >> 11, 0x1Du) << row.name << " is not in the 16-bit space";
    }
    EXPECT_GT(table.size(), 180u);
}

// The row properties the cycle rules read agree with the encoding's fields:
// a row declared as writing no register has no destination field (d; l and
// h of long multiplies; r of a register list) and is no load; a single load
// or store is register-offset exactly when it has an index field (m).
TEST(EncodingTable, TimingPropertiesAgreeWithTheFields) {
    using sim::core::Cost;
    unsigned no_write = 0, reg_offset = 0;
    for (auto& row : encoding_table()) {
        const std::string pattern = row.pattern;
        const bool single = row.cost == Cost::Load || row.cost == Cost::Store || row.cost == Cost::StoreImm;
        if (row.props & sim::core::kNoWrite) {
            ++no_write;
            EXPECT_EQ(pattern.find_first_of("dlhr"), std::string::npos) << row.name << " writes no register but has a destination";
            EXPECT_TRUE(row.cost != Cost::Load && row.cost != Cost::Dual && row.cost != Cost::Multiple) << row.name;
        }
        if (single) EXPECT_EQ(bool(row.props & sim::core::kRegOffset), pattern.find("mmm") != std::string::npos) << row.name;
        else EXPECT_FALSE(row.props & sim::core::kRegOffset) << row.name;
        reg_offset += bool(row.props & sim::core::kRegOffset);
    }
    EXPECT_GT(no_write, 30u);
    EXPECT_GT(reg_offset, 10u);
}

}  // namespace
