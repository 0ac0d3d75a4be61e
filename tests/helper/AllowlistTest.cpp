#include "helper/allowlist/HelperPathAllowlist.h"
#include "helper/allowlist/TrashPayload.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tarnwick;

namespace {

struct PathCase {
    const char* path;
    bool allowed;
};

class AllowlistTable : public ::testing::TestWithParam<PathCase> {};

TEST_P(AllowlistTable, decidesPath)
{
    const PathCase& c = GetParam();
    EXPECT_EQ(isHelperPathAllowed(QString::fromUtf8(c.path)), c.allowed) << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Locations, AllowlistTable,
    ::testing::Values(
        PathCase{"/Library/Caches/com.example.cache", true}, PathCase{"/Library/Caches", false},
        PathCase{"/Library/Caches/a/b", false},
        // Rule 2 answers before the reports rule.
        PathCase{"/Library/Logs/DiagnosticReports", true},
        PathCase{"/Library/Logs/DiagnosticReports/App_2024-01-01.IPS", true},
        PathCase{"/Library/Logs/DiagnosticReports/App_2024-01-01.txt", false},
        PathCase{"/Library/Logs/DiagnosticReports/Retired", false},
        PathCase{"/Library/Logs/DiagnosticReports/.ips", false},
        PathCase{"/Library/Logs/DiagnosticReports/x.panic", true}, PathCase{"/Library/Logs/Vendor/install.log", true},
        PathCase{"/Library/Logs/Vendor/install.log.1", true}, PathCase{"/Library/Logs/Vendor/job.out", true},
        PathCase{"/Library/Logs/Vendor/catalog", true}, PathCase{"/Library/Logs/Vendor/report.txt", false},
        // Everything under /Library/Logs/ is decided by the log rule, even what a later rule would allow.
        PathCase{"/Library/Logs/Vendor/x.plist", false}, PathCase{"/var/log/system.log", true},
        PathCase{"/private/var/log/system.log", true}, PathCase{"/var/log/cups/access.log.3", true},
        PathCase{"/var/log/cups/other.txt", false}, PathCase{"/var/log/cups", false},
        PathCase{"/private/var/log/asl", true}, PathCase{"/private/var/log/asl/x", false},
        PathCase{"/var/log/DiagnosticMessages", true}, PathCase{"/var/log/wtmp", false},
        PathCase{"/var/log/apt/history.log", false}, PathCase{"/private/private/var/log/x.log", false},
        PathCase{"/Applications/Foo.app", true}, PathCase{"/Applications/Utilities/Foo.app", true},
        PathCase{"/Applications/A/B/Foo.app", false}, PathCase{"/Applications/Foo.app/Bar.app", false},
        PathCase{"/Applications/Foo.app/Contents/Resources/fr.lproj", true},
        PathCase{"/Applications/Tools/Foo.app/Contents/Resources/fr.lproj", true},
        PathCase{"/Applications/A/B/Foo.app/Contents/Resources/fr.lproj", true},
        PathCase{"/Applications/Foo.app/Contents/Resources/fr.lproj/Localizable.strings", false},
        PathCase{"/Applications/Foo.app/Contents/fr.lproj", false},
        PathCase{"/Library/LaunchDaemons/com.example.job.plist", true},
        PathCase{"/Library/LaunchDaemons/com.example.job", false},
        PathCase{"/Library/LaunchAgents/com.example.agent.plist", true},
        PathCase{"/Library/Preferences/com.example.plist", true}, PathCase{"/Library/Preferences/x.txt", false},
        PathCase{"/Library/Application Support/Vendor", true},
        PathCase{"/Library/Application Support/Vendor/data", false},
        PathCase{"/Library/Filesystems/vellumfold.fs", true}, PathCase{"/Library/Filesystems/other.fs", false},
        PathCase{"/Library/Developer/CoreSimulator/Profiles/Runtimes/iOS 17.0.simruntime", true},
        PathCase{"/Library/Developer/CoreSimulator/Volumes/iOS_21A328/Library/Developer/CoreSimulator/Profiles/"
                 "Runtimes/iOS 17.0.simruntime",
                 true},
        PathCase{"/Library/Developer/CoreSimulator/Volumes/iOS_21A328/Library/Developer/CoreSimulator/Profiles/"
                 "Runtimes",
                 false},
        // Shapes refused before any rule.
        PathCase{"/", false}, PathCase{"", false}, PathCase{"Library/Caches/x", false},
        PathCase{"/Library//Caches/x", false}, PathCase{"/Library/Caches/./x", false},
        PathCase{"/Library/Caches/../Caches/x", false}, PathCase{"/Library/Caches/x/", false},
        PathCase{"/Library/Caches/x/.", false}, PathCase{"/Library/Caches/..", false},
        PathCase{"/var/log/../log/system.log", false}, PathCase{"/etc/passwd", false},
        PathCase{"/home/user/.cache/x", false}));

TEST(Allowlist, refusesNulCharacter)
{
    EXPECT_FALSE(isHelperPathAllowed(QStringLiteral("/Library/Caches/a") + QChar(u'\0') + QStringLiteral("b")));
    EXPECT_FALSE(isNormalizedAbsolutePath(QStringLiteral("/a") + QChar(u'\0')));
}

TEST(Allowlist, caseMatters)
{
    EXPECT_FALSE(isHelperPathAllowed(QStringLiteral("/library/caches/x")));
    EXPECT_FALSE(isHelperPathAllowed(QStringLiteral("/Library/Caches/")));
}

struct PayloadCase {
    QString payload;
    bool valid;
    QString path;
    std::int64_t device;
    std::uint64_t inode;
};

class PayloadTable : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTable, parses)
{
    const PayloadCase& c = GetParam();
    const auto parsed = parseTrashPayload(c.payload);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.payload.toStdString();
    if (c.valid) {
        EXPECT_EQ(parsed->path, c.path);
        EXPECT_EQ(parsed->device, c.device);
        EXPECT_EQ(parsed->inode, c.inode);
    }
}

