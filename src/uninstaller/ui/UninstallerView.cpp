/*
 * Shows the uninstaller as a window-modal sheet whose content follows the phase held in an
 * UninstallStore. Clicks, keys and search edits are passed to the store rather than applied to the
 * widgets. When the store reports a change, one queued rebuild() reads its state again, switches
 * the page stack, refills that phase's page and finally remakes the bottom bar. Pages and their
 * fixed labels are built once, in the constructor, and get their words from retext(), while texts
 * that depend on state are written during a rebuild. Confirmation, helper prompt and guides open
 * on top without blocking, so their outcome comes back through signals and callbacks.
 */
#include "uninstaller/ui/UninstallerView.h"

#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/LazyColumn.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "platform/data/Format.h"
#include "platform/gui/Launcher.h"
#include "scan/SizeAccountant.h"
#include "uninstaller/ui/AppIcon.h"
#include "uninstaller/ui/UninstallerViewParts.h"
#include "uninstaller/SystemPackages.h"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace tarnwick {

using namespace uninstallerui;
using Phase = UninstallStore::Phase;

// Window

UninstallerView::UninstallerView(std::function<void()> onClose, QWidget* parent)
    : UninstallerView(std::move(onClose), Options{}, parent)
{
}

// The store is created from the member options_, because the parameter has already been moved from
// at that point. That needs options_ to be declared before store_ in the class, since members are
// initialised in declaration order and not in the order written here.
UninstallerView::UninstallerView(std::function<void()> onClose, Options options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)), store_(UninstallStore::create(options_.store)),
      onClose_(std::move(onClose))
{
    identify(this, QStringLiteral("uninstall.window"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(fixedWidth, fixedHeight);
    setSizeGripEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    layout->addWidget(Kit::divider(0, this));

    // The order in which pages are added is a contract with rebuild(), which selects them by bare
    // index: 0 apps, 1 scanning, 2 footprint, 3 uninstalling, 4 done. Inserting a page in the
    // middle means renumbering there too.
    phases_ = new QStackedWidget(this);
    phases_->addWidget(buildAppsPage());
    // buildStatusPage() stores the label it creates in the member passed to it, so scanningText_
    // and, below, workingText_ become usable only after these calls.
    phases_->addWidget(buildStatusPage(scanningText_, QStringLiteral("uninstall.scanningText")));
    phases_->addWidget(buildFootprintPage());
    phases_->addWidget(buildStatusPage(workingText_, QStringLiteral("uninstall.workingText")));
    // The result page starts out empty. rebuildResult() fills its layout when the done phase is
    // reached, since everything on it depends on the outcome.
    resultPage_ = new QWidget(phases_);
    resultLayout_ = statusLayout(resultPage_);
    phases_->addWidget(resultPage_);
    layout->addWidget(phases_, 1);

    layout->addWidget(Kit::divider(0, this));
    bottomBar_ = new QWidget(this);
    identify(bottomBar_, QStringLiteral("uninstall.bottomBar"));
    bottomLayout_ = new QHBoxLayout(bottomBar_);
    bottomLayout_->setContentsMargins(20, 12, 20, 12);
    bottomLayout_->setSpacing(10);
    // The minimum height keeps the bar's place during scanning and uninstalling, when it holds no
    // buttons, so the page above does not change height between phases.
    bottomBar_->setMinimumHeight(56);
    layout->addWidget(bottomBar_);

    connect(store_.get(), &UninstallStore::changed, this, &UninstallerView::scheduleRebuild);
    // A language change needs both steps: retext() reaches the labels that were built once, and
    // the rebuild renews the texts composed from the store's state, such as counts and button
    // titles.
    connect(&LanguageStore::shared(), &LanguageStore::languageChanged, this, [this] {
        retext();
        scheduleRebuild();
    });
    // The user may have changed something in another program meanwhile, so the store is asked to
    // look again each time the application becomes active. Closing either guide makes the same
    // call.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            store_->refreshAfterActivation();
    });
    // Keyed labels are created blank, so retext() has to run once after all pages exist. The first
    // rebuild is called directly instead of being queued, which gives the sheet its content before
    // it can be shown.
    retext();
    rebuild();
}

UninstallerView::~UninstallerView()
{
    // The store may outlive the sheet in its own running work; it must not call back into a dead view.
    disconnect(store_.get(), nullptr, this, nullptr);
}

// Spontaneous show events come from the window system and are passed over. For the others,
// std::exchange returns the old flag while setting it: the first show reads false and calls
// loadApps(), and later ones read true and call reloadApps().
void UninstallerView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A window the desktop restores (from minimised) was not shown anew.
    if (event->spontaneous())
        return;
    // Shown again, it lists what is installed now, not what was when it was first shown.
    if (std::exchange(shownBefore_, true))
        store_->reloadApps();
    else
        store_->loadApps();
}

