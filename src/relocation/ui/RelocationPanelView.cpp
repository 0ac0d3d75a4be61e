/*
 * Draws the relocation panel from the store's state and turns clicks into store calls. Each
 * `changed` signal, and each palette change, discards the body and builds it anew: header,
 * notices, rows, progress strip and destination bar. What a click changes in the store becomes
 * visible through the next signal, not by editing widgets in place, and the row handlers carry
 * copies of the row, record or rule they act on. The wizard sheet and the rollback question are
 * children of the view rather than of the body, so they outlive a rebuild.
 */
#include "relocation/ui/RelocationPanelView.h"

#include "relocation/ui/RelocationWizardSheet.h"

#include <QDir>
#include <QFileInfo>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "apps/AppBundle.h"
#include "platform/gui/FolderChooser.h"
#include "platform/data/Format.h"
#include "platform/gui/Launcher.h"
#include "scan/DiskSpace.h"
#include "scan/SizeAccountant.h"

namespace tarnwick {

namespace {

using Status = RelocationStore::AppRow::Status;
using HealthKind = RelocationHealth::Kind;

QString tr_(const QString& key)
{
    return RelocationStore::text(key);
}
QString tr_(const char* key)
{
    return RelocationStore::text(QString::fromLatin1(key));
}

using Kit::styled;

// One line cut in the middle, so both the start and the end of a path stay visible.
ElidedLabel* elided(const QString& text, Theme::TextStyle style, const QColor& color)
{
    return styled(new ElidedLabel(text), style, color);
}

WrappingLabel* wrapping(const QString& text, Theme::TextStyle style, const QColor& color)
{
    return styled(new WrappingLabel(text), style, color);
}

// The pill is a tint of its own text colour at 12 percent. The panel carries `name` and its label
// `name.text`, so either can be found by object name.
QWidget* badge(const QString& text, const QColor& color, const QString& name)
{
    auto* panel = new RoundedPanel(Theme::withOpacity(color, 0.12), Qt::transparent, 8);
    panel->setObjectName(name);
    auto* layout = new QHBoxLayout(panel);
    layout->setContentsMargins(5, 1, 5, 1);
    auto* l = Kit::label(text, Theme::TextStyle::caption2, color, QFont::Medium);
    l->setObjectName(name + QStringLiteral(".text"));
    layout->addWidget(l);
    // Keeps the badge at the size of its text; otherwise the title line could stretch it.
    panel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    return panel;
}

QPushButton* linkButton(const QString& text, const QString& name)
{
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    // The colours are palette roles rather than fixed values, so the link and its disabled state
    // follow the application's appearance.
    b->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0 2px; }"
                                    "QPushButton:disabled { color: palette(mid); }"));
    return b;
}

// There is no default label, so a compiler that checks switches over enums can point out a status
// added later. The key does double duty: it is translated for the badge and stored untranslated as
// the row's `status` property.
QString statusKey(Status status)
{
    switch (status) {
    case Status::migratable: return QStringLiteral("relocation.status.migratable");
    case Status::nativeSetting: return QStringLiteral("relocation.status.nativeSetting");
    case Status::onExternal: return QStringLiteral("relocation.status.onExternal");
    case Status::pendingVerification: return QStringLiteral("relocation.status.pendingVerification");
    case Status::needsRepair: return QStringLiteral("relocation.status.needsRepair");
    case Status::unsupported: return QStringLiteral("relocation.status.unsupported");
    }
    return {};
}

QColor statusColor(Status status, const QWidget* widget)
{
    const auto scheme = Theme::colorScheme(widget);
    switch (status) {
    case Status::migratable: return Theme::brandAccent(scheme);
    case Status::onExternal:
    case Status::pendingVerification: return Theme::green(scheme);
    case Status::needsRepair: return Theme::orange(scheme);
    // These two offer no relocation, so they share the neutral text colour instead of a signal
    // colour.
    case Status::nativeSetting:
    case Status::unsupported: break;
    }
    return Theme::secondary(widget->palette());
}

