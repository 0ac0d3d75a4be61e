#include "platform/AppPaths.h"
#include "platform/AtomicWriter.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;

namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

TEST(AtomicWriter, CreatesAndReplacesWithMode0600AndLeavesNoTemporaries) {
    test::TempHome home;
    const QString path = home.path("data.json");
    const mode_t oldMask = ::umask(0);  // a permissive umask must not widen the file
    ASSERT_TRUE(AtomicWriter::write(path, "first"));
    ::umask(oldMask);
    EXPECT_EQ(read(path), "first");
    EXPECT_EQ(modeOf(path), 0600u);

    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    ASSERT_TRUE(AtomicWriter::write(path, "second"));
    EXPECT_EQ(read(path), "second");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(QDir(home.home()).entryList(QDir::Files | QDir::Hidden), QStringList{"data.json"});
}

TEST(AtomicWriter, ReplacesALinkRatherThanWritingThroughIt) {
    test::TempHome home;
    const QString outside = home.root() + "/outside.txt";
    QFile f(outside);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep");
    f.close();
    const QString link = home.path("link.json");
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);
    ASSERT_TRUE(AtomicWriter::write(link, "new"));
    EXPECT_EQ(read(outside), "keep");
    EXPECT_EQ(read(link), "new");
}

TEST(AtomicWriter, FailureLeavesTheOldContent) {
    test::TempHome home;
    const QString dir = home.makeDir("locked");
    const QString path = dir + "/file.json";
    ASSERT_TRUE(AtomicWriter::write(path, "old"));
    ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), test::kNobodyId, test::kNobodyId) == 0 || !test::isRoot(),
              true);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    if (test::isRoot()) {
        ::chown(QFile::encodeName(dir).constData(), 0, 0);
        auto r = test::runAsUnprivileged([&] {
            auto written = AtomicWriter::write(path, "new");
            return written ? std::string("ok") : std::string("error");
        });
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.output, "error");
    } else {
        EXPECT_FALSE(AtomicWriter::write(path, "new"));
    }
    EXPECT_EQ(read(path), "old");
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(AppPaths, DataFolderIsPrivateAndFallsBackPrivately) {
    test::TempHome home;
    auto folder = AppPaths::dataFolder();
    ASSERT_TRUE(folder) << folder.error().toStdString();
    EXPECT_EQ(*folder, home.path(".local/share/Tarnwick"));
    EXPECT_EQ(modeOf(*folder), 0700u);
    EXPECT_EQ(modeOf(home.path(".local/share")), 0700u);
    EXPECT_EQ(modeOf(home.path(".local")), 0700u);

    // A loose mode is tightened; a link in place of the folder is refused and the fallback used.
    ::chmod(QFile::encodeName(*folder).constData(), 0755);
    ASSERT_TRUE(AppPaths::dataFolder());
    EXPECT_EQ(modeOf(*folder), 0700u);

    QDir(*folder).removeRecursively();
    const QString elsewhere = home.makeDir("elsewhere");
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(*folder).constData()), 0);
    auto fallback = AppPaths::dataFolder();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, QFile::decodeName(qgetenv("XDG_RUNTIME_DIR")) + "/Tarnwick");
    EXPECT_EQ(modeOf(*fallback), 0700u);
}
