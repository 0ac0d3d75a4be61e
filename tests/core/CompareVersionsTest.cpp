#include "core/CompareVersions.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct VersionCase {
    const char* a;
    const char* b;
    int expected;
};

class CompareVersionsTable : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CompareVersionsTable, ComparesAndIsAntisymmetric)
{
    const VersionCase& c = GetParam();
    EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompareVersionsTable,
    ::testing::Values(VersionCase{"1.0", "1.0.0", 0}, VersionCase{"14.0", "14.0.0", 0}, VersionCase{"1.10", "1.9", 1},
                      VersionCase{"2", "10", -1}, VersionCase{"", "0", 0}, VersionCase{"", "0.0.1", -1},
                      VersionCase{"1.2-beta", "1.2", -1}, VersionCase{"1.2-beta", "1", 0}, VersionCase{"r2.1", "1", 0},
                      VersionCase{" 2.1", "1", 0}, VersionCase{"+3", "3", 0}, VersionCase{"-1", "0", -1},
                      VersionCase{"1..2", "1.2", 0}, VersionCase{".1.2.", "1.2", 0},
                      VersionCase{"1.99999999999999999999.3", "1.3", 0},
                      VersionCase{"9223372036854775807", "9223372036854775806", 1},
                      VersionCase{"-9223372036854775808", "0", -1}, VersionCase{"1.+-2", "1", 0},
                      VersionCase{"1.x.2", "1.2", 0}, VersionCase{"1.2 ", "1", 0}, VersionCase{"1.٣", "1", 0},
                      VersionCase{"2024.5.1", "2024.5.0.9", 1}, VersionCase{"0.0.0.0", "", 0}));

}  // namespace
}  // namespace tarnwick
