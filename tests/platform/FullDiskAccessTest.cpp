#include "platform/fs/FullDiskAccess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;

namespace {

const QString kTcc = QStringLiteral("Library/Application Support/com.apple.TCC/TCC.db");

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void link(const QString& target, const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
}

}  // namespace

TEST(FullDiskAccess, ProbeOfTheProtectedPlacesInOrder)
{
    // Each case builds a fixture home; access is taken away by leaving things out, since tests may run as root.
    struct Case {
        const char* name;
        std::function<void(const QString& home)> build;
        bool granted;
    };
    const Case cases[] = {
        {"nothing there", [](const QString&) {}, false},
        {"database readable", [](const QString& h) { writeFile(h + '/' + kTcc, "SQLite format 3"); }, true},
        {"empty database still reads", [](const QString& h) { writeFile(h + '/' + kTcc, ""); }, true},
        {"no database, Mail lists", [](const QString& h) { QDir().mkpath(h + "/Library/Mail"); }, true},
        {"no database, Safari lists", [](const QString& h) { QDir().mkpath(h + "/Library/Safari"); }, true},
        {"no database, Messages lists", [](const QString& h) { QDir().mkpath(h + "/Library/Messages"); }, true},
        {"folders that are files do not list",
         [](const QString& h) {
             writeFile(h + "/Library/Safari", "x");
             writeFile(h + "/Library/Mail", "x");
             writeFile(h + "/Library/Messages", "x");
         },
         false},
        {"a folder in the database's place is not read", [](const QString& h) { QDir().mkpath(h + '/' + kTcc); },
         false},
        {"a link to a readable database reads",
         [](const QString& h) {
             writeFile(h + "/elsewhere.db", "x");
             link(h + "/elsewhere.db", h + '/' + kTcc);
         },
         true},
        {"a dangling link reads nothing", [](const QString& h) { link(h + "/gone.db", h + '/' + kTcc); }, false},
        {"a link to a folder lists",
         [](const QString& h) {
             QDir().mkpath(h + "/real-mail");
             link(h + "/real-mail", h + "/Library/Mail");
         },
         true},
        {"a FIFO in the database's place answers at once",
         [](const QString& h) {
             QDir().mkpath(h + "/Library/Application Support/com.apple.TCC");
             ASSERT_EQ(::mkfifo(QFile::encodeName(h + '/' + kTcc).constData(), 0644), 0);
         },
         false},
        {"a FIFO, then Messages",
         [](const QString& h) {
             QDir().mkpath(h + "/Library/Application Support/com.apple.TCC");
             ASSERT_EQ(::mkfifo(QFile::encodeName(h + '/' + kTcc).constData(), 0644), 0);
             QDir().mkpath(h + "/Library/Messages");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        c.build(dir.path());
        const auto targets = FullDiskAccess::protectedHomeTargets(dir.path());
        // A probe that blocked on the FIFO would never come back; the test gives it a few seconds.
        auto answer = std::async(std::launch::async, [targets] { return FullDiskAccess::probe(targets); });
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.granted);
    }
}

TEST(FullDiskAccess, OutsideASandboxThereIsNoGate)
{
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    const QString marker = dir.filePath(QStringLiteral("flatpak-info"));

    EXPECT_TRUE(FullDiskAccess::isGranted({.home = home, .sandboxMarker = marker}));

    writeFile(marker, "[Application]\n");
    EXPECT_FALSE(FullDiskAccess::isGranted({.home = home, .sandboxMarker = marker}));
    for (const QString& folder :
         {QStringLiteral(".config"), QStringLiteral(".cache"), QStringLiteral(".local/share")}) {
        QTemporaryDir other;
        QDir().mkpath(other.path() + '/' + folder);
        EXPECT_TRUE(FullDiskAccess::isGranted({.home = other.path(), .sandboxMarker = marker})) << folder.toStdString();
    }
    EXPECT_EQ(FullDiskAccess::sandboxHomeTargets(home).folders,
              (QStringList{home + "/.local/share", home + "/.cache", home + "/.config"}));
    EXPECT_TRUE(FullDiskAccess::sandboxHomeTargets(home).file.isEmpty());
}
