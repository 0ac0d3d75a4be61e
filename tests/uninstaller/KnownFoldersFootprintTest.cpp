#include "apps/AppBundles.h"
#include "apps/DesktopEntryIndex.h"
#include "apps/FlatpakInstallations.h"
#include "apps/RunningApps.h"
#include "uninstaller/SystemPackages.h"
#include "rules/RuleStore.h"
#include "scan/KnownAppFolders.h"
#include "scan/ResidueScanner.h"
#include "scan/ScanEngine.h"
#include "scan/ScanFacts.h"
#include "support/FileFixtures.h"
#include "support/FixtureApp.h"
#include "support/TempHome.h"
#include "support/TrashCli.h"
#include "uninstaller/AppFootprint.h"
#include "uninstaller/UninstallStore.h"
#include "UninstallTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarnwick;
using namespace std::chrono_literals;
using AppInventory::AppRecord;
using test::waitFor;
using Phase = UninstallStore::Phase;

namespace {

// A Firefox unpacked into the home and started from its own launcher entry, with its profile and cache
// where Firefox keeps them.
struct FirefoxHome {
    test::TempHome home;
    QString program;

    FirefoxHome()
    {
        program = home.writeFile("firefox/firefox", "#!/bin/sh\nexit 0\n");
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        home.writeFile("firefox/libxul.so", QByteArray(20000, 'l'));
        home.writeFile(".local/share/applications/firefox.desktop",
                       "[Desktop Entry]\nType=Application\nName=Firefox\nExec=" + QFile::encodeName(program) + " %u\n");
        home.writeFile(".mozilla/firefox/profiles.ini", "[Profile0]\nPath=abc.default\n");
        home.writeFile(".mozilla/firefox/abc.default/places.sqlite", QByteArray(300000, 'p'));
        home.makeDir(".mozilla/extensions");
        home.writeFile(".cache/mozilla/firefox/abc.default/cache2/entries/A1", QByteArray(500000, 'c'));
        home.writeFile(".cache/mozilla/firefox/abc.default/startupCache/s", QByteArray(9000, 's'));
        // What no app is known by stays out of it.
        home.writeFile(".config/unrelated/keep.conf", "keep");
    }

    AppRecord record() const
    {
        AppInventory::Options options;
        options.home = home.home();
        options.language = QStringLiteral("en");
        options.linuxSources.searchPath = {"/usr/bin", "/bin"};
        const QList<AppRecord> programs = AppInventory::homePrograms(options);
        EXPECT_EQ(programs.size(), 1);
        return programs.value(0);
    }
};

std::shared_ptr<const QList<KnownApp>> baselineKnownApps()
{
    return std::make_shared<const QList<KnownApp>>(KnownAppFolders::knownApps(RuleStore::loadBaseline()));
}

AppRecord flatpak(const QString& id)
{
    AppRecord r;
    r.bundleID = id;
    r.source.kind = AppInventory::AppKind::flatpak;
    r.source.identifiers = {id};
    return r;
}

QString describe(const AppFootprint& footprint, const QString& home)
{
    QStringList out;
    for (const FootprintEntry& e : footprint.entries)
        out << rawValue(e.kind) + u' ' + AppInventory::displayPath(e.path, home) + (e.shared ? " shared" : "");
    return out.join(u'|');
}

// Allocated bytes of the regular files below `path`, and those with every folder's own blocks, as du counts.
std::pair<qint64, qint64> filesAndDu(const QString& path)
{
    qint64 files = 0;
    qint64 folders = 0;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
        folders += qint64(st.st_blocks) * 512;
    while (it.hasNext()) {
        if (::lstat(QFile::encodeName(it.next()).constData(), &st) != 0)
            continue;
        (S_ISDIR(st.st_mode) ? folders : files) += qint64(st.st_blocks) * 512;
    }
    return {files, files + folders};
}

}  // namespace