// Escape and Return are taken over from QDialog, whose own handling would reject the dialog or
// click a default button. Both are accepted even in phases where they do nothing, so they do not
// travel on to the parent.
void UninstallerView::keyPressEvent(QKeyEvent* event)
{
    // The keypad flag is masked out because the keypad's Enter carries it and should act like
    // Return. Any other modifier, as in Ctrl+Return, leaves the key to QDialog.
    if (event->modifiers() & ~Qt::KeypadModifier) {
        QDialog::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Escape: escapePressed(); break;
    case Qt::Key_Return:
    case Qt::Key_Enter: returnPressed(); break;
    default: QDialog::keyPressEvent(event); return;
    }
    event->accept();
}

// QDialog sends a window close through reject(). The base version is deliberately not called, so
// the sheet does not hide itself: it stays up until the owner behind onClose_ takes it down.
void UninstallerView::reject()
{
    // The window's close control asks the presenter, as the bottom bar's Close does.
    if (onClose_)
        onClose_();
}

// Gathers bursts of changes into one rebuild: three changes within one handler set the flag once
// and queue one call. Queuing also lets a click handler finish before the bar holding the clicked
// button is cleared, as happens with Back. The call is bound to this view, so Qt drops it if the
// view is destroyed first.
void UninstallerView::scheduleRebuild()
{
    if (rebuildQueued_)
        return;
    rebuildQueued_ = true;
    QMetaObject::invokeMethod(
        this, [this] { rebuild(); }, Qt::QueuedConnection);
}

// Makes a label without text and records it with its key, so that retext() can fill it now and
// again after a language change. Entries are not taken out of keyed_, so this suits labels built
// once; content remade on each rebuild should call text() directly, or the list would grow with
// every pass.
QLabel* UninstallerView::keyedLabel(const QString& key, int style, bool secondary, QWidget* parent)
{
    QLabel* label = Kit::label(QString(), TS(style), QFont::Normal, parent);
    if (secondary)
        setTextColour(label, secondaryColour(parent));
    keyed_.append({label, key});
    return label;
}

// Gives the permanent texts their words in the current language. It may be called repeatedly,
// skips entries whose label is null, and leaves the search field's typed text alone, changing only
// its placeholder.
void UninstallerView::retext()
{
    for (const auto& [label, key] : std::as_const(keyed_))
        if (label)
            label->setText(text(key));
    setWindowTitle(text(QStringLiteral("uninstall.title")));
    if (search_)
        search_->setPlaceholderText(text(QStringLiteral("uninstall.search")));
}

QWidget* UninstallerView::buildHeader()
{
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 14, 20, 14);
    row->setSpacing(10);
    row->addWidget(Kit::fixedSymbol(QStringLiteral("trash.slash"), 24, Theme::brandAccent(this), header));
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    QLabel* title = keyedLabel(QStringLiteral("uninstall.title"), int(TS::title3), false, header);
    // keyedLabel() makes its labels in normal weight, so the bold title font has to be set after
    // the call.
    title->setFont(Theme::font(TS::title3, QFont::Bold));
    column->addWidget(title);
    column->addWidget(keyedLabel(QStringLiteral("uninstall.subtitle"), int(TS::caption), true, header));
    row->addLayout(column);
    row->addStretch(1);
    return header;
}

// Serves the two waiting phases. The label is handed back through the reference and is not
// registered in keyed_, because rebuild() writes its text itself, for scanning with the app's name
// inserted.
QWidget* UninstallerView::buildStatusPage(QLabel*& text, const QString& name)
{
    auto* page = new QWidget(this);
    QVBoxLayout* layout = statusLayout(page);
    layout->addWidget(spinner(page, 160, 10), 0, Qt::AlignHCenter);
    text = secondaryLabel(QString(), TS::subheadline, page);
    text->setObjectName(name);
    text->setAlignment(Qt::AlignHCenter);
    text->setWordWrap(true);
    text->setMinimumWidth(statusTextWidth);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    return page;
}

QWidget* UninstallerView::buildAppsPage()
{
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addWidget(buildSearchBar(page));

    fdaHint_ = buildFdaHint(page);
    column->addWidget(fdaHint_);

    // The stack has to exist before the three builders run, as each uses it as the parent of its
    // page. Their order gives the indexes that rebuildApps() selects: 0 loading, 1 empty, 2 list.
    appsContent_ = new QStackedWidget(page);
    appsContent_->addWidget(buildLoadingState());
    appsContent_->addWidget(buildEmptyState());
    appsContent_->addWidget(buildListState());
    column->addWidget(appsContent_, 1);
    return page;
}