// The installed bundle's own icon when Qt can read it, else the icon theme's icon of a Linux build (themes name
// them after the Flatpak app id or the desktop-entry id), else the theme's generic application icon, else the
// "app" symbol.
QPixmap appIcon(const QStringList& bundleIDs, const LinuxAppIDs& linuxIDs, const InstalledApps& apps,
                const QWidget* widget)
{
    // The icon theme is asked before the bundle. An id counts only when the app is installed under
    // it and the theme has an icon of that name, so an id failing either test passes the turn to
    // the next one.
    for (const QString& id : linuxIDs.flatpakIDs + linuxIDs.desktopIDs) {
        if (apps.applicationPaths(id).isEmpty() || !QIcon::hasThemeIcon(id))
            continue;
        return QIcon::fromTheme(id).pixmap(30, 30);
    }
    for (const QString& id : bundleIDs) {
        const QStringList paths = apps.applicationPaths(id);
        if (paths.isEmpty())
            continue;
        // Only the first installed bundle is examined: the `break` below ends the search even when
        // its icon cannot be read, and the generic icon follows.
        if (const auto bundle = AppBundle::open(paths.first())) {
            if (const auto name = bundle->plainName(QStringLiteral("CFBundleIconFile"))) {
                QString file = bundle->path() + QStringLiteral("/Contents/Resources/") + *name;
                // The property list may name the icon without its extension: `AppIcon` becomes
                // `AppIcon.icns`, while `AppIcon.png` stays as it is.
                if (QFileInfo(file).suffix().isEmpty())
                    file += QStringLiteral(".icns");
                QPixmap pixmap(file);
                // A missing file, or a format for which Qt has no reader, leaves the pixmap null
                // rather than failing, so this test is what leads on to the generic icon.
                if (!pixmap.isNull())
                    return pixmap.scaled(30, 30, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            }
        }
        break;
    }
    const QIcon generic = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    if (!generic.isNull())
        return generic.pixmap(30, 30);
    return Symbols::pixmap(QStringLiteral("app"), 30, Theme::secondary(widget->palette()));
}

// What an app row and a browser row both begin with: the app's icon, then a column whose first line is the name.
struct RowStart {
    QWidget* widget;
    QHBoxLayout* line;   // the icon and the texts; the caller adds what ends the row
    QVBoxLayout* texts;  // the title line; the caller adds the lines below it
    QHBoxLayout* title;  // the name; the caller adds the badges
};

// A template because app rules and browser rules are separate types; it needs only `bundleIDs`,
// `linuxIDs` and `nameKey` of either.
template <typename Rule>
RowStart startRow(const QString& name, const Rule& rule, const InstalledApps& apps, const QWidget* view)
{
    auto* widget = new QWidget;
    widget->setObjectName(name);
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(20, 8, 20, 8);
    line->setSpacing(12);
    auto* icon = new QLabel;
    icon->setFixedSize(30, 30);
    // Icons come from several sources in several sizes; scaling the contents fills the fixed
    // square with whichever was found.
    icon->setScaledContents(true);
    icon->setPixmap(appIcon(rule.bundleIDs, rule.linuxIDs, apps, view));
    line->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    title->addWidget(
        Kit::label(tr_(rule.nameKey), Theme::TextStyle::callout, Theme::primary(view->palette()), QFont::Medium));
    texts->addLayout(title);
    // `texts` is not yet part of `line`. The caller must add it once the lines below the title are
    // in place; until then the labels in it belong to no widget and would not be shown with the
    // row.
    return {widget, line, texts, title};
}

// A row's path: one line cut in the middle, faint.
ElidedLabel* pathLine(const QString& text, const QString& name, const QWidget* view)
{
    auto* path = elided(text, Theme::TextStyle::caption2, Theme::withOpacity(Theme::secondary(view->palette()), 0.7));
    path->setObjectName(name);
    return path;
}

}  // namespace

// The store is kept by reference and must outlive the view. The first build runs here, before any
// load, so the panel has its frame by the time it is shown; `showEvent` then starts the load.
RelocationPanelView::RelocationPanelView(RelocationStore& store, std::shared_ptr<FolderChooser> chooser,
                                         QWidget* parent)
    : QWidget(parent), store_(store), chooser_(std::move(chooser))
{
    setObjectName(QStringLiteral("relocation.panel"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    connect(&store_, &RelocationStore::changed, this, &RelocationPanelView::rebuild);
    rebuild();
}

void RelocationPanelView::chooseDestination()
{
    // Without a chooser the button does nothing. A dialog the user cancels gives no folder, and
    // the destination stays as it was.
    if (!chooser_)
        return;
    if (const auto chosen =
            chooser_->chooseFolder(window(), tr_("transfer.destinationMessage"), store_.destinationStartFolder()))
        store_.useChosenDestination(*chosen);
}

void RelocationPanelView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Once rows are loaded, showing the panel again only checks their health, which spares
    // measuring every folder anew. The full load is kept for the first showing and for rows marked
    // stale.
    if (store_.state().hasLoaded)
        store_.refreshHealth();
    else
        store_.load(true);
}

void RelocationPanelView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Colours are taken when the content is built: another appearance builds it again.
    if (event->type() == QEvent::PaletteChange)
        rebuild();
}

std::vector<RelocationStore::AppRow> RelocationPanelView::needsRepairRows() const
{
    std::vector<RelocationStore::AppRow> rows;
    // The mounts are those of the store's environment, as in `buildAppRow`; with the default
    // argument of `status` a store built over other mounts could show a notice that contradicts
    // the row's badge.
    for (const auto& row : store_.state().appRows)
        if (row.status(*store_.environment().mounts) == Status::needsRepair)
            rows.push_back(row);
    return rows;
}