// Firefox's footprint takes the folders the rule set and the catalogue know for it by its ids, as its maker's
// folders where no other listed app of that maker could keep anything in them; another listed build of it
// shares them.
TEST(KnownFoldersFootprint, AnInHomeFirefoxTakesItsProfileAndCache)
{
    FirefoxHome fx;
    const AppRecord firefox = fx.record();
    ASSERT_EQ(firefox.bundleID, "firefox");
    AppRecord esr = firefox;
    esr.bundleID = "firefox-esr";
    esr.rawNames = {"Firefox ESR", "firefox-esr"};
    esr.normalizedNames = {"firefoxesr"};
    esr.source.identifiers = {"firefox-esr"};
    esr.source.executable = "/usr/lib/firefox-esr/firefox-esr";
    AppFootprint::Roots roots{fx.home.home(), fx.home.root() + "/system"};
    roots.searchPath = {"/usr/bin", "/bin"};
    roots.knownApps = baselineKnownApps();

    const struct {
        const char* what;
        QList<AppRecord> others;
        const char* footprint;
    } cases[] = {
        {"alone",
         {},
         "appBundle ~/firefox|appSupport ~/.local/share/applications/firefox.desktop|appSupport ~/.mozilla|"
         "caches ~/.cache/mozilla"},
        {"beside another app of its maker",
         {flatpak("org.mozilla.Thunderbird")},
         "appBundle ~/firefox|appSupport ~/.local/share/applications/firefox.desktop|appSupport ~/.mozilla/firefox|"
         "caches ~/.cache/mozilla/firefox"},
        {"beside another build of it",
         {esr},
         "appBundle ~/firefox|appSupport ~/.local/share/applications/firefox.desktop|"
         "appSupport ~/.mozilla/firefox shared|caches ~/.cache/mozilla/firefox shared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        roots.listedApps = QList<AppRecord>{firefox} + c.others;
        const AppFootprint found = AppFootprint::scan(firefox, roots);
        EXPECT_EQ(describe(found, fx.home.home()).toStdString(), c.footprint);
    }

    // Measured whole: at least every file's blocks, at most what du counts with the folders' own.
    roots.listedApps = {firefox};
    for (const FootprintEntry& e : AppFootprint::scan(firefox, roots).entries) {
        if (e.kind == FootprintKind::appBundle || !e.isDirectory)
            continue;
        SCOPED_TRACE(e.path.toStdString());
        const auto [files, du] = filesAndDu(e.path);
        EXPECT_GT(files, 300000);
        EXPECT_GE(e.sizeBytes, files);
        EXPECT_LE(e.sizeBytes, du);
        EXPECT_TRUE(UninstallFootprintFlow::isDefaultSelected(e, firefox.bundleID));
    }

    // The Flatpak build keeps all of it in its own container.
    fx.home.writeFile(".var/app/org.mozilla.firefox/.mozilla/firefox/x", "x");
    AppRecord boxed = flatpak("org.mozilla.firefox");
    boxed.url = fx.home.makeDir(".local/share/flatpak/app/org.mozilla.firefox");
    roots.listedApps = {boxed};
    EXPECT_EQ(describe(AppFootprint::scan(boxed, roots), fx.home.home()).toStdString(),
              "appBundle ~/.local/share/flatpak/app/org.mozilla.firefox|containers ~/.var/app/org.mozilla.firefox");
}

// Uninstalled with its data kept, Firefox's profile and cache are leftovers of the next scan: nothing of it
// disappears from view.
TEST(KnownFoldersFootprint, WhatTheUninstallKeepsIsALeftoverOfTheNextScan)
{
    if (QStandardPaths::findExecutable("trash-list").isEmpty())
        GTEST_SKIP() << "trash-list is not installed";
    FirefoxHome fx;
    const QString home = fx.home.home();
    const FakeFlatpakInstallations noFlatpaks;
    const XdgDesktopEntryIndex launchers({fx.home.path(".local/share/applications")});
    const FileSystemInstalledApps installed({home + "/Applications"},
                                            {.flatpaks = &noFlatpaks, .desktopEntries = &launchers});
    const FakeRunningApps nothingRuns;
    const CleanupRuleSet rules = RuleStore::loadBaseline();
    const auto leftovers = [&] {
        ScanEngine engine(rules, HomeDirectoryScope::current(), {},
                          std::make_shared<ScanFacts>(installed, nothingRuns, noFlatpaks));
        RuleAction residue;
        for (const RuleCategory& category : rules.categories)
            for (const RuleItem& item : category.items)
                for (const RuleAction& action : item.actions)
                    if (action.type == ActionType::uninstallresidue)
                        residue = action;
        QStringList paths;
        for (const auto& match : ResidueScanner::scanUninstallResidue(engine, residue).matches)
            paths << AppInventory::displayPath(match.path, home);
        paths.sort();
        return paths.join(u'|').toStdString();
    };
    EXPECT_EQ(leftovers(), "");

    test::OfflineHelper helper(home);
    UninstallStore::Dependencies e;
    e.inventory = test::homeInventory(home);
    e.fullDiskAccess = [] { return true; };
    e.helper = helper.client.get();
    e.home = home;
    e.log = [](const QString&, const QString&) {};
    const auto store = UninstallStore::create(e);
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle() && store->state().measuringFinished(); }, 60s));
    ASSERT_EQ(store->state().apps.size(), 1);
    // Its size is the program's and its data's.
    EXPECT_GT(store->state().apps.first().dataBytes, 800000);

    store->selectApp(store->state().apps.first());
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }, 30s));
    FootprintSelection keepData = store->state().selection;
    for (const char* kept : {".mozilla", ".cache/mozilla"}) {
        ASSERT_EQ(keepData.state(fx.home.path(kept)), FootprintSelection::State::selected) << kept;
        keepData.toggle(fx.home.path(kept), store->state().childrenCache);
    }
    store->setSelection(keepData);
    store->confirmUninstall();
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::done; }, 60s));
    EXPECT_TRUE(store->state().resultRemovedApp);
    EXPECT_EQ(
        test::trashListedOriginals(home).join(u'|').toStdString(),
        (fx.home.path(".local/share/applications/firefox.desktop") + u'|' + fx.home.path("firefox")).toStdString());

    // Kept, and then left alone for a year: nothing shows them in use any more.
    for (const char* kept : {".mozilla", ".cache/mozilla"})
        test::setTreeModified(fx.home.path(kept), QDateTime::currentDateTime().addYears(-1));
    EXPECT_EQ(leftovers(), "~/.cache/mozilla/firefox|~/.mozilla/firefox");
}