QWidget* UninstallerView::buildSearchBar(QWidget* page)
{
    auto* searchOuter = new QWidget(page);
    auto* outerLayout = new QHBoxLayout(searchOuter);
    outerLayout->setContentsMargins(20, 12, 20, 12);
    auto* searchPanel =
        new RoundedPanel(Theme::withOpacity(Theme::primary(palette()), 0.06), Qt::transparent, 10, searchOuter);
    auto* searchRow = new QHBoxLayout(searchPanel);
    searchRow->setContentsMargins(12, 8, 12, 8);
    searchRow->setSpacing(8);
    searchRow->addWidget(Kit::fixedSymbol(QStringLiteral("magnifyingglass"), 14, secondaryColour(this), searchPanel));
    search_ = new QLineEdit(searchPanel);
    identify(search_, QStringLiteral("uninstall.search"));
    search_->setFrame(false);
    search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    // textEdited fires for the user's typing but not for setText(). rebuildApps() can therefore
    // write the store's query into the field without sending it back as a new edit.
    connect(search_, &QLineEdit::textEdited, this, [this](const QString& query) { store_->setQuery(query); });
    searchRow->addWidget(search_, 1);
    clearSearch_ = symbolButton(QStringLiteral("xmark.circle.fill"), 14, secondaryColour(this), searchPanel);
    identify(clearSearch_, QStringLiteral("uninstall.search.clear"));
    // Clearing goes through the store as well. The field itself is emptied by the next
    // rebuildApps(), which finds that its text differs from the query.
    connect(clearSearch_, &QToolButton::clicked, this, [this] { store_->setQuery(QString()); });
    searchRow->addWidget(clearSearch_);
    outerLayout->addWidget(searchPanel);
    return searchOuter;
}

// The whole panel is one button that opens the guide, so the word that looks like a link and the
// chevron are only labels inside it. rebuildApps() decides whether the outer widget is visible.
QWidget* UninstallerView::buildFdaHint(QWidget* page)
{
    auto* hintOuter = new QWidget(page);
    auto* hintOuterLayout = new QHBoxLayout(hintOuter);
    hintOuterLayout->setContentsMargins(20, 0, 20, 10);
    auto* hint = new PanelButton(Theme::withOpacity(Theme::orange(Theme::colorScheme(this)), 0.1), 8, hintOuter);
    identify(hint, QStringLiteral("uninstall.fdaHint"));
    auto* hintRow = new QHBoxLayout(hint);
    hintRow->setContentsMargins(12, 9, 12, 9);
    hintRow->setSpacing(8);
    hintRow->addWidget(
        Kit::fixedSymbol(QStringLiteral("lock.shield"), 16, Theme::orange(Theme::colorScheme(this)), hint));
    QLabel* hintText = keyedLabel(QStringLiteral("uninstall.fdaHint"), int(TS::callout), false, hint);
    hintText->setWordWrap(true);
    hintRow->addWidget(hintText, 1);
    hintRow->addSpacing(8);
    // This label borrows its text from the home screen's key. Its medium weight and accent colour
    // are set afterwards because keyedLabel() offers neither.
    QLabel* action = keyedLabel(QStringLiteral("home.fdaAction"), int(TS::callout), false, hint);
    action->setFont(Theme::font(TS::callout, QFont::Medium));
    setTextColour(action, Theme::brandAccent(this));
    hintRow->addWidget(action);
    hintRow->addWidget(Kit::fixedSymbol(QStringLiteral("chevron.right"), 10, secondaryColour(this), hint));
    passClicks(hint);
    connect(hint, &QAbstractButton::clicked, this, &UninstallerView::openFDAGuide);
    hintOuterLayout->addWidget(hint);
    return hintOuter;
}

// The three states of the list: loading, empty, and the list itself under its measuring banner.
QWidget* UninstallerView::buildLoadingState()
{
    auto* loading = new QWidget(appsContent_);
    QVBoxLayout* loadingLayout = statusLayout(loading);
    loadingLayout->addWidget(spinner(loading, 120, 8), 0, Qt::AlignHCenter);
    QLabel* loadingText = keyedLabel(QStringLiteral("common.loading"), int(TS::caption), true, loading);
    identify(loadingText, QStringLiteral("uninstall.loading"));
    loadingLayout->addWidget(loadingText, 0, Qt::AlignHCenter);
    return loading;
}

QWidget* UninstallerView::buildEmptyState()
{
    auto* empty = new QWidget(appsContent_);
    QVBoxLayout* emptyLayout = statusLayout(empty);
    emptyLayout->addWidget(Kit::fixedSymbol(QStringLiteral("magnifyingglass"), 28, secondaryColour(this), empty), 0,
                           Qt::AlignHCenter);
    QLabel* emptyText = keyedLabel(QStringLiteral("uninstall.empty"), int(TS::subheadline), true, empty);
    identify(emptyText, QStringLiteral("uninstall.empty"));
    emptyLayout->addWidget(emptyText, 0, Qt::AlignHCenter);
    // With no app at all, where the list looked and what it could not ask.
    for (const QString& key : {QStringLiteral("uninstall.empty.sources"), QStringLiteral("uninstall.empty.noPackageKit")}) {
        // The key doubles as the object name. At the end of each pass its ending picks the member:
        // the key ending in "sources" goes to emptySources_, the other to emptyNoPackageKit_.
        // rebuildApps() needs them apart because they are shown under different conditions.
        QLabel* note = keyedLabel(key, int(TS::caption), true, empty);
        identify(note, key);
        note->setWordWrap(true);
        note->setAlignment(Qt::AlignHCenter);
        note->setMinimumWidth(statusTextWidth);
        emptyLayout->addWidget(note, 0, Qt::AlignHCenter);
        (key.endsWith(u"sources") ? emptySources_ : emptyNoPackageKit_) = note;
    }
    return empty;
}