// Shortens a path below the home folder for display. With the home `/home/me`, `/home/me/Library`
// becomes `~/Library` and `/home/me/` becomes `~`.
QString RelocationPanelView::abbreviatedPath(const QString& path)
{
    QString home = QDir::homePath();
    // The closing slash makes the prefix end at a folder boundary: without it `/home/meg/x` would
    // pass as lying inside `/home/me`.
    if (!home.endsWith(u'/'))
        home += u'/';
    if (!path.startsWith(home))
        return path;
    const QString rest = path.mid(home.size());
    return rest.isEmpty() ? QStringLiteral("~") : QStringLiteral("~/") + rest;
}

QString RelocationPanelView::browserPathText(const BrowserDownloadStatus& status)
{
    if (status.path)
        return abbreviatedPath(*status.path);
    // A browser left at its default may report no path of its own; the usual download folder is
    // shown for it. Only when neither a path nor the default applies does the text say unknown.
    if (status.source == BrowserDownloadStatus::Source::defaultLocation)
        return abbreviatedPath(QDir::homePath() + QStringLiteral("/Downloads"));
    return tr_("relocation.browser.unknown");
}

// Searches the built-in catalogue, not the list a store may have been given; an id it lacks is
// returned unchanged, so the caller has something to print.
QString RelocationPanelView::appDisplayName(const QString& appID)
{
    for (const RelocationRule& rule : RelocationCatalog::apps())
        if (rule.id == appID)
            return tr_(rule.nameKey);
    return appID;
}

// Rounds to whole percents: 0.456 gives 45.6 and then `46%`. From 0.995 or so the text reads
// `100%` although work is still going on.
QString RelocationPanelView::percentText(double progress)
{
    return QString::number(static_cast<long long>(std::round(progress * 100))) + u'%';
}

QString RelocationPanelView::phaseLabel(std::optional<RelocationPhase> phase)
{
    // Work that has not reported a phase yet is shown as copying.
    switch (phase.value_or(RelocationPhase::copying)) {
    case RelocationPhase::verifying: return tr_("relocation.phase.verifying");
    case RelocationPhase::linking: return tr_("relocation.phase.linking");
    case RelocationPhase::cleaningUp: return tr_("relocation.phase.cleaningUp");
    case RelocationPhase::copying: break;
    }
    return tr_("relocation.phase.copying");
}

QString RelocationPanelView::sizeText(std::int64_t bytes)
{
    // Zero is also the value of a row nobody has measured, so it is shown as a dash and not as a
    // size of nothing.
    return bytes > 0 ? SizeAccountant::format(bytes).text() : QStringLiteral("—");
}

QString RelocationPanelView::healthText(const RelocationStore::AppRow& row)
{
    const QString name = tr_(row.rule.nameKey);
    // A row without a health is treated as healthy and gives an empty text. This also keeps the
    // cases below from reading `row.health` when it is empty, since only a present health can lead
    // to them.
    switch (row.health ? row.health->kind : HealthKind::ok) {
    case HealthKind::volumeMissing:
        return formatLocalized(tr_("relocation.health.volumeMissing"), {row.health->volumeName});
    case HealthKind::linkMissing: return formatLocalized(tr_("relocation.health.linkMissing"), {name});
    case HealthKind::linkBroken: return formatLocalized(tr_("relocation.health.linkBroken"), {name});
    case HealthKind::sourceMissing: return formatLocalized(tr_("relocation.health.sourceMissing"), {name});
    case HealthKind::targetMissing: return formatLocalized(tr_("relocation.health.targetMissing"), {name});
    case HealthKind::ok: break;
    }
    return {};
}

QString RelocationPanelView::destinationLabel() const
{
    const auto& root = store_.state().destinationRoot;
    if (!root)
        return tr_("deepclean.noDestination");
    // A disk that is gone is named as it was when chosen, not after whatever now holds the path.
    const auto& volume = store_.state().destinationVolume;
    // Both paths are cleaned so that a closing slash makes no difference. With the disk gone,
    // `/media/me/DISK/` chosen on the mount `/media/me/DISK` is shown as that path, while the
    // folder `/media/me/DISK/Apps` is shown by the volume's name.
    if (volume && store_.destinationProblem() == RelocationStore::DestinationProblem::notConnected)
        return QDir::cleanPath(*root) == QDir::cleanPath(volume->mountURL) ? *root : volume->name;
    const QString name = DiskSpace::volumeName(*root, *store_.environment().mounts);
    // A volume name that merely repeats the folder's last part says less than the path, so the
    // whole path is shown: `/media/me/DISK` instead of `DISK`.
    return name == QFileInfo(*root).fileName() ? *root : name;
}

