#include "ResultsFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "apps/AppBundles.h"
#include "apps/DesktopEntryIndex.h"
#include "apps/RunningApps.h"
#include "rules/RuleStore.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

constexpr uid_t nobody = 65534;

// The program runs as another account: tests beside this one that look at the running browsers of their
// own user never take it for theirs.
pid_t startAs(uid_t uid, const QString& program)
{
    QByteArray path = QFile::encodeName(program);
    char seconds[] = "60";
    char* const argv[] = {path.data(), seconds, nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    return pid;
}

QStringList labelsBelow(const QWidget& root)
{
    QStringList texts;
    for (const QLabel* label : root.findChildren<QLabel*>())
        texts << label->text();
    return texts;
}

}  // namespace

// Firefox of the Debian package, known by its launcher id and its executable's name: while it runs, the
// baseline's Firefox cache item says so on the results screen, and stops saying so once it quits.
TEST_F(ResultsFixture, ARunningFirefoxMakesItsCacheItemSaySo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the browser as another account";
    // Outside the fixture's private temporary folder, which the other account cannot enter.
    QTemporaryDir bin(QStringLiteral("/tmp/tarnwick-browser-XXXXXX"));
    ASSERT_EQ(::chmod(QFile::encodeName(bin.path()).constData(), 0755), 0);
    const QString firefox = bin.filePath("firefox-esr");
    ASSERT_TRUE(QFile::copy("/bin/sleep", firefox));
    QFile::setPermissions(firefox,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    home.writeFile(".cache/mozilla/firefox/abc.default-esr/cache2/entries/A1", QByteArray(9000, 'c'));
    home.writeFile(".local/share/applications/firefox-esr.desktop",
                   "[Desktop Entry]\nType=Application\nName=Firefox ESR\nExec=" + QFile::encodeName(firefox) + " %u\n");
    const XdgDesktopEntryIndex entries({home.path(".local/share/applications")}, {bin.path()});
    const FileSystemInstalledApps installedHere({home.path("Applications")}, {.desktopEntries = &entries});
    const ProcRunningApps runningHere("/proc", nobody, &entries);

    CleanupStore::Dependencies d = dependencies({});
    d.rulesLoader = [] { return RuleStore::loadBaseline(); };
    d.scanHandler = homeOnlyScanHandler();
    d.fdaGranted = true;
    d.helperReady = true;
    d.services.installedApps = &installedHere;
    d.services.runningApps = &runningHere;
    store = build(std::move(d));
    const pid_t browser = startAs(nobody, firefox);
    ASSERT_GT(browser, 0);
    ASSERT_TRUE(waitFor([&] { return runningHere.anyRunning({"firefox-esr"}); }));

    store->startScan();
    ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupStore::Phase::results; }));
    const RuleItem* item = nullptr;
    for (const RuleCategory& category : store->state().rules.categories)
        for (const RuleItem& candidate : category.items)
            if (candidate.id == "browser.firefox")
                item = &candidate;
    ASSERT_NE(item, nullptr);
    ASSERT_GT(store->queries().itemBytes(item->id), 0);
    EXPECT_TRUE(store->queries().isDetectedAppRunning(*item));

    auto view = makeView();
    QWidget* row = find(*view, "results.item.browser.firefox");
    ASSERT_NE(row, nullptr);
    QWidget* note = find(*row, "results.running");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(labelsBelow(*note).contains(ui->bundle().text("item.running.priority")))
        << labelsBelow(*note).join('|').toStdString();
    // Other browsers are not running.
    QWidget* chromium = find(*view, "results.item.browser.chromium");
    if (chromium) {
        EXPECT_EQ(find(*chromium, "results.running"), nullptr);
    }

    ::kill(browser, SIGKILL);
    ::waitpid(browser, nullptr, 0);
    EXPECT_FALSE(store->queries().isDetectedAppRunning(*item));
}