QWidget* UninstallerView::buildListState()
{
    auto* list = new QWidget(appsContent_);
    auto* listColumn = new QVBoxLayout(list);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    measuringBanner_ = new QWidget(list);
    identify(measuringBanner_, QStringLiteral("uninstall.measuringBanner"));
    // A plain QWidget does not paint its palette's window colour unless this is on, so without it
    // the tint set below would not appear.
    measuringBanner_->setAutoFillBackground(true);
    {
        QPalette p = measuringBanner_->palette();
        p.setColor(QPalette::Window, Theme::withOpacity(Theme::orange(Theme::colorScheme(this)), 0.08));
        measuringBanner_->setPalette(p);
    }
    auto* bannerRow = new QHBoxLayout(measuringBanner_);
    bannerRow->setContentsMargins(0, 6, 0, 6);
    bannerRow->setSpacing(8);
    // Equal stretches before and after the spinner and text keep the pair centred, however long
    // the measuring text becomes.
    bannerRow->addStretch(1);
    bannerRow->addWidget(spinner(measuringBanner_, 40, 6));
    measuringText_ = secondaryLabel(QString(), TS::caption, measuringBanner_);
    bannerRow->addWidget(measuringText_);
    bannerRow->addStretch(1);
    listColumn->addWidget(measuringBanner_);
    appList_ = new LazyColumn(list);
    identify(appList_, QStringLiteral("uninstall.appList"));
    listColumn->addWidget(appList_, 1);
    return list;
}

// Builds one row for the list when its factory is asked for that index. The caller supplies
// running and enabled, so the row does no process lookup of its own. It is created without a
// parent and handed over as the return value.
QWidget* UninstallerView::buildAppRow(const Record& app, bool running, bool enabled)
{
    auto* row = new PanelButton(Theme::withOpacity(Theme::primary(palette()), 0.0001), 8);
    identify(row, QStringLiteral("uninstall.app.") + app.bundleID);
    row->setProperty("bundleID", app.bundleID);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 7, 10, 7);
    layout->setSpacing(12);

    auto* icon = new QLabel(row);
    // The icon is asked for at 32 logical pixels together with the screen's pixel ratio, so that
    // it can be sharp on dense displays. At a ratio of 2, for example, 32 logical pixels cover 64
    // device pixels.
    const AppIcon image = AppIcon::of(app, 32, devicePixelRatioF(), secondaryColour(this));
    icon->setPixmap(image.pixmap);
    icon->setProperty("fromBundle", image.fromBundle);
    icon->setFixedSize(32, 32);
    icon->setAlignment(Qt::AlignCenter);
    icon->setObjectName(QStringLiteral("icon"));
    layout->addWidget(icon);

    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* name = new ElidedLabel(app.displayName, row);
    name->setFont(Theme::font(TS::body, QFont::Medium));
    {
        // Changing a copy of the font replaces only its size with 13 pixels and keeps the medium
        // weight set just before.
        QFont f = name->font();
        f.setPixelSize(13);
        name->setFont(f);
    }
    name->setObjectName(QStringLiteral("name"));
    names->addWidget(name);
    auto* details = new QHBoxLayout;
    details->setSpacing(6);
    if (!app.version.isEmpty()) {
        QLabel* version = versionLabel(app.version, TS::caption, row);
        version->setObjectName(QStringLiteral("version"));
        details->addWidget(version);
    }
    ElidedLabel* path = elided(app.displayPath, TS::caption, row);
    path->setObjectName(QStringLiteral("path"));
    // In a narrow row the path is the part that gives way: Preferred lets it shrink and elide,
    // while the last-used label further on is Fixed in width and stays whole.
    path->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setTextColour(path, secondaryColour(this));
    details->addWidget(path);
    // The separating dot is added along with the date, so an app without a recorded last use does
    // not end its line in a stray dot.
    if (app.lastUsedAt) {
        details->addWidget(secondaryLabel(QStringLiteral("\u00b7"), TS::caption, row));
        QLabel* lastUsed = secondaryLabel(
            formatLocalized(text(QStringLiteral("uninstall.lastUsed")), {relativeDateText(*app.lastUsedAt)}),
            TS::caption, row);
        lastUsed->setObjectName(QStringLiteral("lastUsed"));
        lastUsed->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        details->addWidget(lastUsed);
    }
    details->addStretch(1);
    names->addLayout(details);
    layout->addLayout(names, 1);
    layout->addSpacing(8);

    // The badge only informs. A running app's row can still be clicked, since enabled depends on
    // measuring and not on this flag.
    if (running) {
        QWidget* badge = capsule(text(QStringLiteral("uninstall.running")), 7, 3, row);
        badge->setObjectName(QStringLiteral("running"));
        badge->setToolTip(text(QStringLiteral("uninstall.runningHint")));
        layout->addWidget(badge);
    }
    QLabel* size = secondaryLabel(rowSizeText(app), TS::caption, row);
    size->setObjectName(QStringLiteral("size"));
    // A common minimum width with right alignment lets the sizes of different rows end at the same
    // edge, so they can be compared down the column.
    size->setMinimumWidth(64);
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    size->setToolTip(rowSizeTooltip(app));
    layout->addWidget(size);
    layout->addWidget(
        Kit::fixedSymbol(QStringLiteral("chevron.right"), 10, Theme::withOpacity(secondaryColour(this), 0.6), row));

    passClicks(row);
    // The badge keeps its tooltip; the size label's shows on the row, which takes the hover.
    row->setToolTip(size->toolTip());
    // Disabling blocks the click, and the opacity effect makes that visible for the entire row,
    // icon included.
    row->setEnabled(enabled);
    if (!enabled) {
        auto* dim = new QGraphicsOpacityEffect(row);
        dim->setOpacity(0.6);
        row->setGraphicsEffect(dim);
    }
    // The record is captured by value. The row can outlive the list it was built from, for
    // instance when a reload replaces it, and the click still passes the app that the row
    // displays.
    connect(row, &QAbstractButton::clicked, this, [this, app] { store_->selectApp(app); });
    return row;
}