// Asks before a rollback. The question does not block, so the record is kept in `pendingRollback_`
// until the dialog ends; `confirmRollback` or a refusal takes it out again. A second request
// replaces both the record and the box.
void RelocationPanelView::requestRollback(const RelocationRecord& record)
{
    pendingRollback_ = record;
    delete confirmation_;
    confirmation_ = new QMessageBox(QMessageBox::Warning, tr_("relocation.rollback.confirmTitle"),
                                    tr_("relocation.rollback.confirmTitle"), QMessageBox::NoButton, this);
    confirmation_->setObjectName(QStringLiteral("relocation.rollback.dialog"));
    confirmation_->setInformativeText(
        formatLocalized(tr_("relocation.rollback.confirmMessage"), {appDisplayName(record.appID)}));
    auto* confirm = confirmation_->addButton(tr_("relocation.rollback.confirmAction"), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("relocation.rollback.confirm"));
    auto* cancel = confirmation_->addButton(tr_("common.cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("relocation.rollback.cancel"));
    // Pressing Return at once must not start the rollback, so the harmless button is the default.
    confirmation_->setDefaultButton(cancel);
    // One handler for every way the dialog ends: the box reports "finished" before a slot on the button's own
    // click would run, so the button pressed is read here.
    connect(confirmation_, &QMessageBox::finished, this, [this, box = confirmation_, confirm] {
        // A box that has been replaced must not confirm or clear the record that belongs to its
        // successor.
        if (box != confirmation_)
            return;
        // Whatever is not the confirm button, the Escape key included, counts as a refusal.
        if (box->clickedButton() == confirm)
            confirmRollback();
        else
            pendingRollback_.reset();
    });
    // `open` returns at once and blocks only the window; the store keeps publishing and the panel
    // keeps rebuilding behind the question.
    confirmation_->open();
}

void RelocationPanelView::confirmRollback()
{
    // The record is taken out before the store is called. A second confirmation then finds nothing
    // and starts nothing, and signals sent during the call meet a view with no question pending.
    const auto record = pendingRollback_;
    pendingRollback_.reset();
    if (confirmation_)
        confirmation_->hide();
    if (record)
        store_.rollback(*record);
}

void RelocationPanelView::cancelRollback()
{
    // Hiding a dialog does not emit `finished`, so the handler in `requestRollback` will not run
    // and the record has to be dropped here.
    pendingRollback_.reset();
    if (confirmation_)
        confirmation_->hide();
}

// Replaces the whole body with one built from the present state. It runs for every change the
// store announces, progress reports included, so nothing that must last may live only in the
// body's widgets; the scroll position is carried over by hand.
void RelocationPanelView::rebuild()
{
    // The scroll position survives a rebuild.
    int scroll = 0;
    // The loading and empty views have no list, and a rebuild from either starts at the top.
    if (auto* area = findChild<QScrollArea*>(QStringLiteral("relocation.list")))
        scroll = area->verticalScrollBar()->value();
    if (body_) {
        // Deleted later: the click that caused the rebuild may still be running inside it.
        layout_->removeWidget(body_);
        body_->hide();
        // Deletion waits for the event loop, so the old body is detached now. Left as a child, it
        // would still answer the search by name at the start of the next rebuild.
        body_->setParent(nullptr);
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    column->addWidget(Kit::divider());

    const QColor orange = Theme::orange(Theme::colorScheme(this));
    const auto repairs = needsRepairRows();
    if (!repairs.empty()) {
        auto* notices = new QWidget;
        auto* list = new QVBoxLayout(notices);
        list->setContentsMargins(0, 0, 0, 8);
        list->setSpacing(6);
        // Closing a repair notice checks the health again instead of dismissing it. The notice is
        // derived from the row, so it goes away only when the row no longer needs repair; one
        // notice appears for each such row.
        for (const auto& row : repairs)
            list->addWidget(buildNotice(true, orange, healthText(row),
                                        QStringLiteral("relocation.notice.repair.") + row.rule.id,
                                        [this] { store_.refreshHealth(); }));
        column->addWidget(notices);
    }
    // This notice and the error below are values in the state. Closing one clears the value, and
    // the rebuild that follows leaves the notice out.
    if (store_.state().message)
        column->addWidget(buildNotice(false, Theme::brandAccent(this), *store_.state().message,
                                      QStringLiteral("relocation.notice.message"),
                                      [this] { store_.setMessage(std::nullopt); }));
    if (store_.state().errorMessage)
        column->addWidget(buildNotice(true, orange, *store_.state().errorMessage,
                                      QStringLiteral("relocation.notice.error"),
                                      [this] { store_.setErrorMessage(std::nullopt); }));
    // The content has the only stretch in the column, so it takes the spare height and keeps the
    // destination bar at the bottom.
    column->addWidget(buildContent(), 1);
    // While the wizard has an app the strip is left out; it serves work that runs without the
    // sheet, such as a rollback.
    if (store_.state().isWorking && !store_.state().wizardRule)
        column->addWidget(buildProgress());
    column->addWidget(Kit::divider());
    column->addWidget(buildDestination());
    layout_->addWidget(body_);
    syncWizard();
    if (auto* area = body_->findChild<QScrollArea*>(QStringLiteral("relocation.list")))
        area->verticalScrollBar()->setValue(scroll);
}

// The sheet is shown while the store has a wizard app; however it goes away, the wizard state is cleared.
void RelocationPanelView::syncWizard()
{
    // Compares what the state wants with what is on screen, so it can run on every rebuild: an
    // open sheet with an app, or neither, needs no action.
    if (store_.state().wizardRule && !wizard_) {
        wizard_ = new RelocationWizardSheet(store_, this);
        connect(wizard_, &QDialog::finished, this, [this] {
            // When the user ends the sheet, the app is still set; clearing it publishes, and the
            // rebuild reaches the branch below, which removes the sheet. When the store closed the
            // wizard itself, the test avoids clearing and publishing a second time.
            if (store_.state().wizardRule)
                store_.closeWizard();
        });
        wizard_->open();
    } else if (!store_.state().wizardRule && wizard_) {
        auto* sheet = wizard_;
        // Forgotten before it is hidden, so a nested call finds no sheet to remove again. It is
        // deleted later because this code can run inside the sheet's own `finished` signal.
        wizard_ = nullptr;
        sheet->hide();
        sheet->setParent(nullptr);
        sheet->deleteLater();
    }
}

QWidget* RelocationPanelView::buildHeader()
{
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(10);
    auto* symbol = new QLabel;
    Symbols::setSymbol(symbol, QStringLiteral("internaldrive.badge.arrow.left"), 20, Theme::brandAccent(this));
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(Kit::label(tr_("relocation.header.title"), Theme::TextStyle::headline, Theme::primary(palette())));
    texts->addWidget(
        wrapping(tr_("relocation.header.subtitle"), Theme::TextStyle::caption, Theme::secondary(palette())));
    row->addLayout(texts, 1);
    row->addSpacing(8);
    if (store_.state().isLoading) {
        auto* busy = new QProgressBar;
        busy->setObjectName(QStringLiteral("relocation.header.loading"));
        // An empty range turns the bar into a busy indicator, as a load reports no fraction done.
        busy->setRange(0, 0);
        busy->setFixedWidth(60);
        busy->setTextVisible(false);
        row->addWidget(busy, 0, Qt::AlignTop);
    } else {
        auto* refresh = linkButton(tr_("relocation.action.refresh"), QStringLiteral("relocation.refresh"));
        // Loading is refused from here while a migration or rollback runs; during a load the
        // button gives way to the indicator, so a second load cannot be clicked.
        refresh->setEnabled(!store_.state().isWorking);
        connect(refresh, &QPushButton::clicked, this, [this] { store_.load(true); });
        row->addWidget(refresh, 0, Qt::AlignTop);
    }
    return header;
}

// Builds one banner for warnings and successes alike; `isWarning` picks the symbol and `tint`
// colours the symbol, fill and border. The parts are named after `name`, with `.text` for the
// words and `.close` for the button.
QWidget* RelocationPanelView::buildNotice(bool isWarning, const QColor& tint, const QString& text, const QString& name,
                                          std::function<void()> onClose)
{
    auto* outer = new QWidget;
    outer->setObjectName(name);
    auto* pad = new QHBoxLayout(outer);
    pad->setContentsMargins(20, 0, 20, 0);
    auto* panel = new RoundedPanel(Theme::withOpacity(tint, 0.1), Theme::withOpacity(tint, 0.2), 8);
    pad->addWidget(panel);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    auto* symbol = new QLabel;
    Symbols::setSymbol(
        symbol, isWarning ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("checkmark.circle.fill"),
        14, tint);
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto* body = wrapping(text, Theme::TextStyle::callout, Theme::primary(palette()));
    body->setObjectName(name + QStringLiteral(".text"));
    row->addWidget(body, 1);
    row->addSpacing(8);
    auto* close = new QToolButton;
    close->setObjectName(name + QStringLiteral(".close"));
    close->setAutoRaise(true);
    // The theme's symbol is black: drawn in the secondary text colour it reads on the banner in both
    // appearances.
    close->setIcon(QIcon(Symbols::pixmap(QStringLiteral("xmark"), 10, Theme::secondary(palette()))));
    close->setIconSize(QSize(10, 10));
    close->setToolTip(tr_("common.close"));
    // The button has only an icon, so a screen reader depends on this name.
    close->setAccessibleName(tr_("common.close"));
    // The callback is held by value because it outlives this call. It usually changes the state,
    // so the panel is rebuilt while the click is still being handled.
    connect(close, &QToolButton::clicked, this, [onClose] { onClose(); });
    row->addWidget(close, 0, Qt::AlignTop);
    return outer;
}

// Chooses one of three views: a placeholder while rows are first loaded, a message when there are
// none, or the scrolling list. Only the list carries the name `relocation.list`, by which
// `rebuild` finds the scroll bar.
QWidget* RelocationPanelView::buildContent()
{
    // Both flags are needed: a refresh while `hasLoaded` is still set keeps the present rows in
    // view, whereas a rollback clears it and brings the placeholder back.
    if (store_.state().isLoading && !store_.state().hasLoaded) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("relocation.loading"));
        auto* column = new QVBoxLayout(box);
        column->setSpacing(10);
        column->addStretch();
        auto* busy = new QProgressBar;
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedWidth(160);
        column->addWidget(busy, 0, Qt::AlignHCenter);
        column->addWidget(Kit::label(tr_("common.loading"), Theme::TextStyle::callout, Theme::secondary(palette())), 0,
                          Qt::AlignHCenter);
        column->addStretch();
        return box;
    }
    if (store_.state().appRows.empty() && store_.state().browserRows.empty()) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("relocation.empty"));
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(40, 0, 40, 0);
        column->setSpacing(8);
        column->addStretch();
        auto* symbol = new QLabel;
        Symbols::setSymbol(symbol, QStringLiteral("checkmark.seal"), 34, Theme::brandAccent(this));
        column->addWidget(symbol, 0, Qt::AlignHCenter);
        column->addWidget(
            Kit::label(tr_("relocation.empty.title"), Theme::TextStyle::headline, Theme::primary(palette())), 0,
            Qt::AlignHCenter);
        auto* sub = wrapping(tr_("relocation.empty.sub"), Theme::TextStyle::callout, Theme::secondary(palette()));
        sub->setAlignment(Qt::AlignHCenter);
        column->addWidget(sub);
        column->addStretch();
        return box;
    }
    auto* area = new QScrollArea;
    area->setObjectName(QStringLiteral("relocation.list"));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    // Rows never scroll sideways; long paths are cut in the middle and longer texts wrap.
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("relocation.list.items"));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // A section heading is added by the caller only when it has rows, so a catalogue with browsers
    // alone shows no empty app section.
    auto section = [&](const char* key, const QString& name) {
        auto* header = Kit::label(tr_(key), Theme::TextStyle::caption, Theme::secondary(palette()), QFont::DemiBold);
        header->setObjectName(name);
        header->setContentsMargins(20, 12, 20, 6);
        column->addWidget(header);
    };
    if (!store_.state().appRows.empty()) {
        section("relocation.section.apps", QStringLiteral("relocation.section.apps"));
        for (const auto& row : store_.state().appRows) {
            column->addWidget(buildAppRow(row));
            column->addWidget(Kit::divider(64));
        }
    }
    if (!store_.state().browserRows.empty()) {
        section("relocation.section.browsers", QStringLiteral("relocation.section.browsers"));
        for (const auto& row : store_.state().browserRows) {
            column->addWidget(buildBrowserRow(row));
            column->addWidget(Kit::divider(64));
        }
    }
    auto* tip = wrapping(tr_("relocation.tip"), Theme::TextStyle::caption2,
                         Theme::withOpacity(Theme::secondary(palette()), 0.7));
    tip->setObjectName(QStringLiteral("relocation.tip"));
    tip->setContentsMargins(20, 12, 20, 12);
    column->addWidget(tip);
    // Gathers the spare height below the tip; otherwise a short list would spread its rows over
    // the area.
    column->addStretch();
    area->setWidget(list);
    return area;
}

