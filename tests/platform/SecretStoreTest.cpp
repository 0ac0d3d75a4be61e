/*
 * Checks a store that keeps each secret in a file of its own, against real files in a temporary
 * home. Each test sets up the home first and then the store, which takes its folder from there,
 * and goes on to set, get and remove items. The results are compared with what lies on disk, so
 * modes, file names and link targets count as much as the values read back.
 */
#include "platform/system/SecretStore.h"

#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

unsigned modeOf(const QString& path)
{
    // lstat looks at the entry itself, so a link gives its own mode and not its target's. A failed
    // call gives 0, which matches neither 0700 nor 0600.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

QByteArray contentOf(const QString& path)
{
    // The marker keeps a file that cannot be opened apart from an empty one.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(SecretStore, KeepsEachItemInAPrivateFile)
{
    test::TempHome home;
    FileSecretStore store;  // the application's data folder in the temporary home
    EXPECT_EQ(store.get("svc", "acct").error(), SecretStore::Error::notFound);
    EXPECT_TRUE(store.remove("svc", "acct"));  // nothing there is no error

    ASSERT_TRUE(store.set("svc", "acct", "one"));
    ASSERT_TRUE(store.set("svc", "other", "two"));
    ASSERT_TRUE(store.set("svc", "acct", "three"));  // replaces
    EXPECT_EQ(store.get("svc", "acct").value(), "three");
    EXPECT_EQ(store.get("svc", "other").value(), "two");

    const QString folder = home.path(".local/share/Tarnwick/secrets");
    EXPECT_EQ(store.folder(), folder);
    EXPECT_EQ(modeOf(folder), 0700u);
    const QString file = folder + u'/' + FileSecretStore::itemFileName("svc", "acct");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(contentOf(file), "three");

    EXPECT_TRUE(store.remove("svc", "acct"));
    EXPECT_EQ(store.get("svc", "acct").error(), SecretStore::Error::notFound);
    EXPECT_EQ(store.get("svc", "other").value(), "two");
}

TEST(SecretStore, NamesCannotEscapeOrCollide)
{
    EXPECT_EQ(FileSecretStore::itemFileName("com.example.x", "pen-drake-local"), "com.example.x@pen-drake-local");
    // The slash becomes %2F, so the name stays a single path component. The dots may stay, as the
    // text around them keeps the name from being a bare "..".
    EXPECT_EQ(FileSecretStore::itemFileName("..", "../x"), "..@..%2Fx");
    // Joined without escaping, both pairs would give a@b@c and share one file.
    EXPECT_NE(FileSecretStore::itemFileName("a@b", "c"), FileSecretStore::itemFileName("a", "b@c"));
    test::TempHome home;
    FileSecretStore store;
    ASSERT_TRUE(store.set("../../evil", "/etc/passwd", "x"));
    // The item's name begins with dots, so the listing needs QDir::Hidden to count it.
    EXPECT_EQ(QDir(store.folder()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    // Two steps up from secrets is .local/share, where an unescaped "../../evil" would lead.
    EXPECT_FALSE(QFile::exists(home.path(".local/share/evil")));
}

TEST(SecretStore, BadItemsReadAsUnreadableAndAreReplacedWithoutTouchingALinkTarget)
{
    test::TempHome home;
    FileSecretStore store;
    // Storing a first item creates the folder, which symlink and mkfifo below need to be there
    // already.
    ASSERT_TRUE(store.set("svc", "seed", "x"));
    const QString file = store.folder() + u'/' + FileSecretStore::itemFileName("svc", "acct");
    const QString outside = home.writeFile("outside.txt", "keep me");

    struct Case {
        const char* name;
        std::function<void()> plant;
        std::optional<SecretStore::Error> error;  // none: reads back what was planted
    };
    // Content does not make an item bad: empty and non-UTF-8 bytes still read. What fails is an
    // entry that is not a regular file, or one of 8192 bytes, which is over the store's limit.
    const std::vector<Case> cases = {
        {"empty file", [&] { home.writeFile(".local/share/Tarnwick/secrets/svc@acct", ""); }, std::nullopt},
        {"invalid UTF-8 is still bytes", [&] { home.writeFile(".local/share/Tarnwick/secrets/svc@acct", "\xff\xfe"); },
         std::nullopt},
        {"symlink",
         [&] { ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(file).constData()), 0); },
         SecretStore::Error::unreadable},
        {"folder", [&] { QDir().mkpath(file + "/inner"); }, SecretStore::Error::unreadable},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0); },
         SecretStore::Error::unreadable},
        {"huge", [&] { home.writeFile(".local/share/Tarnwick/secrets/svc@acct", QByteArray(8192, 'a')); },
         SecretStore::Error::unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file, link or FIFO does not work on a folder, so the next line clears that.
        // The folder case leaves its folder behind, and mkfifo would then fail.
        QFile::remove(file);
        QDir(file).removeRecursively();
        c.plant();
        const auto got = store.get("svc", "acct");
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.error);
        } else {
            EXPECT_TRUE(got.has_value());
        }
        // isDir follows links, so the second check keeps a link to a folder from counting as one.
        // It is taken before set, which may replace the entry.
        const bool isFolder = QFileInfo(file).isDir() && !QFileInfo(file).isSymLink();
        const auto written = store.set("svc", "acct", "fresh");
        if (isFolder) {
            EXPECT_FALSE(written.has_value());  // a folder is not removed to make room
            continue;
        }
        ASSERT_TRUE(written.has_value()) << written.error().toStdString();
        EXPECT_EQ(store.get("svc", "acct").value(), "fresh");
        EXPECT_EQ(modeOf(file), 0600u);
    }
    // Writing through the planted link would have left "fresh" here.
    EXPECT_EQ(contentOf(outside), "keep me");
}

TEST(SecretStore, ALinkedFolderIsNeitherReadNorWrittenThrough)
{
    test::TempHome home;
    const QString elsewhere = home.makeDir("elsewhere");
    home.writeFile("elsewhere/svc@acct", "planted");
    QDir().mkpath(home.path(".local/share/Tarnwick"));
    const QString folder = home.path(".local/share/Tarnwick/secrets");
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(folder).constData()), 0);
    // The link is in place before the store exists, so the store meets it on first use.
    FileSecretStore store;
    EXPECT_EQ(store.get("svc", "acct").error(), SecretStore::Error::unreadable);
    EXPECT_FALSE(store.set("svc", "acct", "new").has_value());
    // Removing an absent item succeeds in a real folder, so this failure comes from the link.
    EXPECT_FALSE(store.remove("svc", "acct"));
    EXPECT_EQ(contentOf(elsewhere + "/svc@acct"), "planted");
}

}  // namespace
}  // namespace tarnwick
