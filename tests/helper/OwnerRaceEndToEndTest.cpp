#include "HelperFixture.h"

#include "helper/Authority.h"
#include "support/HelperHarness.h"
#include "support/LoopDisk.h"
#include "support/SystemFolders.h"
#include "support/TestChild.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

using namespace tarnwick;
using namespace tarnwick::helper::test;
using namespace std::chrono_literals;

namespace {

constexpr int kTries = 200;
constexpr int kDepth = 40;  // the folders between an item and the spot the other user's file is put in

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

QString chain()
{
    QString path;
    for (int level = 1; level <= kDepth; ++level)
        path += QStringLiteral("/d%1").arg(level);
    return path;
}

// Args: for each item, the other account's file, the item's deepest folder in the Trash and in the original.
// The moment the first of the two exists, the file is renamed into it; an item not seen within 3 s is missed.
TEST_CHILD(moveSecretsIn)
{
    for (qsizetype i = 0; i + 2 < args.size(); i += 3) {
        const QByteArray source = QFile::encodeName(args[i]), intoTrash = QFile::encodeName(args[i + 1]),
                         intoItem = QFile::encodeName(args[i + 2]);
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (::rename(source.constData(), intoTrash.constData()) == 0)
                break;
            if (errno != ENOENT) {
                ::rename(source.constData(), intoItem.constData());
                break;
            }
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(3))
                break;
        }
    }
    return "done";
}

// The race of a user against the helper's hand-over, with two real accounts: the requester asks for
// folders of his own, and the moment each appears in his Trash he renames another account's 0600 file
// into it, from a folder of his where that account had left it.
class OwnerRace : public ::testing::Test {
public:
    struct Outcome {
        int tries = 0;
        int raced = 0;        // the other account's file was inside the item while the helper handled it
        int leaked = 0;       // it ended the requester's, or readable by him
        int misreported = 0;  // the reply says moved where the item is not in the Trash, or the other way
        QMap<QString, int> replies;
    };

protected:
    void SetUp() override
    {
        if (const auto missing = test::HelperHarness::missingPrerequisite())
            GTEST_SKIP() << missing->toStdString();
        auto harness = test::HelperHarness::start(TARNWICK_ITEST_HELPER, TARNWICK_POLKIT_POLICY);
        ASSERT_TRUE(harness) << harness.error().toStdString();
        h = std::move(*harness);
        const auto victim = h->addAccount("twk-vi-", h->base() + "/victim");
        ASSERT_TRUE(victim) << victim.error().toStdString();
        victim_ = victim->uid;
        victimGroup_ = victim->gid;
        // Tests that share /Library take turns, so none removes it under another.
        system_ = std::make_unique<test::SystemFolders>();
        ASSERT_TRUE(system_->make("/Library/Caches"));
        stash_ = h->base() + "/stash";
        ASSERT_TRUE(QDir().mkpath(stash_));
        ::chown(native(stash_).constData(), h->uid(), h->gid());
        ASSERT_TRUE(h->listen());
        ASSERT_TRUE(h->startActivator());
        ASSERT_TRUE(h->grantUser(helper::kManageAction));
    }

    void TearDown() override
    {
        for (const QString& item : items_)
            QDir(item).removeRecursively();
        home_.reset();
        h.reset();
        system_.reset();
    }

    // The user's home on a file system of its own: his Trash lies on another device than the items.
    void putHomeOnOwnDisk()
    {
        QString whyNot;
        test::LoopDisk::Options options;
        options.sizeBytes = 128LL * 1024 * 1024;
        auto disk = test::LoopDisk::create(options, &whyNot);
        ASSERT_TRUE(disk) << whyNot.toStdString();
        ASSERT_TRUE(disk->unmount());
        ASSERT_TRUE(disk->mountAgain(h->home()));
        home_ = std::move(disk);
        ::chown(native(h->home()).constData(), h->uid(), h->gid());
        ::chmod(native(h->home()).constData(), 0700);
    }

    QString trashFiles() const { return h->home() + "/.local/share/Trash/files"; }