// Builds a row from left to right: icon, texts, size and actions. The status is worked out once at
// the top and steers the property, the badge and the buttons, so these cannot disagree within a
// row.
QWidget* RelocationPanelView::buildAppRow(const RelocationStore::AppRow& row)
{
    const QString id = row.rule.id;
    const Status status = row.status(*store_.environment().mounts);
    const auto [widget, line, texts, titleRow] =
        startRow(QStringLiteral("relocation.row.") + id, row.rule, store_.knownApps(), this);
    // The untranslated key lets the status be read from the widget whatever the UI language is.
    widget->setProperty("status", statusKey(status));
    if (row.rule.isExperimental)
        titleRow->addWidget(badge(tr_("relocation.badge.experimental"), Theme::orange(Theme::colorScheme(this)),
                                  QStringLiteral("relocation.experimental.") + id));
    titleRow->addWidget(
        badge(tr_(statusKey(status)), statusColor(status, this), QStringLiteral("relocation.status.") + id));
    titleRow->addStretch();
    if (row.dataURL)
        texts->addWidget(pathLine(abbreviatedPath(*row.dataURL), QStringLiteral("relocation.path.") + id, this));
    // The pointer is null for a strategy without a native setting; the instruction appears for a
    // rule with one, whatever the row's status.
    if (const auto* hint = row.rule.strategy.hint())
        texts->addWidget(wrapping(tr_(hint->instructionKey), Theme::TextStyle::caption2, Theme::secondary(palette())));
    line->addLayout(texts, 1);
    line->addSpacing(8);

    auto* size = Kit::label(sizeText(row.sizeBytes), Theme::TextStyle::callout, Theme::secondary(palette()));
    size->setObjectName(QStringLiteral("relocation.size.") + id);
    // The fixed widths here and on the actions keep sizes and buttons in columns, although each
    // row has a layout of its own.
    size->setFixedWidth(78);
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(size);

    auto* actions = new QWidget;
    actions->setFixedWidth(132);
    auto* buttons = new QHBoxLayout(actions);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(6);
    buttons->addStretch();
    const bool working = store_.state().isWorking;
    // Creates a button, adds it to the row and names it after action and app: the name `migrate`
    // for an app with the id `x` gives `relocation.migrate.x`.
    auto rowButton = [&](bool emphasized, const char* key, const char* name) {
        auto* b =
            new StyledButton(emphasized ? StyledButton::Kind::rowEmphasized : StyledButton::Kind::rowPlain, tr_(key));
        b->setObjectName(QStringLiteral("relocation.") + QLatin1String(name) + u'.' + id);
        buttons->addWidget(b);
        return b;
    };
    // Must be called only when the row has a record, since the handler copies it out unchecked. It
    // comes as a plain button where rollback is the main action and as a link where it stands
    // beside repair or retry.
    auto rollbackButton = [&](bool asLink) {
        QAbstractButton* b =
            asLink ? static_cast<QAbstractButton*>(
                         linkButton(tr_("relocation.action.rollback"), QStringLiteral("relocation.rollback.") + id))
                   : rowButton(false, "relocation.action.rollback", "rollback");
        // `rowButton` has already added its button to the layout; a link has not been added yet.
        if (asLink)
            buttons->addWidget(b);
        b->setEnabled(!working);
        connect(b, &QAbstractButton::clicked, this, [this, record = *row.record] { requestRollback(record); });
    };
    switch (status) {
    case Status::migratable: {
        // Whether the destination is supported is judged while the row is built. A disk unplugged
        // afterwards disables the button at the next rebuild, not at once.
        auto* b = rowButton(true, "relocation.action.migrate", "migrate");
        // A row without a data folder has nothing to move.
        b->setEnabled(!working && store_.destinationSupported() && row.dataURL.has_value());
        connect(b, &QAbstractButton::clicked, this, [this, row] { store_.openWizard(row); });
        break;
    }
    case Status::nativeSetting: {
        auto* b = rowButton(false, "relocation.action.openSettings", "openSettings");
        // `status` gives `nativeSetting` only when the strategy has a hint, so the dereference has
        // a value here.
        connect(b, &QAbstractButton::clicked, this,
                [this, hint = *row.rule.strategy.hint()] { store_.openNativeSetting(hint); });
        break;
    }
    case Status::onExternal:
    case Status::pendingVerification:
        // Data can be on an external disk without a relocation, as `status` finds from its volume.
        // Such a row has no record and nothing to roll back, so it gets no button.
        if (row.record)
            rollbackButton(false);
        break;
    case Status::needsRepair:
        if (row.record) {
            // `needsRepair` is given only to a row with a health, so this needs no test of its
            // own.
            const auto kind = row.health->kind;
            // Only these two kinds are offered a repair. The others, for instance a disk that is
            // not connected, get a retry that merely checks again: plug the disk in, press it, and
            // the row can turn healthy. Retry changes no data and stays enabled during work.
            if (kind == HealthKind::linkBroken || kind == HealthKind::sourceMissing) {
                auto* b = rowButton(false, "relocation.action.repair", "repair");
                b->setEnabled(!working);
                connect(b, &QAbstractButton::clicked, this, [this, record = *row.record] { store_.repair(record); });
            } else {
                auto* b = rowButton(false, "relocation.action.retry", "retry");
                connect(b, &QAbstractButton::clicked, this, [this] { store_.refreshHealth(); });
            }
            // Rollback stays available beside either button, so data can be asked back without
            // repairing the relocation first.
            rollbackButton(true);
        }
        break;
    case Status::unsupported: break;
    }
    // Added even when it holds no button, so the sizes of all rows stay in line.
    line->addWidget(actions);

    if (row.dataURL) {
        widget->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(widget, &QWidget::customContextMenuRequested, this, [widget, path = *row.dataURL](const QPoint& at) {
            QMenu menu;
            menu.addAction(tr_("results.revealInFinder"), [path] { Launcher::system().revealInFileManager(path); });
            // The signal gives the position in the row's own coordinates, while the menu needs the
            // screen's.
            menu.exec(widget->mapToGlobal(at));
        });
    }
    return widget;
}

