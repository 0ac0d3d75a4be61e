/*
 * Runs the built program as a child process against a home folder made for each test, and checks
 * its exit status, its two output streams and the JSON report it writes. SetUp fills that home
 * with caches and trash of known sizes, and run() points HOME and the XDG variables there before
 * starting the program. The report test measures the same folders again with independentSize() and
 * compares the two counts, so the home must stay unchanged between the run and that count. The
 * other tests cover the libraries loaded and the endings with status one.
 */
#include "support/FileFixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

namespace {

void writeFile(const QString& path, qsizetype size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(size, 'z'));
}

// Allocated and logical bytes of a tree, hard links once, folders' own blocks left out, rounded
// down to whole KiB as the report records them. Written apart from the engine on purpose.
std::pair<qint64, qint64> independentSize(const QString& path)
{
    // lstat measures a symbolic link itself, not its target. A path that cannot be read counts as
    // zero, which is why the report test also demands a total above zero.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {0, 0};
    qint64 allocated = 0, logical = 0;
    if (!S_ISDIR(st.st_mode)) {
        // st_blocks counts units of 512 bytes, whatever block size the file system has.
        allocated = qint64(st.st_blocks) * 512;
        logical = st.st_size;
    } else {
        // Folders take their own blocks, as du counts them.
        allocated = qint64(st.st_blocks) * 512;
        std::set<std::pair<dev_t, ino_t>> seen;
        // Hidden brings in dot files, and NoDotAndDotDot keeps a folder from being counted again
        // through its own dot entry. Links to folders are not followed without FollowSymlinks.
        QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString entry = it.next();
            struct stat est {};
            if (::lstat(QFile::encodeName(entry).constData(), &est) != 0)
                continue;
            if (S_ISDIR(est.st_mode)) {
                allocated += qint64(est.st_blocks) * 512;
                continue;
            }
            // The first name of a file with several links is counted and later ones are skipped.
            // Of a/blob and b/twin, which share 70000 bytes, one counts, so .cache/pip/http-v2 has
            // 70000 + 1 = 70001 logical bytes.
            if (est.st_nlink > 1 && !seen.insert({est.st_dev, est.st_ino}).second)
                continue;
            allocated += qint64(est.st_blocks) * 512;
            logical += est.st_size;
        }
    }
    // The integer division drops the rest of the whole sum, not of each file: 70001 / 1024 * 1024
    // gives 69632, and the 300 bytes of selfcheck.json give 0.
    return {allocated / 1024 * 1024, logical / 1024 * 1024};
}

// An exitCode of -1 means the program did not end normally in time, so it cannot be mistaken for
// the 0 or 1 that the tests expect.
struct ProcessRun {
    int exitCode = -1;
    QString out;
    QString err;
};

class DryRunProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The path of a QTemporaryDir that failed is empty, so home would become /home on the real
        // machine if SetUp went on.
        ASSERT_TRUE(dir.isValid());
        home = dir.path() + QStringLiteral("/home");
        QDir().mkpath(dir.path() + QStringLiteral("/tmp"));
        // pip: two direct entries, one with a hard link inside.
        writeFile(home + QStringLiteral("/.cache/pip/http-v2/a/blob"), 70000);
        // Also creates the folder b, which ::link needs because it makes no parent folders.
        writeFile(home + QStringLiteral("/.cache/pip/http-v2/b/blob"), 1);
        ::link(QFile::encodeName(home + QStringLiteral("/.cache/pip/http-v2/a/blob")).constData(),
               QFile::encodeName(home + QStringLiteral("/.cache/pip/http-v2/b/twin")).constData());
        writeFile(home + QStringLiteral("/.cache/pip/selfcheck.json"), 300);
        writeFile(home + QStringLiteral("/.npm/_cacache/content-v2/sha512/aa/bb"), 123456);
        writeFile(home + QStringLiteral("/.cache/thumbnails/normal/1.png"), 9000);
        writeFile(home + QStringLiteral("/.cache/thumbnails/large/2.png"), 20000);
        // Must stay out of the report: the thumbnails item expects just normal and large, a
        // matchedCount of 2.
        writeFile(home + QStringLiteral("/.cache/thumbnails/.hidden"), 5);
        writeFile(home + QStringLiteral("/.cache/mozilla/firefox/abc.default-release/cache2/entries/E1"), 40000);
        // The baseline's Firefox item is for a Firefox the desktop knows: its launcher entry.
        QDir().mkpath(home + QStringLiteral("/.local/share/applications"));
        QFile launcher(home + QStringLiteral("/.local/share/applications/firefox-esr.desktop"));
        ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
        launcher.write("[Desktop Entry]\nType=Application\nName=Firefox ESR\nExec=/bin/sh %u\n");
        launcher.close();
        // Differs from the profile above in its dot name and must not be matched; the Firefox item
        // expects one path.
        writeFile(home + QStringLiteral("/.cache/mozilla/firefox/.skip/cache2/entries/E2"), 40000);
        writeFile(home + QStringLiteral("/.local/share/Trash/files/old.txt"), 2048);
        writeFile(home + QStringLiteral("/.local/share/Trash/files/.dotfile"), 10);
        // IDE caches are left alone; other programs' caches are reported together (whole KiB: they are
        // measured to the byte).
        writeFile(home + QStringLiteral("/.cache/JetBrains/IdeaIC/index"), 50000);
        writeFile(home + QStringLiteral("/.cache/some-viewer/tiles/t1"), 30720);
        writeFile(home + QStringLiteral("/.cache/some-viewer/tiles/t2"), 3072);
        writeFile(home + QStringLiteral("/.cache/tool/state"), 1024);
    }

    // Starts the program and waits for it to end. extra holds NAME=value settings, applied before
    // the fixed ones, so they cannot replace HOME or the XDG folders.
    ProcessRun run(const QStringList& arguments, const QStringList& extra = {})
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString& setting : extra)
            environment.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("TMPDIR"), dir.path() + QStringLiteral("/tmp"));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        // Without these the program cannot find the display of whoever runs the tests.
        // QT_QPA_PLATFORM goes too, since a value such as offscreen would let Qt start without a
        // display.
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        process.setProcessEnvironment(environment);
        // A relative report path such as out.json lands in dir, next to home and not inside it.
        process.setWorkingDirectory(dir.path());
        // The report's sizes are compared with a count taken after it.
        EXPECT_TRUE(tarnwick::test::writeOutFileSystem(home));
        process.start(QStringLiteral(TARNWICK_EXECUTABLE), arguments);
        ProcessRun result;
        // Two minutes without an end, or a failed start, leave exitCode at -1; the QProcess
        // destructor then kills a program that still runs.
        if (!process.waitForFinished(120000))
            return result;
        // After a crash exitCode() has no meaning, so -1 stands for it.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    QTemporaryDir dir;
    QString home;
};