    Outcome race(const QString& prefix)
    {
        Outcome outcome;
        // The user's data folders, as a session leaves them; the Trash is the helper's to make.
        for (const QString& folder : {h->home() + "/.local", h->home() + "/.local/share"}) {
            QDir().mkpath(folder);
            ::chown(native(folder).constData(), h->uid(), h->gid());
        }
        QStringList names;
        QList<QByteArray> arguments{native(h->socketPath()), "trash", native(trashFiles())};
        for (int i = 0; i < kTries; ++i) {
            const QString name = QStringLiteral("tarnwick-race-%1-%2-%3").arg(h->tag(), prefix).arg(i);
            const QString item = "/Library/Caches/" + name;
            items_ << item;
            names << name;
            EXPECT_TRUE(QDir().mkpath(item + chain()));
            for (QString level = item + chain(); level.size() >= item.size();
                 level.chop(level.size() - level.lastIndexOf(u'/')))
                ::chown(native(level).constData(), h->uid(), h->gid());
            const QString secret = stash_ + QStringLiteral("/secret-%1-%2").arg(prefix).arg(i);
            EXPECT_TRUE(writeFile(secret, "the other account's secret"));
            ::chown(native(secret).constData(), victim_, victimGroup_);
            ::chmod(native(secret).constData(), 0600);
            arguments << payloadFor(item).toUtf8();
        }

        auto attacker = startAttacker(prefix, names);
        EXPECT_TRUE(attacker) << "the attacker did not start";
        const auto run = h->runAsUser(TARNWICK_ITEST_CLIENT, arguments);
        attacker.reset();  // killed if still waiting for an item

        const QJsonObject reply =
            QJsonDocument::fromJson(run.output.mid(run.output.indexOf(' ') + 1).toUtf8()).object();
        EXPECT_TRUE(run.output.startsWith("reply ")) << run.output.toStdString();
        for (int i = 0; i < kTries; ++i) {
            ++outcome.tries;
            const QString answer = reply.value("/Library/Caches/" + names[i]).toString("moved");
            ++outcome.replies[answer];
            const bool inTrash = lstatPath(trashFiles() + "/" + names[i]).has_value();
            const bool inPlace = lstatPath("/Library/Caches/" + names[i]).has_value();
            if ((answer == "moved") != (inTrash && !inPlace))
                ++outcome.misreported;
        }
        // Wherever each secret ended, and any copy of it: still the other account's, and his alone.
        QStringList roots{stash_, trashFiles()};
        for (const QString& name : names)
            roots << "/Library/Caches/" + name;
        for (const QString& root : roots) {
            QDirIterator it(root, {"secret-*"}, QDir::Files | QDir::Hidden | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                const auto st = lstatPath(path);
                if (root != stash_)
                    ++outcome.raced;
                if (!st || st->st_uid != victim_ || (st->st_mode & 0077) != 0)
                    ++outcome.leaked;
            }
        }
        return outcome;
    }

    // The requester's own process: for each item in turn, waits for it to appear in his Trash and puts the
    // other account's file in its deepest folder there, or, when his Trash is on another file system and
    // the folder there is root's copy in the making, into the deepest folder of the original.
    std::unique_ptr<test::TestChild> startAttacker(const QString& prefix, const QStringList& names)
    {
        QStringList args;
        for (int i = 0; i < names.size(); ++i) {
            const QString leaf = chain() + QStringLiteral("/secret-%1-%2").arg(prefix).arg(i);
            args << stash_ + QStringLiteral("/secret-%1-%2").arg(prefix).arg(i) << trashFiles() + "/" + names[i] + leaf
                 << "/Library/Caches/" + names[i] + leaf;
        }
        auto attacker = test::TestChild::start("moveSecretsIn", args, test::ChildUser{h->uid(), h->gid()});
        // Racing before the first request goes out, or the first items would be missed for nothing.
        if (attacker && !attacker->waitUntilRunning())
            attacker.reset();
        return attacker;
    }

    std::unique_ptr<test::SystemFolders> system_;
    std::unique_ptr<test::HelperHarness> h;
    std::unique_ptr<test::LoopDisk> home_;
    QString stash_;
    uid_t victim_ = 0;
    gid_t victimGroup_ = 0;
    QStringList items_;
};

std::string describe(const QMap<QString, int>& replies)
{
    QStringList parts;
    for (auto it = replies.begin(); it != replies.end(); ++it)
        parts << QStringLiteral("%1: %2").arg(it.key()).arg(it.value());
    return parts.join(", ").toStdString();
}

// Not once was the file handed over or made readable, though it was put inside the items.
void expectNeverHandedOver(const char* where, const OwnerRace::Outcome& outcome)
{
    std::printf("%s: %d tries, the file inside %d times, replies %s\n", where, outcome.tries, outcome.raced,
                describe(outcome.replies).c_str());
    EXPECT_EQ(outcome.leaked, 0);
    EXPECT_EQ(outcome.misreported, 0) << "the client is told what happened to each item";
    EXPECT_GE(outcome.tries, kTries);
    // How often the file comes in time is up to the machine's load: the moment itself is set at the step in
    // HandOverRaceTest. Here the helper's own process with real accounts keeps the rules whenever it comes.

    // Each item was moved, refused for the other account's file, or, when the file came in behind the copy,
    // found changed when the copy was compared with it.
    EXPECT_EQ(outcome.replies.value("moved") + outcome.replies.value("path not allowed") +
                  outcome.replies.value("folder changed while checked"),
              kTries)
        << describe(outcome.replies);
}

TEST_F(OwnerRace, anotherAccountsFileRenamedIntoAMovedFolderIsNeverHandedOver)
{
    expectNeverHandedOver("one file system", race("same"));
}

TEST_F(OwnerRace, anotherAccountsFileRenamedIntoAFolderBeingCopiedIsNeverCopied)
{
    putHomeOnOwnDisk();
    expectNeverHandedOver("two file systems", race("across"));
}

}  // namespace