QWidget* RelocationPanelView::buildBrowserRow(const RelocationStore::BrowserRow& row)
{
    const QString id = row.rule.id;
    const auto [widget, line, texts, titleRow] =
        startRow(QStringLiteral("relocation.browser.") + id, row.rule, store_.knownApps(), this);
    const auto scheme = Theme::colorScheme(this);
    // Begins with the system disk and lets better knowledge replace it. External is tested first,
    // so a browser known to save to an external disk shows that even when the source of the
    // setting is unknown.
    QString badgeKey = QStringLiteral("relocation.browser.badge.systemDisk");
    QColor badgeColor = Theme::orange(scheme);
    if (row.status.isExternal) {
        badgeKey = QStringLiteral("relocation.status.onExternal");
        badgeColor = Theme::green(scheme);
    } else if (row.status.source == BrowserDownloadStatus::Source::unknown) {
        badgeKey = QStringLiteral("relocation.browser.badge.unknown");
        badgeColor = Theme::secondary(palette());
    }
    auto* b = badge(tr_(badgeKey), badgeColor, QStringLiteral("relocation.browser.badge.") + id);
    b->setProperty("key", badgeKey);
    titleRow->addWidget(b);
    titleRow->addStretch();
    texts->addWidget(pathLine(browserPathText(row.status), QStringLiteral("relocation.browser.path.") + id, this));
    // The instruction is for moving the downloads elsewhere, so a browser that already saves to an
    // external disk does without it.
    if (!row.status.isExternal) {
        auto* instruction =
            wrapping(tr_(row.rule.instructionKey), Theme::TextStyle::caption2, Theme::secondary(palette()));
        instruction->setObjectName(QStringLiteral("relocation.browser.instruction.") + id);
        texts->addWidget(instruction);
    }
    line->addLayout(texts, 1);
    line->addSpacing(8);
    auto* open = new StyledButton(StyledButton::Kind::rowPlain, tr_("relocation.action.openSettings"));
    open->setObjectName(QStringLiteral("relocation.browser.openSettings.") + id);
    // The rule is copied, as the row vector may be replaced by a load before the click. The store
    // opens the settings page, or failing that the browser itself.
    connect(open, &QAbstractButton::clicked, this, [this, rule = row.rule] { store_.openBrowserSettings(rule); });
    line->addWidget(open);
    return widget;
}

