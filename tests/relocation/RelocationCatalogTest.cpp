/*
 * Pins the app and browser tables by position, id and text, then runs their rows against throwaway
 * homes to see which data folder a rule picks and what makes it count as installed. Folder lookup
 * takes the home path as an argument and the install check takes an inventory, so a test steers
 * both by making folders or entries and asking again. Most checks come in pairs, a refusal before
 * the change and a match after it, which ties the answer to that one change. The Telegram test
 * goes further and starts a real process, which it looks up in /proc.
 */
#include "relocation/RelocationCatalog.h"

#include "core/LanguageStore.h"
#include "apps/DesktopEntryIndex.h"
#include "apps/RunningApps.h"
#include "relocation/RelocationFixtures.h"
#include "support/TempHome.h"

#include <QProcess>

#include <gtest/gtest.h>
#include <unistd.h>

namespace tarnwick::test {
namespace {

// Works on either table, as it needs nothing of a row but its id. Table order is kept, so
// comparing the result also catches a row that was added, dropped or moved.
QStringList ids(const auto& table)
{
    QStringList out;
    for (const auto& row : table)
        out << row.id;
    return out;
}

TEST(RelocationCatalog, TablesKeepTheirOrderAndTheirTextsExist)
{
    // Later tests pick rows by number, such as 0 for wechat and 1 for qq, so a new row in the
    // middle breaks them as well as this list.
    EXPECT_EQ(ids(RelocationCatalog::apps()), (QStringList{"wechat", "qq", "wecom", "dingtalk", "feishu", "telegram"}));
    EXPECT_EQ(ids(RelocationCatalog::browsers()),
              (QStringList{"chrome", "chromium", "edge", "brave", "arc", "firefox", "safari"}));

    const auto& wechat = RelocationCatalog::apps()[0];
    EXPECT_TRUE(wechat.isExperimental);
    EXPECT_TRUE(wechat.strategy.isSymlink());
    EXPECT_EQ(wechat.dataPathCandidates.size(), 2);
    const auto& telegram = RelocationCatalog::apps()[5];
    EXPECT_EQ(telegram.strategy,
              RelocationStrategy::nativeSetting(
                  {QStringLiteral("com.tdesktop.Telegram"), std::nullopt, QStringLiteral("relocation.hint.telegram")}));
    // Strategies compare by value down to the optional middle field: an absent one differs from
    // "x" even though the other two fields agree.
    EXPECT_NE(telegram.strategy,
              RelocationStrategy::nativeSetting({QStringLiteral("com.tdesktop.Telegram"), QStringLiteral("x"),
                                                 QStringLiteral("relocation.hint.telegram")}));
    EXPECT_NE(RelocationStrategy::unsupported(QStringLiteral("a")),
              RelocationStrategy::unsupported(QStringLiteral("b")));
    EXPECT_EQ(RelocationCatalog::browsers()[4].profileDirectory, QStringLiteral("Arc/User Data"));
    // Row 2 is edge, which shares the hint text of chrome instead of having a key of its own.
    EXPECT_EQ(RelocationCatalog::browsers()[2].instructionKey, QStringLiteral("relocation.hint.chrome"));

    // Every key the tables name has an English and a Chinese text.
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh-Hans")}) {
        const auto table = LanguageStore::Table::load(QStringLiteral(":/i18n/%1.json").arg(language), language);
        // Has to stop the test on failure, because the table is dereferenced below.
        ASSERT_TRUE(table);
        QStringList keys;
        for (const auto& app : RelocationCatalog::apps()) {
            keys << app.nameKey;
            // A strategy without a hint gives null here and adds only its name key.
            if (const auto* hint = app.strategy.hint())
                keys << hint->instructionKey;
        }
        for (const auto& browser : RelocationCatalog::browsers())
            keys << browser.nameKey << browser.instructionKey;
        // A text equal to its own key counts as missing.
        for (const QString& key : keys)
            EXPECT_NE(table->text(key), key) << language.toStdString();
    }
}

// Members are initialised in the order they are declared, so home_ and wechat_ must stay above the
// two paths built from them. The rule is a reference into the table, and both candidates must
// exist, which the table test checks by their count of 2.
class CatalogueHome : public ::testing::Test {
protected:
    TempHome home_;
    const RelocationRule& wechat_ = RelocationCatalog::apps()[0];
    QString first_ = home_.path(wechat_.dataPathCandidates[0]);
    QString second_ = home_.path(wechat_.dataPathCandidates[1]);
};

TEST_F(CatalogueHome, ExistingDataFolderIsARealFolderAndTheLargerOfTwo)
{
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), std::nullopt);

    // A migrated folder is a link: it is no data folder, nor is a plain file.
    QDir().mkpath(QFileInfo(first_).absolutePath());
    // The link gets an existing folder as its target, so it is turned down for being a link and
    // not for leading nowhere.
    QDir().mkpath(home_.root() + QStringLiteral("/external"));
    ASSERT_EQ(::symlink(QFile::encodeName(home_.root() + QStringLiteral("/external")).constData(),
                        QFile::encodeName(first_).constData()),
              0);
    writeFile(second_);
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), std::nullopt);
    QFile::remove(second_);
    // The plain file had to go first, since mkpath cannot make a folder where a file has the name.
    QDir().mkpath(second_);
    // The first candidate is still a link here, so the second wins as the only real folder, not by
    // size.
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), second_);

    // Two real folders: the larger by allocated size, the first on a tie.
    QFile::remove(first_);
    // Removing the link left its target alone and freed the name for a real folder. Both
    // candidates are now empty, which is the first tie.
    QDir().mkpath(first_);
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), first_);
    writeFile(second_ + QStringLiteral("/msg.db"), QByteArray(64 * 1024, 'm'));
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), second_);
    // Now 64 KiB stand against 64 KiB, so the tie goes back to the first; with 4 KiB against 64
    // KiB below, the second wins again.
    writeFile(first_ + QStringLiteral("/msg.db"), QByteArray(64 * 1024, 'n'));
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), first_);
    writeFile(first_ + QStringLiteral("/msg.db"), QByteArray(4 * 1024, 'n'));
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), second_);
}