TEST_F(DryRunProcessTest, ReportsWhatTheBaselineFindsInTheHome)
{
    const ProcessRun result = run({QStringLiteral("--dry-run-report"), QStringLiteral("out.json")});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();

    QFile file(dir.path() + QStringLiteral("/out.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    ASSERT_TRUE(document.isArray());
    const QJsonArray entries = document.array();
    EXPECT_EQ(result.out, QStringLiteral("dry-run 报告已写出：out.json（%1 个 action）\n").arg(entries.size()));

    QMap<QString, QJsonObject> byAction;
    QStringList order;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        byAction.insert(entry[QStringLiteral("actionId")].toString(), entry);
        order.append(entry[QStringLiteral("actionId")].toString());
    }
    QStringList sortedOrder = order;
    sortedOrder.sort();
    EXPECT_EQ(order, sortedOrder);
    // Exactly the items that have something in this home (the volume Trash rides with the Trash item). The
    // system caches item looks at the machine's own /Library/Caches, which other tests make for a while.
    QSet<QString> found(order.begin(), order.end());
    // Removing an id that is not in the set does nothing, so the comparison holds on machines with
    // and without that folder.
    found.remove(QStringLiteral("system.systemCaches.library"));
    EXPECT_EQ(found,
              (QSet<QString>{QStringLiteral("dev.npm.cacache"), QStringLiteral("dev.pip.cache"),
                             QStringLiteral("system.thumbnails.freedesktop"), QStringLiteral("browser.firefox.cache"),
                             QStringLiteral("system.trash.user"), QStringLiteral("system.trash.volumes"),
                             QStringLiteral("system.otherCaches.cache")}));

    struct Expected {
        QString actionId;
        QString categoryId;
        QStringList matched;  // below home
    };
    const QList<Expected> expected = {
        {QStringLiteral("dev.pip.cache"),
         QStringLiteral("dev"),
         {QStringLiteral(".cache/pip/http-v2"), QStringLiteral(".cache/pip/selfcheck.json")}},
        {QStringLiteral("dev.npm.cacache"), QStringLiteral("dev"), {QStringLiteral(".npm/_cacache")}},
        {QStringLiteral("system.thumbnails.freedesktop"),
         QStringLiteral("system"),
         {QStringLiteral(".cache/thumbnails/normal"), QStringLiteral(".cache/thumbnails/large")}},
        {QStringLiteral("browser.firefox.cache"),
         QStringLiteral("browser"),
         {QStringLiteral(".cache/mozilla/firefox/abc.default-release/cache2")}},
        {QStringLiteral("system.trash.user"),
         QStringLiteral("system"),
         {QStringLiteral(".local/share/Trash/files/old.txt"), QStringLiteral(".local/share/Trash/files/.dotfile")}},
        {QStringLiteral("system.otherCaches.cache"),
         QStringLiteral("system"),
         {QStringLiteral(".cache/some-viewer"), QStringLiteral(".cache/tool")}},
    };
    qint64 reportTotal = 0, independentTotal = 0;
    for (const Expected& e : expected) {
        ASSERT_TRUE(byAction.contains(e.actionId)) << e.actionId.toStdString();
        const QJsonObject entry = byAction.value(e.actionId);
        qint64 allocated = 0, logical = 0;
        // Each matched path is rounded down by itself before the sum. The thumbnails item expects
        // 8192 + 19456 = 27648 logical bytes, while rounding the sum of 29000 would give 28672.
        for (const QString& relative : e.matched) {
            const auto [a, l] = independentSize(home + u'/' + relative);
            allocated += a;
            logical += l;
        }
        // matchedCount counts the listed paths, not the files below them: 2 for pip.
        EXPECT_EQ(entry[QStringLiteral("matchedCount")].toInteger(), e.matched.size()) << e.actionId.toStdString();
        EXPECT_EQ(entry[QStringLiteral("totalBytes")].toInteger(), allocated) << e.actionId.toStdString();
        EXPECT_EQ(entry[QStringLiteral("totalLogicalBytes")].toInteger(), logical) << e.actionId.toStdString();
        EXPECT_DOUBLE_EQ(entry[QStringLiteral("totalMB")].toDouble(), double(allocated) / 1e6);
        EXPECT_EQ(entry[QStringLiteral("categoryId")].toString(), e.categoryId);
        EXPECT_FALSE(entry[QStringLiteral("measurementNote")].toString().isEmpty());
        reportTotal += entry[QStringLiteral("totalBytes")].toInteger();
        independentTotal += allocated;
    }
    EXPECT_EQ(reportTotal, independentTotal);
    // Two counts of zero would agree as well, so the sum must show that something was measured.
    EXPECT_GT(independentTotal, 0);
}

// A report starts without the libraries of the windows: the loader names every library it opens.
TEST_F(DryRunProcessTest, AReportLoadsNoLibraryOfTheWindows)
{
    // LD_DEBUG=files makes the glibc loader write each file it handles to standard error, which
    // run() collects in err.
    const ProcessRun result = run({QStringLiteral("--dry-run-report"), dir.path() + QStringLiteral("/out.json")},
                                  {QStringLiteral("LD_DEBUG=files")});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    // A loader that ignores LD_DEBUG would let the checks below pass with nothing to look at.
    ASSERT_TRUE(result.err.contains(QStringLiteral("libQt6Core.so"))) << "the loader said nothing";
    for (const char* library : {"libQt6Gui.so", "libQt6Widgets.so", "tarnwick-windows.so"})
        EXPECT_FALSE(result.err.contains(QLatin1String(library))) << library;
}

TEST_F(DryRunProcessTest, UnwritableOutputEndsWithStatusOne)
{
    // Two paths that cannot be opened as a file: one whose parent folder is absent, and one that
    // is a folder itself.
    for (const QString& path : {dir.path() + QStringLiteral("/missing/out.json"), dir.path()}) {
        const ProcessRun result = run({QStringLiteral("--dry-run-report"), path});
        EXPECT_EQ(result.exitCode, 1) << path.toStdString();
        EXPECT_TRUE(result.err.startsWith(QStringLiteral("写出失败："))) << result.err.toStdString();
        EXPECT_TRUE(result.err.endsWith(u'\n'));
        // More than the prefix and the newline, so some reason must follow the colon.
        EXPECT_GT(result.err.size(), QStringLiteral("写出失败：\n").size());
        EXPECT_TRUE(result.out.isEmpty());
    }
}

TEST_F(DryRunProcessTest, WithoutAReportPathOrADisplayTheAppSaysSoInOneLineAndExitsOne)
{
    // The option without its path has to end just like no arguments at all, with the no display
    // line.
    for (const QStringList& arguments : {QStringList{}, QStringList{QStringLiteral("--dry-run-report")}}) {
        const ProcessRun result = run(arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.err.startsWith(QStringLiteral("Tarnwick: no display"))) << result.err.toStdString();
        EXPECT_EQ(result.err.count(u'\n'), 1) << result.err.toStdString();
        EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/out.json")));
        EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/.config/Tarnwick"))) << "nothing is written";
    }
}

}  // namespace