QWidget* RelocationPanelView::buildProgress()
{
    auto* strip = new QWidget;
    strip->setObjectName(QStringLiteral("relocation.progress"));
    auto* column = new QVBoxLayout(strip);
    column->setContentsMargins(20, 8, 20, 8);
    column->setSpacing(6);
    auto* bar = new QProgressBar;
    // A thousand steps let the bar move between whole percents: 0.4567 sets it to 457 while the
    // label reads `46%`.
    bar->setRange(0, 1000);
    bar->setValue(int(std::round(store_.state().progress * 1000)));
    bar->setTextVisible(false);
    column->addWidget(bar);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* phase = Kit::label(phaseLabel(store_.state().phase), Theme::TextStyle::caption, Theme::secondary(palette()));
    phase->setObjectName(QStringLiteral("relocation.progress.phase"));
    row->addWidget(phase);
    row->addStretch();
    auto* percent =
        Kit::label(percentText(store_.state().progress), Theme::TextStyle::caption, Theme::secondary(palette()));
    percent->setObjectName(QStringLiteral("relocation.progress.percent"));
    row->addWidget(percent);
    auto* cancel = linkButton(tr_("relocation.wizard.cancelWork"), QStringLiteral("relocation.progress.cancel"));
    // This only asks the work to stop. The strip remains until the work has ended and its outcome
    // has been published.
    connect(cancel, &QPushButton::clicked, this, [this] { store_.cancelWork(); });
    row->addWidget(cancel);
    column->addLayout(row);
    return strip;
}

