#include "platform/data/Format.h"
#include "platform/system/PlatformInfo.h"

#include <gtest/gtest.h>

using namespace tarnwick;

TEST(FormatLocalized, FillsKnownTokensAndLeavesTheRestLiteral)
{
    struct Case {
        const char* format;
        QVariantList args;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"%@ files", {"12"}, "12 files"},
        {"%d of %ld (%lld)", {1, 2, qint64(9000000000)}, "1 of 2 (9000000000)"},
        {"%s!", {"hi"}, "hi!"},
        {"%2$@ before %1$@", {"a", "b"}, "b before a"},
        {"100%% sure", {}, "100% sure"},
        {"%n %x %f %.2f", {1, 2}, "%n %x %f %.2f"},
        {"%@ and %@", {"only"}, "only and %@"},
        {"%3$@", {"a"}, "%3$@"},
        {"%0$@ then %@", {"a"}, "%0$@ then a"},  // no argument 0: literal, and the next one is untouched
        {"%00$@ %1$@", {"a"}, "%00$@ a"},
        {"%18446744073709551617$@ %@", {"a"}, "%18446744073709551617$@ a"},  // too large to count: no argument
        {"%2$d %d", {5, 6}, "6 5"},
        {"%\u0661$@", {"a"}, "%\u0661$@"},
        {"trailing %", {}, "trailing %"},
        {"%d", {"7"}, "7"},
        {"%@", {"%@ %d"}, "%@ %d"},  // arguments are not formats
        {"二 %@ 个", {"3"}, "二 3 个"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatLocalized(QString::fromUtf8(c.format), c.args), QString::fromUtf8(c.expected)) << c.format;
}

TEST(PlatformInfo, ReadsVersionFromOsReleaseOrKernel)
{
    EXPECT_EQ(PlatformInfo::versionFromOsRelease("NAME=\"Debian\"\nVERSION_ID=\"12\"\n"), "12");
    EXPECT_EQ(PlatformInfo::versionFromOsRelease("VERSION_ID=22.04\n"), "22.04");
    EXPECT_EQ(PlatformInfo::versionFromOsRelease("NAME=Arch\n"), "");
    EXPECT_EQ(PlatformInfo::versionFromKernelRelease("6.1.0-18-amd64"), "6.1.0");
    EXPECT_EQ(PlatformInfo::versionFromKernelRelease("weird"), "");
    EXPECT_FALSE(PlatformInfo::system().osVersion().isEmpty());
    EXPECT_EQ(PlatformInfo::system().regionCode().size(), 2);
}

TEST(PlatformInfo, RegionComesFromTheLocaleNameOrIsUS)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"de_DE.UTF-8", "DE"}, {"zh_CN", "CN"},   {"en_GB.utf8@euro", "GB"}, {"pt-br", "BR"},   {"zh", "US"},
        {"C", "US"},           {"C.UTF-8", "US"}, {"POSIX", "US"},           {"es_419", "419"}, {"", "US"},
    };
    for (const auto& [name, region] : cases)
        EXPECT_EQ(PlatformInfo::regionFromLocaleName(name), region) << name;
}
