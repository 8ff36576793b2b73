// The encoding table: no accidental overlaps, and what it leaves out is
// what the Cortex-M3 lacks.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/core/core.h"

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

}  // namespace