// Brings the apps page in line with the store by choosing one of three states: loading while there
// is nothing to show yet, empty when the filter leaves nothing, otherwise the list. The first two
// also empty the list, so that no rows remain behind the visible page.
void UninstallerView::rebuildApps()
{
    const QString query = store_->state().query;
    // The comparison protects typing. After the user enters "fir" the store's query is already
    // equal, so nothing is written; an unconditional setText() would move the cursor to the end at
    // each rebuild, even while the user edits in the middle.
    if (search_->text() != query)
        search_->setText(query);
    clearSearch_->setVisible(!query.isEmpty());
    // Missing access is mentioned only once there are apps, so the hint does not sit above the
    // first loading or an empty result.
    fdaHint_->setVisible(!store_->state().fdaGranted && !store_->state().apps.isEmpty());

    const QList<Record> filtered = store_->state().filteredApps();
    // The loading page is limited to having no apps at all. During a reload the existing list
    // stays on screen, and the bottom bar shows the progress instead.
    if (store_->state().isLoadingApps && store_->state().apps.isEmpty()) {
        appsContent_->setCurrentIndex(0);
        appList_->setItems({}, {});
        return;
    }
    if (filtered.isEmpty()) {
        appsContent_->setCurrentIndex(1);
        // This page covers two cases. With 40 apps and a query matching none, only the general
        // text remains of the two; with no app at all the note about the places searched is added.
        // The package manager note depends solely on whether the manager answered.
        emptySources_->setVisible(store_->state().apps.isEmpty());
        emptyNoPackageKit_->setVisible(!store_->state().packageManagerAnswered);
        appList_->setItems({}, {});
        return;
    }
    appsContent_->setCurrentIndex(2);
    // While sizes are still being measured the banner is shown and each row is built disabled, so
    // an app can be selected only after measuring has finished.
    const bool measuring = !store_->state().measuringFinished();
    measuringBanner_->setVisible(measuring);
    measuringText_->setText(
        UninstallInventoryFlow::measuringLabel(store_->state().measuredCount, store_->state().totalToMeasure));

    // One look at the process list serves every row of this build.
    const QList<RunningApp> processes = store_->runningProcesses();
    // The list gets one entry per filtered app, all of the same height, and a function that makes
    // the row for an index. That function is used after this method has returned, which is why it
    // holds its own copies of the records, processes and flag; Qt lists share their data, so
    // copying them is cheap.
    QList<LazyColumn::Item> items(filtered.size(), LazyColumn::Item{appRowHeight, 2});
    appList_->setItems(
        items,
        [this, filtered, processes, measuring](int index) {
            const Record& app = filtered[index];
            return buildAppRow(app, AppInstances::isListedAsRunning(app, processes), !measuring);
        },
        QMargins(12, 0, 12, 12));
}

// Footprint panel

