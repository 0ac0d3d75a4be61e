#include "CleanupFixture.h"
#include "cleanup/executor/CleanExecutor.h"
#include "platform/fs/Trash.h"
#include "scan/ScanEngine.h"
#include "support/FileFixtures.h"
#include "support/RunAsUnprivileged.h"
#include "support/TestMounts.h"
#include "support/TrashCli.h"

#include <QDirIterator>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Hands everything below `root` to the unprivileged user and makes the way there passable.
void giveToNobody(const QString& root)
{
    makeWayPassable(root);
    ::chown(QFile::encodeName(root).constData(), kNobodyId, kNobodyId);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        ::lchown(QFile::encodeName(it.next()).constData(), kNobodyId, kNobodyId);
}

}  // namespace

RuleItem cachesItem()
{
    return item(QStringLiteral("caches"), {action(QStringLiteral("caches.all"), {homePath("~/.cache", 1)})});
}

// The scan of the caches and their clean, as the user whose home it is.
TEST_CHILD(scanAndCleanTheCaches)
{
    const QString home = args.at(0), trash = args.at(1);
    const RuleItem caches = cachesItem();
    CleanupRuleSet rules = CleanupRuleSet::empty();
    rules.categories = {category(QStringLiteral("c"), 0, {caches})};
    ScanEngine engine(rules, HomeDirectoryScope::current());
    const ScanEngine::ActionResult result = engine.evaluate(caches, caches.actions.first());
    std::string out = std::string(result.isIncomplete ? "incomplete" : "complete") + " unread " +
                      result.unreadFolders.join(u',').toStdString() + "\n";
    for (const auto& match : result.matches)
        out += match.path.mid(home.size()).toStdString() + " " + std::to_string(match.sizeBytes) + " " +
               match.note.value_or(QString()).toStdString() + "\n";
    CleanExecutor::Dependencies deps;
    deps.home = home;
    deps.localize = [](const QString& key) { return key + QStringLiteral(" %@"); };
    CleanExecutor executor(deps);
    const CleanResult cleaned = executor.clean(result.matches, trash, &CleanExecutor::permanentlyRemoveItem);
    out += "cleaned " + std::to_string(cleaned.cleanedCount) + "\n";
    for (auto it = cleaned.failures.begin(); it != cleaned.failures.end(); ++it)
        out += it.key().mid(home.size()).toStdString() + ": " + it.value().toStdString() + "\n";
    return out;
}

// As a normal user: a cache holding a folder of root's the user cannot read is marked incomplete by the scan,
// which names that folder, and a cache holding a file of root's could not be emptied from the Trash later.
// Both stay where they are on the clean, each with its own text naming the entry; the user's own cache goes.
TEST(CleanAsUser, cachesHoldingWhatTheUserCannotReadOrRemoveStay)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to hand the fixture to another user";
    TempHome home;
    const QString mesa = home.path(QStringLiteral(".cache/mesa_shader_cache"));
    home.writeFile(QStringLiteral(".cache/mesa_shader_cache/index"), QByteArray(20'000, 'i'));
    home.writeFile(QStringLiteral(".cache/mesa_shader_cache/3f/blob"), QByteArray(800'000, 'b'));
    const QString tool = home.path(QStringLiteral(".cache/tool"));
    home.writeFile(QStringLiteral(".cache/tool/sub/roots.bin"), "root's");
    const QString plain = home.path(QStringLiteral(".cache/plain"));
    home.writeFile(QStringLiteral(".cache/plain/p.bin"), "mine");
    giveToNobody(home.root());
    ::chown(QFile::encodeName(mesa + "/3f").constData(), 0, 0);
    ::chown(QFile::encodeName(mesa + "/3f/blob").constData(), 0, 0);
    ::chmod(QFile::encodeName(mesa + "/3f").constData(), 0700);
    ::chown(QFile::encodeName(tool + "/sub/roots.bin").constData(), 0, 0);

    const QString trash = Trash::userTrashFolder(home.home());
    const auto outcome = runAsUnprivileged("scanAndCleanTheCaches", {home.home(), trash});
    ASSERT_TRUE(outcome.ran);
    const QStringList lines = QString::fromStdString(outcome.output).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 7) << outcome.output;
    EXPECT_EQ(lines[0], "incomplete unread ~/.cache/mesa_shader_cache/3f");
    // Listed in the folder's order; what matters is each line's content.
    QStringList matches = lines.mid(1, 3);
    matches.sort();
    EXPECT_TRUE(matches[0].startsWith("/.cache/mesa_shader_cache ")) << matches[0].toStdString();
    EXPECT_LT(matches[0].section(u' ', 1, 1).toLongLong(), 800'000) << "what could not be read is not counted";
    EXPECT_TRUE(matches[0].endsWith("~/.cache/mesa_shader_cache/3f; its size is not counted."))
        << matches[0].toStdString();
    EXPECT_TRUE(matches[1].startsWith("/.cache/plain ")) << matches[1].toStdString();
    EXPECT_TRUE(matches[2].startsWith("/.cache/tool ")) << matches[2].toStdString();
    EXPECT_EQ(lines[4], "cleaned 1");
    EXPECT_EQ(lines[5], "/.cache/mesa_shader_cache: clean.error.unreadableInside ~/.cache/mesa_shader_cache/3f");
    EXPECT_EQ(lines[6], "/.cache/tool: clean.error.othersInside ~/.cache/tool/sub/roots.bin");

    EXPECT_TRUE(entryExists(mesa + "/3f/blob"));
    EXPECT_TRUE(entryExists(mesa + "/index"));
    EXPECT_TRUE(entryExists(tool + "/sub/roots.bin"));
    EXPECT_FALSE(entryExists(plain));
    EXPECT_EQ(trashListedOriginals(home.home()), QStringList{plain});
}
