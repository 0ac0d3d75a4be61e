#include "apps/AppBundles.h"
#include "scan/FilterEvaluator.h"
#include "scan/LanguageScanner.h"
#include "scan/ScanEngine.h"
#include "scan/ScanPaths.h"
#include "scan/SizeAccountant.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"

#include "ScanFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <vector>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// Raw-named folders made by a test; Qt's clean-up cannot name them, so they are removed here.
std::vector<QByteArray>& rawFolders()
{
    static std::vector<QByteArray> folders;
    return folders;
}

// Creates `folder/<raw name>` as a folder holding one file of `bytes` bytes.
void makeRawFolder(const QString& folder, const QByteArray& rawName, qsizetype bytes)
{
    rawFolders().push_back(native(folder) + '/' + rawName);
    const QByteArray dir = native(folder) + '/' + rawName;
    ASSERT_EQ(::mkdir(dir.constData(), 0755), 0);
    const int fd = ::open((dir + "/data").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const QByteArray content(bytes, 'x');
    ASSERT_EQ(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
    ::close(fd);
}

// One line per path, so failures read as paths.
std::string pathsOf(const QList<ScanEngine::MatchedFile>& matches, bool sorted = false)
{
    QStringList paths;
    for (const auto& match : matches)
        paths.append(match.path);
    if (sorted)
        paths.sort();
    return paths.join(u'\n').toStdString();
}

std::string show(const QStringList& paths)
{
    return paths.join(u'\n').toStdString();
}

// Log lines the engine writes, captured for one test.
class LogCapture {
public:
    LogCapture()
    {
        previous_ = ScanEngine::setLogSink([this](const QString& category, const QString& message) {
            std::lock_guard lock(mutex_);
            lines_.append(category + u' ' + message);
        });
    }
    ~LogCapture() { ScanEngine::setLogSink(previous_); }
    QStringList lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    ScanEngine::LogSink previous_;
    mutable std::mutex mutex_;
    QStringList lines_;
};

class HostileTreesTest : public ::testing::Test {
protected:
    TempHome home;
    QString caches() const { return home.path(QStringLiteral("Library/Caches")); }
    void TearDown() override
    {
        for (const QByteArray& folder : rawFolders()) {
            ::unlink((folder + "/data").constData());
            ::rmdir(folder.constData());
        }
        rawFolders().clear();
    }
    void SetUp() override
    {
        makeFixtureDir(caches());
        home.writeFile(QStringLiteral("Documents/secret.txt"), QByteArray(8192, 's'));
    }
    ScanEngine::ScannerOutput scan(qint64 level, bool hidden = false)
    {
        ScanEngine engine(rulesWithFilters(), HomeDirectoryScope::current());
        RuleAction action = makeAction(QStringLiteral("a"), {absPath(QStringLiteral("~/Library/Caches"), level)});
        action.cleanHiddenFile = hidden;
        return engine.scanPaths(action);
    }
};

// "x\xff" decodes to the same text as the valid name "x\xef\xbf\xbd" (U+FFFD), here a link to the
// user's documents; an undecodable folder must neither be reached through its twin nor be offered.
TEST_F(HostileTreesTest, UndecodableNamesAreNeverMatchesAndMarkTheActionIncomplete)
{
    makeRawFolder(caches(), QByteArray("x\xff"), 4096);
    makeRawFolder(caches(), QByteArray("bad\xff\xfe"), 4096);
    ASSERT_EQ(::symlink(native(home.path(QStringLiteral("Documents"))).constData(),
                        (native(caches()) + "/x\xef\xbf\xbd").constData()),
              0);
    home.writeFile(QStringLiteral("Library/Caches/plain/file"), "p");
    const QString link = caches() + QStringLiteral("/x") + QChar(0xFFFD);

    const struct {
        qint64 level;
        QStringList matched;
    } cases[] = {
        {1, {link, caches() + QStringLiteral("/plain")}},
        {-1, {link, caches() + QStringLiteral("/plain")}},
    };
    for (const auto& c : cases) {
        const ScanEngine::ScannerOutput output = scan(c.level);
        QStringList expected = c.matched;
        expected.sort();
        EXPECT_EQ(pathsOf(output.matches, true), show(expected)) << "level " << c.level;
        EXPECT_TRUE(output.isIncomplete) << "level " << c.level;
        for (const auto& match : output.matches) {
            EXPECT_FALSE(match.path.contains(QStringLiteral("secret"))) << match.path.toStdString();
            if (match.path == link) {
                EXPECT_FALSE(match.isDirectory);  // the link itself, never its target
            }
        }
    }

    // The folder that holds them still counts their bytes.
    const ScanEngine::ScannerOutput whole = scan(0);
    ASSERT_EQ(whole.matches.size(), 1);
    EXPECT_GE(whole.matches[0].sizeBytes, 2 * 4096);
    // Four folders and three files of a block each at most: the documents are not in it.
    EXPECT_LT(whole.matches[0].sizeBytes, 4 * 4096 + 3 * 4096 + 8192);
    EXPECT_FALSE(whole.isIncomplete);
}

TEST_F(HostileTreesTest, GlobSkipsUndecodableFolders)
{
    makeRawFolder(caches(), QByteArray("x\xff"), 10);
    makeFixtureDir(caches() + QStringLiteral("/ok/Logs"));
    makeFixtureDir(caches() + QStringLiteral("/x") + QChar(0xFFFD) + QStringLiteral("-not-a-twin"));
    const QStringList found = ScanPaths::expandPath(QStringLiteral("~/Library/Caches/*"), std::nullopt);
    EXPECT_EQ(found.size(), 2);
    for (const QString& path : found)
        EXPECT_EQ(QFile::decodeName(QFile::encodeName(path)), path) << path.toStdString();
}

// Removes a chain of folders named "d" that is too deep for any path, bottom up through descriptors.
void removeChain(const QString& top, int depth)
{
    int fd = ::open(native(top).constData(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (next < 0)
            break;
        ::close(fd);
        fd = next;
    }
    if (fd >= 0)
        ::unlinkat(fd, "bottom", 0);
    while (fd >= 0) {
        const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        if (parent < 0)
            return;
        ::unlinkat(parent, "d", AT_REMOVEDIR);
        struct stat st {};
        struct stat topSt {};
        if (::fstat(parent, &st) == 0 && ::stat(native(top).constData(), &topSt) == 0 && st.st_ino == topSt.st_ino) {
            ::close(parent);
            return;
        }
        fd = parent;
    }
}

TEST_F(HostileTreesTest, TenThousandDeepChainIsWalkedToTheBottom)
{
    constexpr int depth = 10000;
    int fd = ::open(native(caches()).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }

    const int bottom = ::openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(bottom, 0);
    ASSERT_EQ(::write(bottom, "b", 1), 1);
    ::close(bottom);
    ::close(fd);

    // Entries whose path no call could take (PATH_MAX) are not listed, like undecodable names:
    // the walk lists every one that fits, goes on to the end and says it could not list the rest.
    ScanEngine engine(rulesWithFilters(), HomeDirectoryScope::current());
    bool unreadable = false;
    const QStringList listed = engine.enumerate(caches(), -1, false, [&unreadable] { unreadable = true; });
    const qsizetype fitting = (PATH_MAX - 1 - QFile::encodeName(caches()).size()) / 2;
    EXPECT_EQ(listed.size(), fitting);
    EXPECT_TRUE(unreadable);
    for (const QString& path : listed)
        EXPECT_TRUE(ScanPaths::fileIdentity(path).has_value());

    const ScanEngine::ScannerOutput output = scan(-1);
    EXPECT_EQ(pathsOf(output.matches), show(QStringList{caches() + QStringLiteral("/d")}));
    EXPECT_TRUE(output.isIncomplete);
    // Measuring goes to the bottom all the same.
    const ScanEngine::ScannerOutput whole = scan(0);
    ASSERT_EQ(whole.matches.size(), 1);
    EXPECT_GT(whole.matches[0].sizeBytes, 0);
    removeChain(caches(), depth);
}

TEST_F(HostileTreesTest, SharedTempFolderKeepsOnlyPathsOfOurOwnRealFolders)
{
    const QString temp = qEnvironmentVariable("TMPDIR");
    makeFixtureDir(temp + QStringLiteral("/mine/app.cache"));
    makeFixtureDir(temp + QStringLiteral("/real/app.cache"));
    ASSERT_EQ(::symlink(native(temp + QStringLiteral("/real")).constData(),
                        native(temp + QStringLiteral("/lnk")).constData()),
              0);
    writeFixtureFile(temp + QStringLiteral("/file"));
    const bool root = isRoot();
    if (root) {
        makeFixtureDir(temp + QStringLiteral("/theirs/app.cache"));
        ASSERT_EQ(::chown(native(temp + QStringLiteral("/theirs")).constData(), kNobodyId, kNobodyId), 0);
    }

    const struct {
        const char* subpath;
        bool kept;
    } cases[] = {
        {"mine/app.cache", true},
        {"lnk/app.cache", false},     // a link on the way
        {"theirs/app.cache", false},  // a folder of another user on the way
        {"file", false},              // not a folder
        {"missing/app.cache", false},
    };
    ScanEngine engine(rulesWithFilters(), HomeDirectoryScope::current());
    for (const auto& c : cases) {
        if (!root && QByteArray(c.subpath).startsWith("theirs"))
            continue;
        const QStringList found = engine.systemTempDirectories(QStringLiteral("T"), QString::fromLatin1(c.subpath));
        const QStringList expected = c.kept ? QStringList{temp + u'/' + QString::fromLatin1(c.subpath)} : QStringList{};
        EXPECT_EQ(found, expected) << c.subpath;
    }
}

TEST(HomeBehindALink, ScansNormallyButLinksBelowItAreNotFollowed)
{
    TempHome fixture;
    const QString real = makeFixtureDir(fixture.root() + QStringLiteral("/disk/users/u"));
    const QString linked = fixture.root() + QStringLiteral("/users");
    ASSERT_EQ(::symlink(native(fixture.root() + QStringLiteral("/disk/users")).constData(), native(linked).constData()),
              0);
    qputenv("HOME", native(linked + QStringLiteral("/u")));
    writeFixtureFile(real + QStringLiteral("/Library/Caches/app/data"));
    makeFixtureDir(real + QStringLiteral("/elsewhere/inner"));
    ASSERT_EQ(::symlink(native(real + QStringLiteral("/elsewhere")).constData(),
                        native(real + QStringLiteral("/Library/Logs")).constData()),
              0);

    ScanEngine engine(rulesWithFilters(), HomeDirectoryScope::current());
    const QString canonicalCaches = QDir(real).canonicalPath() + QStringLiteral("/Library/Caches");
    RuleAction caches = makeAction(QStringLiteral("c"), {absPath(QStringLiteral("~/Library/Caches"), 1)});
    EXPECT_EQ(pathsOf(engine.scanPaths(caches).matches), show(QStringList{canonicalCaches + QStringLiteral("/app")}));
    RuleAction logs = makeAction(QStringLiteral("l"), {absPath(QStringLiteral("~/Library/Logs"), 1)});
    EXPECT_TRUE(engine.scanPaths(logs).matches.isEmpty());

    // Path filters read "~" as the same canonical home.
    RuleFilter inCaches{FilterColumn::filepath, FilterRelation::begin, QStringLiteral("~/Library/Caches/"),
                        FilterDisposition::include};
    ScanEngine filtered(rulesWithFilters({{QStringLiteral("inCaches"), inCaches}}), HomeDirectoryScope::current());
    caches.filters = FilterExpr::ref(QStringLiteral("inCaches"));
    EXPECT_EQ(filtered.scanPaths(caches).matches.size(), 1);
}

// ---- regular expressions ----

TEST(BoundedRegex, CatastrophicPatternsAndLongTextsAreUndetermined)
{
    const QString evil = QStringLiteral("^(a+)+$");
    const QString attack = QString(28, u'a') + u'!';
    const struct {
        QString pattern;
        QString text;
        FilterOutcome expected;
    } cases[] = {
        {evil, attack, FilterOutcome::undetermined},
        {evil, QString(28, u'a'), FilterOutcome::yes},
        {QStringLiteral("cache"), QString(5000, u'x') + QStringLiteral("cache"), FilterOutcome::undetermined},
        {QStringLiteral("cache"), QString(200, u'x') + QStringLiteral("CACHE"), FilterOutcome::yes},
        {QStringLiteral("cache"), QStringLiteral("none"), FilterOutcome::no},
    };
    for (const auto& c : cases) {
        RuleFilter match{FilterColumn::filename, FilterRelation::match, c.pattern, FilterDisposition::include};
        FilterEvaluator evaluator({{QStringLiteral("m"), match}}, std::nullopt);
        FileCandidate candidate;
        candidate.name = c.text;
        EXPECT_EQ(evaluator.evaluate(FilterExpr::ref(QStringLiteral("m")), candidate), c.expected)
            << c.pattern.toStdString() << " on " << c.text.size() << " characters";
        // An exclusion does not turn an undecided match into a yes.
        match.action = FilterDisposition::exclude;
        FilterEvaluator excluding({{QStringLiteral("m"), match}}, std::nullopt);
        if (c.expected == FilterOutcome::undetermined) {
            EXPECT_EQ(excluding.evaluate(FilterExpr::ref(QStringLiteral("m")), candidate), FilterOutcome::undetermined);
        }
    }
}

TEST_F(HostileTreesTest, RegexTimeLimitRejectsTheEntryAndIsLoggedOncePerAction)
{
    for (int i = 0; i < 3; ++i)
        home.writeFile(QStringLiteral("Library/Caches/") + QString(28 + i, u'a') + u'!');
    home.writeFile(QStringLiteral("Library/Caches/aaaa"));
    LogCapture log;

    RuleFilter evil{FilterColumn::filename, FilterRelation::match, QStringLiteral("^(a+)+$"),
                    FilterDisposition::include};
    ScanEngine engine(rulesWithFilters({{QStringLiteral("evil"), evil}}), HomeDirectoryScope::current());
    RuleAction byFilter = makeAction(QStringLiteral("byFilter"), {absPath(QStringLiteral("~/Library/Caches"), 1)});
    byFilter.filters = FilterExpr::ref(QStringLiteral("evil"));
    const ScanEngine::ActionResult filtered = engine.evaluate(makeItem(QStringLiteral("i"), {byFilter}), byFilter);
    EXPECT_EQ(pathsOf(filtered.matches), show(QStringList{caches() + QStringLiteral("/aaaa")}));

    RulePath named = absPath(QStringLiteral("~/Library/Caches"), 1);
    named.filenameRegex = QStringLiteral("^(a+)+$");
    RuleAction byName = makeAction(QStringLiteral("byName"), {named});
    ScanEngine second(rulesWithFilters(), HomeDirectoryScope::current());
    const ScanEngine::ActionResult matchedByName = second.evaluate(makeItem(QStringLiteral("i"), {byName}), byName);
    EXPECT_EQ(pathsOf(matchedByName.matches), show(QStringList{caches() + QStringLiteral("/aaaa")}));

    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("scan ")));
    EXPECT_TRUE(lines[0].contains(QStringLiteral("action=byFilter")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("action=byName")));
}

// ---- bundles ----

TEST_F(HostileTreesTest, LanguageScanNeverFollowsALinkInOrToABundle)
{
    const QString apps = home.path(QStringLiteral("Applications"));
    makeFixtureDir(apps + QStringLiteral("/Real.app/Contents/Resources/fr.lproj"));
    makeFixtureDir(home.path(QStringLiteral("Documents/es.lproj")));
    makeFixtureDir(home.path(QStringLiteral("Documents/Contents/Resources/de.lproj")));
    makeFixtureDir(home.path(QStringLiteral("Documents/Resources/it.lproj")));
    const QString documents = home.path(QStringLiteral("Documents"));
    makeFixtureDir(apps + QStringLiteral("/ResLink.app/Contents"));
    ASSERT_EQ(::symlink(native(documents).constData(),
                        native(apps + QStringLiteral("/ResLink.app/Contents/Resources")).constData()),
              0);
    makeFixtureDir(apps + QStringLiteral("/ContentsLink.app"));
    ASSERT_EQ(::symlink(native(documents).constData(),
                        native(apps + QStringLiteral("/ContentsLink.app/Contents")).constData()),
              0);
    ASSERT_EQ(::symlink(native(documents).constData(), native(apps + QStringLiteral("/BundleLink.app")).constData()),
              0);
    makeFixtureDir(apps + QStringLiteral("/LprojLink.app/Contents/Resources"));
    ASSERT_EQ(::symlink(native(home.path(QStringLiteral("Documents/es.lproj"))).constData(),
                        native(apps + QStringLiteral("/LprojLink.app/Contents/Resources/pt.lproj")).constData()),
              0);

    ScanEngine engine(rulesWithFilters(), HomeDirectoryScope::current());
    for (const qint64 level : {1, -1}) {
        const RuleAction action = makeAction(QStringLiteral("lang"), {absPath(QStringLiteral("~/Applications"), level)},
                                             ActionType::language);
        const ScanEngine::ScannerOutput output = LanguageScanner::scanLanguages(engine, action, {QStringLiteral("en")});
        EXPECT_EQ(pathsOf(output.matches),
                  show(QStringList{apps + QStringLiteral("/Real.app/Contents/Resources/fr.lproj")}))
            << "level " << level;
    }
}

}  // namespace
