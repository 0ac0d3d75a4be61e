#include "RuleSetJson.h"
#include "rules/RuleStore.h"

#include "core/Integrity.h"
#include "platform/data/Crypto.h"
#include "platform/home/Defaults.h"
#include "support/TestKeys.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarnwick {
namespace {

using namespace tarnwick::test;

const QString kCounter = QStringLiteral("rules.consecutiveParseFailures");

class RuleStoreTest : public ::testing::Test {
public:
    QTemporaryDir dir;
    MemoryDefaults defaults;
    TestKeys keys;
    QStringList logLines;
    RuleStore::Context context;

    void SetUp() override
    {
        context.rulesDirectory = dir.path() + "/Tarnwick/rules";
        context.defaults = &defaults;
        context.publicKeyBase64 = keys.publicKeyBase64();
        context.baselinePath = dir.path() + "/baseline.json";
        context.log = [this](const QString& category, const QString& message) {
            logLines << category + ": " + message;
        };
    }

    QString file(const QString& name) const { return context.rulesDirectory + "/" + name; }
    QByteArray read(const QString& name) const
    {
        QFile f(file(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void write(const QString& name, const QByteArray& data) const
    {
        QDir().mkpath(context.rulesDirectory);
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }
    void installValid(const QString& version = "2.0")
    {
        const QByteArray bytes = validRuleSet(version);
        ASSERT_TRUE(RuleStore::install(bytes, keys.signBase64(bytes), context).has_value());
    }
};

TEST_F(RuleStoreTest, InstallWritesBothFilesAndLoadReturnsTheSet)
{
    defaults.set(kCounter, 2);
    const QByteArray bytes = validRuleSet("3.1");
    const QString signature = keys.signBase64(bytes);
    const auto installed = RuleStore::install(bytes, signature, context);
    ASSERT_TRUE(installed.has_value()) << installed.error().localizedDescription().toStdString();
    EXPECT_EQ(installed->rulesVersion, "3.1");
    EXPECT_EQ(read("rules.json"), bytes);
    const auto metadata = RuleStore::DownloadedRuleMetadata::decode(read("rules.metadata.json"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->sha256, SHA256Digest{sha256(bytes)}.hexString());
    EXPECT_EQ(metadata->signature, signature);
    EXPECT_EQ(read("rules.metadata.json"),
              "{\"sha256\":\"" + metadata->sha256.toUtf8() + "\",\"signature\":\"" + signature.toUtf8() + "\"}");
    EXPECT_EQ(defaults.integer(kCounter), 0);
    EXPECT_EQ(QFileInfo(file("rules.json")).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);

    const auto loaded = RuleStore::loadActive(context);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->rulesVersion, "3.1");
    EXPECT_TRUE(logLines.isEmpty());
}

TEST_F(RuleStoreTest, InstallRefusesBadSignatureAndHostileSetsWithoutWritingAnything)
{
    const QByteArray good = validRuleSet("2.0");
    const auto badSignature = RuleStore::install(good, keys.signBase64(good + "x"), context);
    ASSERT_FALSE(badSignature.has_value());
    EXPECT_EQ(badSignature.error().description, "规则签名校验失败");

    const QList<QByteArray> hostile = {
        bytesOf(singleActionRuleSet({absPath("~/")})),
        bytesOf(singleActionRuleSet({absPath("/./System/Library")})),
        bytesOf(singleActionRuleSet({QJsonObject{
            {"type", "special"}, {"value", ""}, {"specialKind", "SystemTempDir"}, {"value1", "../.."}, {"level", 1}}})),
        bytesOf(singleActionRuleSet({absPath("/usr/lib", 1)}, "file", "system")),
    };
    for (const QByteArray& bytes : hostile) {
        const auto result = RuleStore::install(bytes, keys.signBase64(bytes), context);
        EXPECT_FALSE(result.has_value()) << bytes.toStdString();
    }
    EXPECT_FALSE(QFile::exists(file("rules.json")));
    EXPECT_FALSE(QFile::exists(file("rules.json.tmp")));
    EXPECT_FALSE(QFile::exists(file("rules.metadata.json")));
}

TEST_F(RuleStoreTest, NoInstalledFileLoadsNothingAndCountsNothing)
{
    EXPECT_EQ(RuleStore::loadActive(context), std::nullopt);
    EXPECT_FALSE(defaults.contains(kCounter));
    EXPECT_TRUE(logLines.isEmpty());
    EXPECT_TRUE(QFileInfo(context.rulesDirectory).isDir());
}

TEST_F(RuleStoreTest, EachBrokenInstallationFailsItsLoadAndCounts)
{
    struct Breakage {
        const char* name;
        std::function<void(RuleStoreTest&)> apply;
    };
    const std::vector<Breakage> breakages = {
        {"metadataMissing", [](RuleStoreTest& t) { QFile::remove(t.file("rules.metadata.json")); }},
        {"metadataNotJson", [](RuleStoreTest& t) { t.write("rules.metadata.json", "nope"); }},
        {"shaUpperCase",
         [](RuleStoreTest& t) {
             auto m = *RuleStore::DownloadedRuleMetadata::decode(t.read("rules.metadata.json"));
             m.sha256 = m.sha256.toUpper();
             t.write("rules.metadata.json", m.encoded());
         }},
        {"rulesCorrupted",
         [](RuleStoreTest& t) {
             QByteArray rules = t.read("rules.json");
             rules[rules.size() / 2] = 'Z';
             t.write("rules.json", rules);
         }},
        {"signatureWrongButShaRight",
         [](RuleStoreTest& t) {
             auto m = *RuleStore::DownloadedRuleMetadata::decode(t.read("rules.metadata.json"));
             m.signature = t.keys.signBase64("other");
             t.write("rules.metadata.json", m.encoded());
         }},
        {"signedButInvalid",
         [](RuleStoreTest& t) {
             const QByteArray bad = bytesOf(singleActionRuleSet({absPath("/usr/x")}));
             t.write("rules.json", bad);
             t.write("rules.metadata.json",
                     RuleStore::DownloadedRuleMetadata{SHA256Digest{sha256(bad)}.hexString(), t.keys.signBase64(bad)}
                         .encoded());
         }},
        {"metadataOfPreviousInstall",
         [](RuleStoreTest& t) {
             // rules.json replaced, metadata left from before.
             const QByteArray next = validRuleSet("9.0");
             t.write("rules.json", next);
         }},
    };
    for (const Breakage& b : breakages) {
        SCOPED_TRACE(b.name);
        installValid();
        logLines.clear();
        b.apply(*this);
        EXPECT_EQ(RuleStore::loadActive(context), std::nullopt);
        EXPECT_EQ(defaults.integer(kCounter), 1);
        EXPECT_EQ(logLines, QStringList{"update: rules.downloaded.invalid — fallback to baseline"});
    }
}

// Whatever stands in place of an installed file is answered at once: a FIFO, a device or a link is moved
// aside unopened and a file larger than any rule set is moved aside unread. The load counts one failure
// and falls back to the baseline; the other file and a link's target stay as they were.
TEST_F(RuleStoreTest, HostileInstalledFilesAreSetAsideAtOnce)
{
    const QString outside = dir.path() + "/elsewhere.json";
    struct Case {
        const char* name;
        std::function<void(const QString& path)> make;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); }},
        {"a link to /dev/zero", [](const QString& p) { ASSERT_TRUE(QFile::link("/dev/zero", p)); }},
        {"a link to a copy elsewhere",
         [&](const QString& p) {
             ASSERT_TRUE(QFile::copy(p + ".kept", outside));
             ASSERT_TRUE(QFile::link(outside, p));
         }},
        {"a dangling link", [](const QString& p) { ASSERT_TRUE(QFile::link("/nonexistent/rules.json", p)); }},
        {"a folder", [](const QString& p) { ASSERT_TRUE(QDir().mkpath(p)); }},
        {"100 MB",
         [](const QString& p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             ASSERT_TRUE(f.resize(100 << 20));
         }},
    };
    for (const QString& name : {QStringLiteral("rules.json"), QStringLiteral("rules.metadata.json")}) {
        const QString other =
            name == u"rules.json" ? QStringLiteral("rules.metadata.json") : QStringLiteral("rules.json");
        for (const Case& c : cases) {
            SCOPED_TRACE(name.toStdString() + ": " + c.name);
            QDir(context.rulesDirectory).removeRecursively();
            QFile::remove(outside);
            installValid();
            defaults.set(kCounter, 0);
            logLines.clear();
            const QByteArray otherBefore = read(other);
            ASSERT_TRUE(QFile::rename(file(name), file(name) + ".kept"));
            c.make(file(name));

            QElapsedTimer timer;
            timer.start();
            EXPECT_EQ(RuleStore::loadActive(context), std::nullopt);
            EXPECT_LT(timer.elapsed(), 5000);
            EXPECT_EQ(defaults.integer(kCounter), 1);
            EXPECT_EQ(logLines, QStringList{"update: rules.downloaded.invalid — fallback to baseline"});

            struct stat st {};
            EXPECT_NE(::lstat(QFile::encodeName(file(name)).constData(), &st), 0);
            const QString base = QFileInfo(name).completeBaseName();
            EXPECT_EQ(QDir(context.rulesDirectory)
                          .entryList({base + ".corrupt-*.json"}, QDir::AllEntries | QDir::System)
                          .size(),
                      1);
            EXPECT_EQ(read(other), otherBefore);
            if (QFileInfo::exists(outside)) {
                EXPECT_EQ(QFileInfo(outside).size(), QFileInfo(file(name) + ".kept").size());
            }
        }
    }
}

TEST_F(RuleStoreTest, ThirdFailureInARowRollsBack)
{
    installValid();
    write("rules.metadata.json", "{}");
    EXPECT_EQ(RuleStore::loadActive(context), std::nullopt);
    EXPECT_EQ(RuleStore::loadActive(context), std::nullopt);
    EXPECT_EQ(defaults.integer(kCounter), 2);
    EXPECT_TRUE(QFile::exists(file("rules.json")));
    EXPECT_EQ(RuleStore::loadActive(context), std::nullopt);
    EXPECT_FALSE(QFile::exists(file("rules.json")));
    EXPECT_FALSE(QFile::exists(file("rules.metadata.json")));
    EXPECT_EQ(defaults.integer(kCounter), 0);
    const QString invalid = "update: rules.downloaded.invalid — fallback to baseline";
    EXPECT_EQ(logLines,
              QStringList({invalid, invalid, "update: rules.rollback.to-baseline after 3 failures", invalid}));
    logLines.clear();
    EXPECT_EQ(RuleStore::loadActive(context), std::nullopt);  // nothing left to count
    EXPECT_EQ(defaults.integer(kCounter), 0);
    EXPECT_TRUE(logLines.isEmpty());
}

TEST_F(RuleStoreTest, SuccessfulLoadKeepsTheCounterAndInstallResetsIt)
{
    installValid();
    RuleStore::recordParseFailure(context);
    ASSERT_TRUE(RuleStore::loadActive(context).has_value());
    EXPECT_EQ(defaults.integer(kCounter), 1);
    RuleStore::recordParseFailure(context);
    EXPECT_EQ(defaults.integer(kCounter), 2);
    installValid("2.1");
    EXPECT_EQ(defaults.integer(kCounter), 0);
    RuleStore::recordParseFailure(context);
    RuleStore::recordParseFailure(context);
    EXPECT_TRUE(QFile::exists(file("rules.json")));
}

TEST_F(RuleStoreTest, InstallOverwritesLeftoverTemporaryFiles)
{
    write("rules.json.tmp", "stale");
    write("rules.metadata.json.tmp", "stale");
    installValid("4.0");
    EXPECT_FALSE(QFile::exists(file("rules.json.tmp")));
    EXPECT_EQ(RuleStore::loadActive(context)->rulesVersion, "4.0");
}

TEST_F(RuleStoreTest, BaselineIsDecodedWithoutValidationOrIsTheEmptySet)
{
    const CleanupRuleSet missing = RuleStore::loadBaseline(context);
    EXPECT_EQ(missing.rulesVersion, "0.0.0.0");
    EXPECT_EQ(missing.schemaVersion, "1.0.0");
    EXPECT_TRUE(missing.categories.isEmpty());
    EXPECT_EQ(logLines, QStringList{"update: rules.baseline.missing — fallback to empty ruleset"});

    // A path validation would refuse is fine in the baseline.
    QFile f(context.baselinePath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytesOf(singleActionRuleSet({absPath("/usr/x")})));
    f.close();
    logLines.clear();
    EXPECT_EQ(RuleStore::loadBaseline(context).categories.size(), 1);
    EXPECT_TRUE(logLines.isEmpty());

    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{\"schemaVersion\":1}");
    f.close();
    EXPECT_EQ(RuleStore::loadBaseline(context).rulesVersion, "0.0.0.0");
    EXPECT_EQ(logLines.size(), 1);
}

TEST(RuleStoreBundled, TheShippedBaselineDecodes)
{
    if (!QFile::exists(":/rules-baseline.json"))
        GTEST_SKIP() << "no baseline resource in this build";
    RuleStore::Context context;
    QStringList lines;
    context.log = [&](const QString&, const QString& m) { lines << m; };
    const CleanupRuleSet baseline = RuleStore::loadBaseline(context);
    EXPECT_TRUE(lines.isEmpty()) << lines.join("\n").toStdString();
    EXPECT_FALSE(baseline.categories.isEmpty());
}

}  // namespace
}  // namespace tarnwick