constexpr std::uint64_t kMaxInode = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMinDevice = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxDevice = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Payloads, PayloadTable,
    ::testing::Values(
        PayloadCase{"TWK2|16777220|1234|/Library/Caches/a|b", true, "/Library/Caches/a|b", 16777220, 1234},
        PayloadCase{"TWK2|-1|5|/x", true, "/x", -1, 5}, PayloadCase{"TWK2|+7|+8|/x", true, "/x", 7, 8},
        PayloadCase{"TWK2|-9223372036854775808|18446744073709551615|/x", true, "/x", kMinDevice, kMaxInode},
        PayloadCase{"TWK2|9223372036854775807|0|/x", true, "/x", kMaxDevice, 0},
        PayloadCase{"TWK2|1|2|/", true, "/", 1, 2}, PayloadCase{"TWK2|1|2|/a||b|", true, "/a||b|", 1, 2},
        PayloadCase{"TWK2|9223372036854775808|1|/x", false, {}, 0, 0},
        PayloadCase{"TWK2|1|18446744073709551616|/x", false, {}, 0, 0}, PayloadCase{"TWK2|1|-1|/x", false, {}, 0, 0},
        PayloadCase{"TWK2|1|/x", false, {}, 0, 0}, PayloadCase{"TWK2||1|/x", false, {}, 0, 0},
        PayloadCase{"TWK2|1||/x", false, {}, 0, 0}, PayloadCase{"twk2|1|2|/x", false, {}, 0, 0},
        PayloadCase{"TWK1|1|2|/x", false, {}, 0, 0}, PayloadCase{"TWK2|1|2|relative/x", false, {}, 0, 0},
        PayloadCase{"TWK2|1|2|", false, {}, 0, 0}, PayloadCase{"TWK2| 1|2|/x", false, {}, 0, 0},
        PayloadCase{"TWK2|1 |2|/x", false, {}, 0, 0}, PayloadCase{"TWK2|+|2|/x", false, {}, 0, 0},
        PayloadCase{"TWK2|-|2|/x", false, {}, 0, 0}, PayloadCase{"TWK2|0x10|2|/x", false, {}, 0, 0},
        // Digits of other scripts are not decimal digits here.
        PayloadCase{QStringLiteral("TWK2|\u0661|2|/x"), false, {}, 0, 0},
        PayloadCase{"TWK2|1|2|/a" + QString(QChar(u'\0')) + "b", false, {}, 0, 0}, PayloadCase{"", false, {}, 0, 0},
        // With the scan's type and birth or change time; the path still takes every later "|".
        PayloadCase{"TWK3|7|8|100000:b1700000000.5|/x|y", true, "/x|y", 7, 8},
        PayloadCase{"TWK3|7|8|40000:c-3.999999999|/x", true, "/x", 7, 8}, PayloadCase{"TWK3|7|8|/x", false, {}, 0, 0},
        PayloadCase{"TWK3|7|8||/x", false, {}, 0, 0}, PayloadCase{"TWK3|7|8|100000:x1.0|/x", false, {}, 0, 0},
        PayloadCase{"TWK3|7|8|100000:b1|/x", false, {}, 0, 0},
        PayloadCase{"TWK3|7|8|100000:b1.1000000000|/x", false, {}, 0, 0},
        PayloadCase{"TWK3|7|8|9:b1.0|/x", false, {}, 0, 0}, PayloadCase{"TWK3|7|8|100001:b1.0|/x", false, {}, 0, 0},
        PayloadCase{"TWK3|7|8|100000:b1.0|rel", false, {}, 0, 0}));

