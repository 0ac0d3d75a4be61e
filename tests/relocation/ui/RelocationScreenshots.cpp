// Opens the relocation panel and wizard on fixture stores and saves a picture of each state, to be looked at.
#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/data/Format.h"
#include "relocation/ui/RelocationPanelView.h"
#include "relocation/ui/RelocationWizardSheet.h"
#include "relocation/RelocationFixtures.h"
#include "core/ui/Theme.h"
#include "support/CheckIndicator.h"
#include "support/LoopDisk.h"

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QTemporaryDir>
#include <QThreadPool>

#include <cstdio>
#include <functional>

using namespace tarnwick;

namespace {

QString outputFolder;
// Counts pictures that could not be saved, controls with too little contrast and migrations that
// did not finish. One failure does not stop the run; it only turns the exit code to 1 at the end.
int failures = 0;

const RelocationRule& rule(const char* id)
{
    for (const auto& r : RelocationCatalog::apps())
        if (r.id == QLatin1String(id))
            return r;
    std::abort();
}
const BrowserRule& browser(const char* id)
{
    for (const auto& r : RelocationCatalog::browsers())
        if (r.id == QLatin1String(id))
            return r;
    std::abort();
}

// As in the panel's tests, a row with a health also gets a record. The target path stays empty,
// which is enough for drawing a row and for starting work that ends at once.
RelocationStore::AppRow row(const char* id, std::optional<RelocationHealth> health, std::int64_t size,
                            std::optional<QString> data)
{
    RelocationStore::AppRow r{rule(id), data, true, size, std::nullopt, health};
    if (health) {
        RelocationRecord record;
        record.appID = QString::fromLatin1(id);
        record.sourcePath = QDir::homePath() + QStringLiteral("/Library/") + record.appID;
        record.createdAt = QDateTime::currentDateTimeUtc();
        r.record = record;
    }
    return r;
}

// Gives each picture a store of its own in a temporary folder. The store is declared last and so
// destroyed first, while the defaults it points to and its folder still exist.
struct Fixture {
    QTemporaryDir dir;
    MemoryDefaults defaults;
    std::unique_ptr<RelocationStore> store;
    explicit Fixture(std::shared_ptr<const MountInfo> mounts = MountInfo::system())
    {
        RelocationStore::Dependencies c;
        c.environment.mounts = std::move(mounts);
        // Only the pictures' own apps run: a test elsewhere on the machine may be running a real "QQ".
        c.environment.runningApps = std::make_shared<FakeRunningApps>();
        c.defaults = &defaults;
        c.ledgerPath = dir.path() + QStringLiteral("/ledger.json");
        c.home = dir.path();
        // This folder is never created, so no installed apps are found and the rows come only from
        // presentRows or the picture's own setup.
        c.installedApps = std::make_shared<FileSystemInstalledApps>(QStringList{dir.path() + QStringLiteral("/none")});
        store = std::make_unique<RelocationStore>(c);
    }
};

// One row for each look the list can take. The order matters: the progress and rollback pictures
// take the record of appRows[1], which is qq, and rows without a health, such as wechat, have
// none.
void everyStatus(Fixture& f)
{
    RelocationStore& store = *f.store;
    using K = RelocationHealth::Kind;
    const QString home = QDir::homePath();
    store.presentRows(
        {row("wechat", std::nullopt, 18'400'000'000,
             home + QStringLiteral("/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files")),
         row("qq", RelocationHealth::of(K::ok), 6'200'000'000, std::nullopt),
         row("wecom", RelocationHealth::of(K::linkBroken), 0, std::nullopt),
         row("dingtalk", std::nullopt, 512, home + QStringLiteral("/Library/DingTalk")),
         row("feishu", RelocationHealth::of(K::volumeMissing, QStringLiteral("Backup")), 0, std::nullopt)},
        {{browser("chrome"),
          {QStringLiteral("/media/disk/Downloads"), BrowserDownloadStatus::Source::configured, true}},
         {browser("firefox"), {std::nullopt, BrowserDownloadStatus::Source::defaultLocation, false}},
         {browser("safari"), {std::nullopt, BrowserDownloadStatus::Source::unknown, false}}});
}

// Work started for a picture ends at once on a fixture; `settle` false shows the state before that.
bool settle = true;
// The dark pictures: each panel's controls are measured against what they are drawn on as well.
bool dark = false;

// Renders the widget into an image without showing it on a screen. A new QImage starts with
// undefined pixels, so it is first filled with the window's colour, and the painter is ended
// before the image is written.
void save(QWidget* window, const QString& name)
{
    if (settle)
        QApplication::processEvents();
    QImage image(window->size(), QImage::Format_ARGB32);
    image.fill(window->palette().window().color());
    QPainter p(&image);
    window->render(&p);
    p.end();
    if (!image.save(outputFolder + u'/' + name + QStringLiteral(".png"))) {
        std::fprintf(stderr, "could not save %s\n", qPrintable(name));
        ++failures;
    }
}

// setUp runs before the panel exists, so the panel starts out in the prepared state. The second
// function runs after it is built and sized, for steps that need the view itself, such as asking
// for a rollback.
void shootPanel(const QString& name, const std::function<void(Fixture&)>& setUp,
                const std::function<void(RelocationPanelView&, Fixture&)>& then = {})
{
    Fixture f;
    if (setUp)
        setUp(f);
    RelocationPanelView panel(*f.store);
    panel.resize(760, 620);
    if (then)
        then(panel, f);
    save(&panel, name);
    failures += test::reportControlsBelowContrast(panel, name);
    // The confirmation is a window of its own and not part of the panel's picture, so it is saved
    // separately, for example as "en-06-rollback-confirmation-dialog.png".
    if (auto* box = panel.findChild<QMessageBox*>(QStringLiteral("relocation.rollback.dialog"));
        box && box->isVisible()) {
        box->adjustSize();
        save(box, name + QStringLiteral("-dialog"));
    }
}

void shootWizard(const QString& name, const std::function<void(Fixture&)>& setUp)
{
    Fixture f;
    f.store->presentRows(
        {row("wechat", std::nullopt, 18'400'000'000,
             QDir::homePath() +
                 QStringLiteral("/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files"))},
        {});
    // The wizard has to be open in the store before the sheet is built on it. setUp comes in
    // between, so the sheet is first drawn in the state that setUp leaves behind.
    f.store->openWizard(f.store->state().appRows[0]);
    // An empty function is allowed and means the plain first step. Calling one without this test
    // would throw.
    if (setUp)
        setUp(f);
    RelocationWizardSheet sheet(*f.store);
    sheet.adjustSize();
    save(&sheet, name);
}

// A loop disk declared external: the destination bar with a usable destination, and a migration that
// finishes, for the wizard's last step. Needs root; without it those two pictures are left out.
std::unique_ptr<test::LoopDisk> disk;
std::shared_ptr<test::DeclaredMountInfo> diskMounts;

void shootWithUsableDestination(const QString& p)
{
    if (!disk)
        return;
    // Each call gets a folder of its own on the shared disk. The four rounds, two languages in two
    // themes, use dest-1 to dest-4, so no round meets the files an earlier one moved.
    static int round = 0;
    const QString destination = disk->mountPoint() + QStringLiteral("/dest-%1").arg(++round);
    QDir().mkpath(destination);
    Fixture f(diskMounts);
    // The data lies at the first place the rule looks for it, below the fixture's own home, so it
    // is a real folder that can really be moved.
    const QString data = f.dir.path() + u'/' + rule("qq").dataPathCandidates.at(0);
    test::writeFile(data + QStringLiteral("/chat.db"), QByteArray(64 * 1024, 'q'));
    f.store->useChosenDestination(destination);
    f.store->presentRows({{rule("qq"), data, true, 64 * 1024, std::nullopt, std::nullopt}}, {});
    {
        // The panel lives only inside this block, so it is gone before the wizard opens and the
        // migration begins.
        RelocationPanelView panel(*f.store);
        panel.resize(760, 620);
        save(&panel, p + QStringLiteral("10-usable-destination"));
    }
    f.store->openWizard(f.store->state().appRows[0]);
    RelocationWizardSheet sheet(*f.store);
    f.store->startMigration();
    QDeadlineTimer deadline(300000);  // only a hang runs this long: a loaded disk syncs slowly
    // Both calls are needed: the pool gets a moment to finish its work, and the event loop
    // delivers what the workers send back to this thread. Waiting on the pool alone would leave
    // those results queued.
    while (f.store->state().isWorking && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThreadPool::globalInstance()->waitForDone(5);
    }
    // Covers a failed migration and one that ran out of time. Either way the picture of the done
    // step is left out and the run counts a failure.
    if (!f.store->state().wizardRecord) {
        std::fprintf(stderr, "the migration for the done step failed: %s\n",
                     qPrintable(f.store->state().wizardError.value_or(QStringLiteral("no record"))));
        ++failures;
        return;
    }
    // Sized again, because the done step holds different widgets from the step the sheet was built
    // on.
    sheet.adjustSize();
    save(&sheet, p + QStringLiteral("11-wizard-done"));
}

void shootAll(const QString& language)
{
    LanguageStore::shared().setSelectedLanguage(language);
    // The prefix keeps the four rounds apart in one folder: "en-03-rows" in the light theme,
    // "en-dark-03-rows" in the dark one.
    const QString p = language + (dark ? QStringLiteral("-dark-") : QStringLiteral("-"));
    // Pictures of unfinished work are taken with settle off, since processing events could let the
    // work end before the picture is drawn. This is also why 09 is made before 06; the numbers
    // order the files, not the calls.
    settle = false;
    shootPanel(p + QStringLiteral("01-first-load"), [](Fixture& f) { f.store->load(true); });
    settle = true;
    shootPanel(p + QStringLiteral("02-empty"), [](Fixture& f) { f.store->presentRows({}, {}); });
    shootPanel(p + QStringLiteral("03-rows"), everyStatus);
    shootPanel(p + QStringLiteral("04-notices"), [](Fixture& f) {
        everyStatus(f);
        f.store->setMessage(formatLocalized(
            RelocationStore::text(QStringLiteral("relocation.toast.migrated")),
            {RelocationStore::text(QStringLiteral("relocation.app.wechat")), QStringLiteral("18.4 GB")}));
        f.store->setErrorMessage(RelocationError::of(RelocationError::Kind::targetMissing).errorDescription());
    });
    settle = false;
    shootPanel(p + QStringLiteral("05-progress"), [](Fixture& f) {
        everyStatus(f);
        f.store->rollback(*f.store->state().appRows[1].record);
    });
    shootWizard(p + QStringLiteral("09-wizard-running"), [](Fixture& f) {
        // The wizard's fixture holds only wechat, so a record for qq is made on the spot. Any
        // running work will do to put the sheet into its busy state.
        f.store->rollback(*row("qq", RelocationHealth::of(RelocationHealth::Kind::ok), 0, std::nullopt).record);
    });
    settle = true;
    shootPanel(p + QStringLiteral("06-rollback-confirmation"), everyStatus,
               [](RelocationPanelView& v, Fixture& f) { v.requestRollback(*f.store->state().appRows[1].record); });
    shootWizard(p + QStringLiteral("07-wizard-no-destination"), {});
    shootWizard(p + QStringLiteral("08-wizard-error"), [](Fixture& f) {
        f.store->useChosenDestination(f.dir.path());
        f.store->startMigration();
    });
    shootWithUsableDestination(p);
}

}  // namespace

int main(int argc, char** argv)
{
    // Set before QApplication is created, because Qt picks its platform plugin there. A value the
    // caller has already set is kept, so the tool can also run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Settings go to a temporary folder, so switching the language for the pictures does not touch
    // the user's own configuration.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: relocation_screenshots <output folder>\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);
    QString why;
    disk = test::LoopDisk::create(&why);
    if (disk) {
        diskMounts = std::make_shared<test::DeclaredMountInfo>();
        diskMounts->mountPoint = disk->mountPoint();
        diskMounts->declaredUuid = QStringLiteral("7D3C1E42-90AB-4C5D-8E1F-23456789ABCD");
        diskMounts->declaredLabel = QStringLiteral("Backup");
    } else {
        // A machine that cannot make a loop disk still produces the other pictures, and this does
        // not count as a failure.
        std::fprintf(stderr, "no pictures with a usable destination: %s\n", qPrintable(why));
    }
    // The app always draws in its theme: the light pictures too, not in Qt's own look.
    Theme::apply(ColorScheme::light);
    shootAll(QStringLiteral("en"));
    shootAll(QStringLiteral("zh-Hans"));
    Theme::apply(ColorScheme::dark);
    // Only changes the file names; the colours come from Theme::apply. The two have to be switched
    // together, or the dark round would overwrite the light pictures.
    dark = true;
    shootAll(QStringLiteral("en"));
    shootAll(QStringLiteral("zh-Hans"));
    // Workers may still have files open on the disk, so they finish before it is taken down. The
    // disk is a global and is released here by hand, while the application still exists.
    QThreadPool::globalInstance()->waitForDone();
    disk.reset();
    return failures == 0 ? 0 : 1;
}