TEST_F(CatalogueHome, InstalledWhenAnyBundleIdentifierHasAnAppBundle)
{
    const QString apps = home_.makeDir(QStringLiteral("Applications"));
    FileSystemInstalledApps installed({apps});
    // A copy, because its identifiers are changed; the absent one comes first, so a match proves
    // that the search goes on past a miss.
    RelocationRule rule = RelocationCatalog::apps()[1];
    rule.bundleIDs = {QStringLiteral("com.example.absent"), QStringLiteral("com.tencent.qq")};
    EXPECT_FALSE(rule.isInstalled(installed));
    EXPECT_FALSE(RelocationCatalog::browsers()[6].isInstalled(installed));

    writeFile(
        apps + QStringLiteral("/QQ.app/Contents/Info.plist"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.tencent.qq</string></dict></plist>\n");
    EXPECT_TRUE(rule.isInstalled(installed));
    EXPECT_TRUE(RelocationCatalog::apps()[1].isInstalled(installed));
    // The bundle found for one app must not make another count as installed.
    EXPECT_FALSE(RelocationCatalog::apps()[0].isInstalled(installed));
}

// Returns a reference into the table, not a copy. An unknown id throws, so a mistyped name fails
// the test instead of yielding some other row.
const RelocationRule& catalogueApp(const char* id)
{
    for (const RelocationRule& rule : RelocationCatalog::apps()) {
        if (rule.id == QLatin1String(id))
            return rule;
    }
    throw std::logic_error("no such app");
}

// Each app's Linux builds on a fixture home: the folder its native build or its Flatpak keeps, and the inventory's
// identifier that makes it installed.
TEST(RelocationCatalogLinux, EachAppFindsTheDataFolderOfItsLinuxBuilds)
{
    const struct {
        const char* app;
        const char* folder;      // made below the home; none: the app keeps no documented folder
        const char* identifier;  // what the inventory knows the build by
    } cases[] = {
        {"wechat", "文档/xwechat_files", "wechat"},
        {"wechat", ".var/app/com.tencent.WeChat/xwechat_files", "com.tencent.WeChat"},
        {"qq", ".config/QQ", "qq"},
        {"qq", ".var/app/com.qq.QQ/config/QQ", "com.qq.QQ"},
        {"telegram", ".local/share/TelegramDesktop", "org.telegram.desktop"},
        {"telegram", ".var/app/org.telegram.desktop/data/TelegramDesktop", "org.telegram.desktop"},
        {"dingtalk", nullptr, "com.alibabainc.dingtalk"},
        {"feishu", nullptr, "cn.feishu.Feishu"},
    };
    for (const auto& c : cases) {
        // Each case gets a new home and an empty inventory, so a folder or identifier from one
        // build cannot satisfy the next.
        TempHome home;
        // WeChat keeps its files in the documents folder, which user-dirs.dirs may name in the user's language.
        home.writeFile(QStringLiteral(".config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
        const RelocationRule& rule = catalogueApp(c.app);
        FakeInstalledApps inventory;
        EXPECT_FALSE(rule.isInstalled(inventory)) << c.app;
        inventory.pathsByIdentifier[QString::fromUtf8(c.identifier)] = {QStringLiteral("/installed/app")};
        EXPECT_TRUE(rule.isInstalled(inventory)) << c.app << " by " << c.identifier;

        // Being named in user-dirs.dirs is not enough: no folder is reported until it exists.
        EXPECT_EQ(rule.existingDataURL(home.home()), std::nullopt) << c.app;
        // Without a documented folder the rule must list no Linux candidates, and the null name
        // must not reach the folder steps below.
        if (!c.folder) {
            EXPECT_TRUE(rule.linuxDataPathCandidates.isEmpty()) << c.app;
            continue;
        }
        const QString folder = home.makeDir(QString::fromUtf8(c.folder));
        EXPECT_EQ(rule.existingDataURL(home.home()), folder) << c.folder;
        EXPECT_TRUE(rule.candidatePaths(home.home()).contains(folder)) << c.folder;
    }

    // Without user-dirs.dirs the documents folder is ~/Documents.
    TempHome plain;
    const QString documents = plain.makeDir(QStringLiteral("Documents/xwechat_files"));
    EXPECT_EQ(catalogueApp("wechat").existingDataURL(plain.home()), documents);
}

// Telegram unpacked into the home names its launcher entry after where its program lies; it is installed by that
// entry, and while it runs the process list knows it, so its folder is not moved under it.
TEST(RelocationCatalogLinux, TelegramInTheHomeIsInstalledByItsOwnLauncherEntryAndSeenRunning)
{
    TempHome home;
    const QString program = home.path(QStringLiteral("Telegram/Telegram"));
    QDir().mkpath(QFileInfo(program).absolutePath());
    // A harmless program that can be left running under Telegram's path. The copy keeps the
    // permissions of the source, so it can be executed.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    const QString launchers = home.path(QStringLiteral(".local/share/applications"));
    home.writeFile(
        QStringLiteral(".local/share/applications/org.telegram.desktop._079631405c1c99733e2ba2f803a1fde5.desktop"),
        "[Desktop Entry]\nType=Application\nName=Telegram Desktop\nExec=" + QFile::encodeName(program) + " -- %u\n");
    const XdgDesktopEntryIndex index({launchers});
    const RelocationRule& telegram = catalogueApp("telegram");
    // The list of application folders is empty, so the launcher index has to supply the match.
    EXPECT_TRUE(telegram.isInstalled(FileSystemInstalledApps({}, LinuxAppSources{nullptr, &index})));
    // Another vendor's id that only begins alike is not Telegram.
    FakeInstalledApps lookalike;
    // A plain prefix test would accept this: "org.telegram.desktop" begins both ids, but the real
    // entry goes on with "._" and this one with "ish".
    lookalike.pathsByIdentifier[QStringLiteral("org.telegram.desktopish")] = {launchers + QStringLiteral("/x.desktop")};
    EXPECT_FALSE(telegram.isInstalled(lookalike));

    const ProcRunningApps processes(QStringLiteral("/proc"), ::getuid(), &index);
    // Asked before the start, so that the match below can be put down to the process started here.
    EXPECT_FALSE(processes.anyRunning(telegram.appIdentifiers()));
    QProcess running;
    running.start(program, {QStringLiteral("600")});
    // Starting returns before the program runs, so the process list may be asked only after this
    // wait.
    ASSERT_TRUE(running.waitForStarted());
    EXPECT_TRUE(processes.anyRunning(telegram.appIdentifiers()));
    running.kill();
    // Waits for the killed process to end before the home that holds its program is cleaned up.
    running.waitForFinished();
}

TEST(RelocationCatalogLinux, AppsAndBrowsersWithoutALinuxBuildKeepOnlyTheirMacOSRows)
{
    for (const RelocationRule& rule : RelocationCatalog::apps()) {
        const bool linux = rule.id != QLatin1String("wecom");
        // Comparing with a default-made value asks whether the row has any Linux identifiers at
        // all.
        EXPECT_EQ(rule.linuxIDs != LinuxAppIDs{}, linux) << rule.id.toStdString();
        EXPECT_FALSE(rule.bundleIDs.isEmpty()) << rule.id.toStdString();
    }
    for (const BrowserRule& rule : RelocationCatalog::browsers()) {
        const bool linux = rule.id != QLatin1String("arc") && rule.id != QLatin1String("safari");
        // Profile folders and identifiers go together: a browser row has both or, like arc and
        // safari, neither.
        EXPECT_EQ(!rule.linuxProfileFolders.isEmpty(), linux) << rule.id.toStdString();
        EXPECT_EQ(rule.linuxIDs != LinuxAppIDs{}, linux) << rule.id.toStdString();
        // Chromium is the one browser of Linux alone.
        EXPECT_EQ(rule.bundleIDs.isEmpty(), rule.id == QLatin1String("chromium")) << rule.id.toStdString();
    }
    FakeInstalledApps inventory;
    inventory.pathsByIdentifier[QStringLiteral("org.chromium.Chromium")] = {QStringLiteral("/installed/chromium")};
    inventory.pathsByIdentifier[QStringLiteral("firefox-esr")] = {
        QStringLiteral("/usr/share/applications/firefox-esr.desktop")};
    QStringList installed;
    for (const BrowserRule& rule : RelocationCatalog::browsers())
        if (rule.isInstalled(inventory))
            installed << rule.id;
    // The order is that of the table, not of the inventory. Firefox counts through its
    // "firefox-esr" identifier alone, and rows without a matching entry stay out.
    EXPECT_EQ(installed, (QStringList{"chromium", "firefox"}));
}

}  // namespace
}  // namespace tarnwick::test