TEST(TrashPayload, writerAndParserAgreeOnExtremes)
{
    for (const auto& [device, inode] : {std::pair{kMinDevice, kMaxInode}, std::pair{std::int64_t(-1), std::uint64_t(0)},
                                        std::pair{kMaxDevice, std::uint64_t(1) << 63}}) {
        const QString path = QStringLiteral("/Library/Caches/with|bar and 空格");
        const QString payload = formatTrashPayload(path, device, inode);
        const auto parsed = parseTrashPayload(payload);
        ASSERT_TRUE(parsed) << payload.toStdString();
        EXPECT_EQ(parsed->path, path);
        EXPECT_EQ(parsed->device, device);
        EXPECT_EQ(parsed->inode, inode);
    }
    EXPECT_EQ(formatTrashPayload("/x", -5, 6), QStringLiteral("TWK2|-5|6|/x"));
}

TEST(TrashPayload, carriesTheWholeIdentityWhenItHasATime)
{
    FileIdentity born{.device = -5,
                      .inode = 6,
                      .type = S_IFDIR,
                      .birth = FileStamp{1700000000, 42},
                      .change = FileStamp{1800000000, 7}};
    auto parsed = parseTrashPayload(formatTrashPayload(QStringLiteral("/a|b"), born));
    ASSERT_TRUE(parsed && parsed->identity);
    EXPECT_EQ(parsed->path, QStringLiteral("/a|b"));
    // Only the time that is compared travels: the birth time where there is one.
    EXPECT_TRUE(sameFile(*parsed->identity, born));
    EXPECT_FALSE(parsed->identity->change);

    FileIdentity changed{.device = 1, .inode = 2, .type = S_IFREG, .change = FileStamp{-1, 999999999}};
    parsed = parseTrashPayload(formatTrashPayload(QStringLiteral("/x"), changed));
    ASSERT_TRUE(parsed && parsed->identity);
    EXPECT_EQ(*parsed->identity, changed);

    // Device and inode alone keep the old form, which older helpers read.
    EXPECT_EQ(formatTrashPayload(QStringLiteral("/x"), FileIdentity{.device = 1, .inode = 2, .type = S_IFREG}),
              QStringLiteral("TWK2|1|2|/x"));
    EXPECT_FALSE(parseTrashPayload(QStringLiteral("TWK2|1|2|/x"))->identity);
}

}  // namespace