void UninstallerView::rebuildResult()
{
    // A further change in the done phase leads here again, so the previous content has to go first
    // or the lines would appear twice.
    clearLayout(resultLayout_);
    const bool succeeded = resultSucceeded();
    const auto scheme = Theme::colorScheme(this);
    QLabel* icon = Kit::fixedSymbol(succeeded ? QStringLiteral("checkmark.circle.fill")
                                              : QStringLiteral("exclamationmark.triangle.fill"),
                                    44, succeeded ? Theme::green(scheme) : Theme::orange(scheme), resultPage_);
    icon->setObjectName(QStringLiteral("uninstall.result.icon"));
    resultLayout_->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* title = Kit::label(resultTitle(), TS::headline, QFont::DemiBold, resultPage_);
    identify(title, QStringLiteral("uninstall.result.title"));
    resultLayout_->addWidget(title, 0, Qt::AlignHCenter);
    const QColor secondary = secondaryColour(this);
    // Each block from here on appears only if it has something to say. A run that removed 0 items
    // and had 2 failures, for example, shows no count message and no closing note, but does show
    // the failure line and its reasons.
    if (const QString removal = appRemovalText(); !removal.isEmpty()) {
        WrappingLabel* label = wrappingLabel(removal, TS::subheadline, secondary, resultPage_, 420);
        label->setObjectName(QStringLiteral("uninstall.result.appRemoval"));
        resultLayout_->addWidget(label, 0, Qt::AlignHCenter);
    }
    if (store_->state().resultCount > 0) {
        QLabel* message = secondaryLabel(text(QStringLiteral("uninstall.done.msg"),
                                              {store_->state().resultCount, sizeText(store_->state().resultBytes)}),
                                         TS::subheadline, resultPage_);
        message->setObjectName(QStringLiteral("uninstall.result.message"));
        resultLayout_->addWidget(message, 0, Qt::AlignHCenter);
    }
    if (!store_->state().resultFailures.isEmpty()) {
        WrappingLabel* failures = wrappingLabel(
            text(QStringLiteral("uninstall.done.failures"), {qint64(store_->state().resultFailures.size())}),
            TS::caption, Theme::orange(scheme), resultPage_, 420);
        failures->setObjectName(QStringLiteral("uninstall.result.failures"));
        resultLayout_->addWidget(failures, 0, Qt::AlignHCenter);
        for (const QString& reason : shownFailureReasons()) {
            WrappingLabel* label = wrappingLabel(reason, TS::caption2, secondary, resultPage_, 420);
            label->setObjectName(QStringLiteral("uninstall.result.reason"));
            resultLayout_->addWidget(label, 0, Qt::AlignHCenter);
        }
    }
    if (const int helperRequired = store_->state().resultHelperRequiredCount; helperRequired > 0) {
        auto* column = new QVBoxLayout;
        column->setSpacing(8);
        WrappingLabel* label =
            wrappingLabel(text(QStringLiteral("uninstall.done.helperRequired"), {helperRequired}),
                          TS::caption, Theme::orange(scheme), resultPage_, 420);
        label->setObjectName(QStringLiteral("uninstall.result.helperRequired"));
        column->addWidget(label, 0, Qt::AlignHCenter);
        auto* button = new StyledButton(StyledButton::Kind::secondary, text(QStringLiteral("uninstall.enableHelper")),
                                        resultPage_);
        identify(button, QStringLiteral("uninstall.result.enableHelper"));
        // No alert is in the way here, so the guide can be opened directly, unlike in
        // openHelperPrompt(), where the call is queued.
        connect(button, &QAbstractButton::clicked, this, [this] { enableHelperAndGuide(); });
        column->addWidget(button, 0, Qt::AlignHCenter);
        resultLayout_->addLayout(column);
    }
    if (store_->state().resultCount > 0) {
        WrappingLabel* note =
            wrappingLabel(text(QStringLiteral("results.trustNote")), TS::caption2, secondary, resultPage_, 420);
        note->setObjectName(QStringLiteral("uninstall.result.trustNote"));
        resultLayout_->addWidget(note, 0, Qt::AlignHCenter);
    }
}

// Bottom bar

