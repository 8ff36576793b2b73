// The encoding table: no accidental overlaps, and what it leaves out is
// what the Cortex-M3 lacks.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim/core/core.h"

namespace {

using sim::core::deliberate_overlaps;
using sim::core::encoding_table;

bool overlap(const sim::core::EncodingInfo& a, const sim::core::EncodingInfo& b) {
    return a.len == b.len && ((a.match ^ b.match) & a.mask & b.mask) == 0;
}

TEST(EncodingTable, RowsOverlapOnlyWhereListedAndInPriorityOrder) {
    auto table = encoding_table();
    std::set<std::pair<std::string, std::string>> listed;
    for (auto [hi, lo] : deliberate_overlaps()) listed.insert({hi, lo});
    std::set<std::pair<std::string, std::string>> found;
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = i + 1; j < table.size(); ++j)
            if (overlap(table[i], table[j])) {
                found.insert({table[i].name, table[j].name});
                EXPECT_TRUE(listed.count({table[i].name, table[j].name}))
                    << "accidental overlap: \"" << table[i].name << "\" and \"" << table[j].name << "\"";
            }
    for (auto& p : listed)
        EXPECT_TRUE(found.count(p)) << "listed overlap that does not occur (or in the wrong order): \"" << p.first
                                    << "\" before \"" << p.second << "\"";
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