QWidget* RelocationPanelView::buildDestination()
{
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("relocation.destination"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(10);
    auto* symbol = new QLabel;
    Symbols::setSymbol(symbol, QStringLiteral("externaldrive"), 16, Theme::secondary(palette()));
    row->addWidget(symbol);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(Kit::label(tr_("deepclean.destination"), Theme::TextStyle::caption, Theme::secondary(palette())));
    auto* name = elided(destinationLabel(), Theme::TextStyle::callout, Theme::primary(palette()));
    name->setObjectName(QStringLiteral("relocation.destination.label"));
    texts->addWidget(name);
    // Which rule refused the chosen folder.
    if (const QString why = store_.destinationProblemText(); !why.isEmpty()) {
        auto* reason = wrapping(why, Theme::TextStyle::caption, Theme::orange(Theme::colorScheme(this)));
        reason->setObjectName(QStringLiteral("relocation.destination.reason"));
        texts->addWidget(reason);
    }
    row->addLayout(texts, 1);
    auto* choose = linkButton(tr_("deepclean.chooseDisk"), QStringLiteral("relocation.destination.choose"));
    // The destination cannot be changed from here while a migration or rollback is running.
    choose->setEnabled(!store_.state().isWorking);
    connect(choose, &QPushButton::clicked, this, &RelocationPanelView::chooseDestination);
    row->addWidget(choose);
    row->addSpacing(12);
    // Shown for every problem, including that no folder is chosen, for which the reason above is
    // empty. With a disk refused by a rule, both the reason and this warning appear.
    if (!store_.destinationSupported()) {
        auto* warning = Kit::label(tr_("relocation.noDestination"), Theme::TextStyle::callout,
                                   Theme::orange(Theme::colorScheme(this)));
        warning->setObjectName(QStringLiteral("relocation.destination.warning"));
        row->addWidget(warning);
    }
    return bar;
}

}  // namespace tarnwick