void UninstallerView::rebuildBottomBar()
{
    // The bar is remade from nothing on each rebuild, which is why its buttons are not kept in
    // members and their connections can be made anew without doubling.
    clearLayout(bottomLayout_);
    // The button joins the layout as soon as it is made, so the order of the calls below is the
    // order from left to right. It is returned so that the caller can connect it.
    auto secondaryButton = [this](const QString& key, const QString& name) {
        auto* button = new StyledButton(StyledButton::Kind::secondary, text(key), bottomBar_);
        identify(button, name);
        bottomLayout_->addWidget(button);
        return button;
    };
    switch (store_->state().phase) {
    case Phase::apps: {
        QLabel* total =
            secondaryLabel(text(QStringLiteral("uninstall.appsTotal"), {qint64(store_->state().apps.size())}),
                           TS::caption, bottomBar_);
        total->setObjectName(QStringLiteral("uninstall.appsTotal"));
        bottomLayout_->addWidget(total);
        // Shown only when apps are already listed. With none, the loading page has a spinner of
        // its own and a second one would say the same thing.
        if (store_->state().isLoadingApps && !store_->state().apps.isEmpty()) {
            auto* progress = new QWidget(bottomBar_);
            progress->setObjectName(QStringLiteral("uninstall.bottomProgress"));
            auto* row = new QHBoxLayout(progress);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(6);
            row->addWidget(spinner(progress, 40, 6));
            row->addWidget(secondaryLabel(
                UninstallInventoryFlow::measuringLabel(store_->state().measuredCount, store_->state().totalToMeasure),
                TS::caption, progress));
            bottomLayout_->addWidget(progress);
        }
        bottomLayout_->addStretch(1);
        connect(secondaryButton(QStringLiteral("common.close"), QStringLiteral("uninstall.close")),
                &QAbstractButton::clicked, this, [this] {
                    if (onClose_)
                        onClose_();
                });
        break;
    }
    // The bar stays empty while work is under way, and escapePressed() ignores these phases too,
    // so neither offers a way back to the list.
    case Phase::scanning:
    case Phase::uninstalling: break;
    case Phase::footprint: {
        connect(secondaryButton(QStringLiteral("results.back"), QStringLiteral("uninstall.back")),
                &QAbstractButton::clicked, this, [this] { store_->backToAppList(); });
        QLabel* summary = secondaryLabel(selectionSummary(), TS::caption, bottomBar_);
        summary->setObjectName(QStringLiteral("uninstall.selected"));
        bottomLayout_->addWidget(summary);
        bottomLayout_->addStretch(1);
        connect(secondaryButton(QStringLiteral("menu.selectAll"), QStringLiteral("uninstall.selectAll")),
                &QAbstractButton::clicked, this, [this] { store_->selectAllEntries(); });
        // Deselecting replaces the whole selection with a default-constructed one instead of
        // undoing entries one at a time.
        connect(secondaryButton(QStringLiteral("menu.deselectAll"), QStringLiteral("uninstall.deselectAll")),
                &QAbstractButton::clicked, this, [this] { store_->setSelection(FootprintSelection{}); });
        auto* execute = new StyledButton(StyledButton::Kind::brand, uninstallButtonTitle(), bottomBar_);
        identify(execute, QStringLiteral("uninstall.execute"));
        // The button reflects the state at the time of this build. executePressed() asks again,
        // since a change may arrive before the queued rebuild has updated the button.
        execute->setEnabled(store_->state().canUninstall());
        connect(execute, &QAbstractButton::clicked, this, &UninstallerView::executePressed);
        bottomLayout_->addWidget(execute);
        break;
    }
    case Phase::done: {
        bottomLayout_->addStretch(1);
        connect(secondaryButton(QStringLiteral("common.close"), QStringLiteral("uninstall.close")),
                &QAbstractButton::clicked, this, [this] {
                    if (onClose_)
                        onClose_();
                });
        // Going back is the highlighted action here, and Return does the same through
        // returnPressed().
        auto* back = new StyledButton(StyledButton::Kind::brand, text(QStringLiteral("results.back")), bottomBar_);
        identify(back, QStringLiteral("uninstall.done.back"));
        connect(back, &QAbstractButton::clicked, this, [this] { store_->backToAppList(); });
        bottomLayout_->addWidget(back);
        break;
    }
    }
}

// Draws the store's current phase and may be repeated at will. The page is selected and filled
// first, the lists of the other phases are emptied next, and the bottom bar comes last for every
// phase.
void UninstallerView::rebuild()
{
    // Cleared before any work, so a change that arrives while the widgets are being refilled
    // queues another pass and is not lost.
    rebuildQueued_ = false;
    switch (store_->state().phase) {
    case Phase::apps:
        phases_->setCurrentIndex(0);
        rebuildApps();
        break;
    case Phase::scanning:
        phases_->setCurrentIndex(1);
        // The scanned app may be unset, in which case an empty name goes into the sentence.
        scanningText_->setText(
            formatLocalized(text(QStringLiteral("uninstall.scanning")),
                            {store_->state().scanningApp ? store_->state().scanningApp->displayName : QString()}));
        break;
    case Phase::footprint:
        phases_->setCurrentIndex(2);
        rebuildFootprint();
        // What the store learns while the confirmation is open (a package others need) is said in it.
        if (confirmBox_)
            confirmBox_->setInformativeText(confirmationMessage());
        break;
    case Phase::uninstalling:
        phases_->setCurrentIndex(3);
        workingText_->setText(text(QStringLiteral("uninstall.working")));
        break;
    case Phase::done:
        phases_->setCurrentIndex(4);
        rebuildResult();
        break;
    }
    // Lists of other phases let their rows go, so nothing stale stays findable or clickable.
    if (store_->state().phase != Phase::apps)
        appList_->setItems({}, {});
    if (store_->state().phase != Phase::footprint) {
        // The footprint page has two holders of content, the list and the layout above it, and
        // both are emptied as soon as another phase is drawn.
        footprintList_->setItems({}, {});
        clearLayout(footprintTopLayout_);
    }
    rebuildBottomBar();
}

// Keys, alerts and guides

void UninstallerView::escapePressed()
{
    // Escape goes one level up: from the app list it asks the owner to close, from the footprint
    // it returns to the list. In the other phases it has no effect, so it cannot interrupt a scan
    // or a removal.
    if (store_->state().phase == Phase::apps) {
        if (onClose_)
            onClose_();
    } else if (store_->state().phase == Phase::footprint) {
        store_->backToAppList();
    }
}

// Return acts only on the result page. In the footprint phase it is left without effect, so
// pressing it there cannot start a removal.
void UninstallerView::returnPressed()
{
    if (store_->state().phase == Phase::done)
        store_->backToAppList();
}

// Decides what stands between the button and the removal. A selection that needs the helper gets
// the helper prompt and does not reach the confirmation; any other selection goes on to
// openConfirm(). Neither path removes anything by itself.
void UninstallerView::executePressed()
{
    if (!store_->state().canUninstall())
        return;
    if (store_->state().selectionNeedsHelper())
        openHelperPrompt();
    else
        openConfirm();
}

void UninstallerView::openConfirm()
{
    // One box at a time. The box destroys itself on closing, so confirmBox_ has to read as null
    // afterwards for the next press to open a new one. rebuild() depends on the same pointer when
    // it updates the message.
    if (confirmBox_)
        return;
    showConfirm_ = true;
    auto* box = new QMessageBox(this);
    identify(box, QStringLiteral("uninstall.confirm.dialog"));
    box->setIcon(QMessageBox::Warning);
    // Texts with markup characters, such as an app name containing angle brackets, are shown
    // literally and not interpreted as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(confirmationTitle());
    box->setText(confirmationTitle());
    box->setInformativeText(confirmationMessage());
    QPushButton* confirm = box->addButton(text(QStringLiteral("results.confirmClean")), QMessageBox::DestructiveRole);
    identify(confirm, QStringLiteral("uninstall.confirm"));
    QPushButton* cancel = box->addButton(text(QStringLiteral("common.cancel")), QMessageBox::RejectRole);
    identify(cancel, QStringLiteral("uninstall.confirm.cancel"));
    // Cancel is both the default and the escape button, so Return or Escape pressed out of habit
    // leaves everything installed. The removal needs its own button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the answer arrives here: only the confirming button starts the
    // removal. The finished signal covers every way of closing and is used just to reset the flag.
    connect(confirm, &QPushButton::clicked, this, [this] { store_->confirmUninstall(); });
    connect(box, &QMessageBox::finished, this, [this] { showConfirm_ = false; });
    confirmBox_ = box;
    box->open();
}

void UninstallerView::openHelperPrompt()
{
    if (helperBox_)
        return;
    showHelperPrompt_ = true;
    auto* box = new QMessageBox(this);
    identify(box, QStringLiteral("uninstall.helper.dialog"));
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(text(QStringLiteral("uninstall.helper.title")));
    box->setText(text(QStringLiteral("uninstall.helper.title")));
    box->setInformativeText(text(QStringLiteral("uninstall.helper.message"), {store_->state().selectedAdminCount()}));
    QPushButton* enable = box->addButton(text(QStringLiteral("uninstall.enableHelper")), QMessageBox::AcceptRole);
    identify(enable, QStringLiteral("uninstall.helper.enable"));
    QPushButton* cancel = box->addButton(text(QStringLiteral("common.cancel")), QMessageBox::RejectRole);
    identify(cancel, QStringLiteral("uninstall.helper.cancel"));
    // Enabling may be the default here, unlike in the confirmation, because this choice removes
    // nothing. The user has to press the uninstall button again afterwards.
    box->setDefaultButton(enable);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // After the alert has gone, so the guide is not opened over a closing alert.
    connect(enable, &QPushButton::clicked, this, [this] {
        QMetaObject::invokeMethod(
            this, [this] { enableHelperAndGuide(); }, Qt::QueuedConnection);
    });
    connect(box, &QMessageBox::finished, this, [this] { showHelperPrompt_ = false; });
    helperBox_ = box;
    box->open();
}

// Used by both the prompt and the result page. The store is asked to enable the helper before the
// guide opens, so the guide appears with that request already made.
void UninstallerView::enableHelperAndGuide()
{
    store_->enableHelper();
    openHelperGuide();
}

void UninstallerView::openFDAGuide()
{
    // A second click on the hint while the guide exists is ignored, so guides do not pile up.
    if (fdaGuide_)
        return;
    showFDAGuide_ = true;
    // The function passed in is run by the guide itself when it is to close. That is why it hides
    // the guide at once but leaves destruction to deleteLater(): deleting it directly would
    // destroy the object whose code is still running. The store then looks again, which lets the
    // hint disappear if access has been granted.
    auto* guide = new FDAGuideView(
        [this] {
            showFDAGuide_ = false;
            if (fdaGuide_) {
                fdaGuide_->hide();
                fdaGuide_->deleteLater();
            }
            store_->refreshAfterActivation();
        },
        options_.fdaGuide, this);
    identify(guide, QStringLiteral("uninstall.fdaGuide"));
    guide->setWindowModality(Qt::WindowModal);
    fdaGuide_ = guide;
    guide->open();
}

// Works like openFDAGuide(), with its own pointer, flag and options, so the two guides do not
// block each other. Refreshing the store on close lets it take in what changed while the guide was
// open.
void UninstallerView::openHelperGuide()
{
    if (helperGuide_)
        return;
    showHelperGuide_ = true;
    auto* guide = new HelperGuideView(
        [this] {
            showHelperGuide_ = false;
            if (helperGuide_) {
                helperGuide_->hide();
                helperGuide_->deleteLater();
            }
            store_->refreshAfterActivation();
        },
        options_.helperGuide, this);
    identify(guide, QStringLiteral("uninstall.helperGuide"));
    guide->setWindowModality(Qt::WindowModal);
    helperGuide_ = guide;
    guide->open();
}

}  // namespace tarnwick
