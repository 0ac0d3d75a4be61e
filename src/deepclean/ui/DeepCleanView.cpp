/*
 * Builds the deep-clean dialog: a header, a row of segments and a stack with one page per tab, all
 * working on two stores the window owns. Missing dependencies are filled in first, then the stores
 * are made, then the widgets that refer to them. A click on a segment just sets the tab in the
 * store; the store's tabChanged signal then moves segments and pages and starts the loading a tab
 * needs. Trashing files and deleting snapshots start from the destructive button of a confirmation
 * box. On destruction the pages must go before the stores.
 */
#include "deepclean/ui/DeepCleanView.h"

#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/SegmentedControl.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "deepclean/ui/DeepCleanText.h"
#include "deepclean/ui/DeepCleanWidgets.h"
#include "deepclean/ui/DuplicatesTab.h"
#include "deepclean/ui/LargeFilesTab.h"
#include "deepclean/ui/SnapshotsTab.h"
#include "platform/home/AppPaths.h"
#include "platform/gui/FolderChooser.h"
#include "platform/gui/Launcher.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/Recycler.h"
#include "relocation/ui/RelocationPanelView.h"

#include <QApplication>
#include <QTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <mutex>

namespace tarnwick {

using namespace DeepCleanWidgets;
using TS = Theme::TextStyle;

namespace {

// A transfer outlives its window and still moves its sources to the Trash: the real recycler and
// folder dialog live as long as the process.
Recycler* productionRecycler(const QString& home)
{
    // One per home for the life of the process: a transfer may still use it after its window closed, also
    // while the process exits, so the table is never destroyed.
    static std::mutex mutex;
    static auto* recyclers = new QHash<QString, TrashRecycler*>;
    std::lock_guard lock(mutex);
    // operator[] puts a null entry in for a new home, and the reference lets the line below fill
    // it in place. The lock covers both steps, so two callers can't make two recyclers for one
    // home.
    TrashRecycler*& recycler = (*recyclers)[home];
    if (!recycler)
        recycler = new TrashRecycler(home);
    return recycler;
}

// One dialog chooser shared by the windows that bring none; callers get a plain pointer and must
// not delete it.
FolderChooser* productionChooser()
{
    static DialogFolderChooser chooser;
    return &chooser;
}

// The position in allTabs() serves as segment index and as page index, so the pages in buildPages
// must be added in that same order.
int tabIndex(DeepCleanStore::Tab tab)
{
    return int(DeepCleanStore::allTabs().indexOf(tab));
}

QString tabKey(DeepCleanStore::Tab tab)
{
    // Without a default case, compilers can warn when a new tab has no key here.
    switch (tab) {
    case DeepCleanStore::Tab::largeFiles: return QStringLiteral("deepclean.tab.largeFiles");
    case DeepCleanStore::Tab::duplicates: return QStringLiteral("deepclean.tab.duplicates");
    case DeepCleanStore::Tab::appData: return QStringLiteral("deepclean.tab.appData");
    case DeepCleanStore::Tab::snapshots: return QStringLiteral("deepclean.tab.snapshots");
    }
    return {};
}

}  // namespace

DeepCleanView::DeepCleanView(QWidget* parent) : DeepCleanView(Dependencies{}, parent) {}

DeepCleanView::DeepCleanView(Dependencies deps, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("deepclean.window"));
    setWindowModality(Qt::WindowModal);
    // Must run before the context and the stores are made: it sets home_ and fills the mounts,
    // recycler and choosers they take.
    fillDefaults(deps);
    // Copies what the tabs need while deps.store is still whole; the next line moves it away.
    const DeepCleanTabContext context{home_, deps.store.mounts, deps.launcher, deps.folderChooser};
    store_ = std::make_unique<DeepCleanStore>(std::move(deps.store));
    relocationStore_ = std::make_unique<RelocationStore>(std::move(deps.relocation));

    setMinimumSize(760, 580);
    resize(860, 660);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(buildHeader());
    column->addWidget(Kit::divider());
    column->addLayout(buildTabRow());
    column->addWidget(Kit::divider());
    // Needs the stores and also tabs_ from buildTabRow, whose current segment it sets. The
    // relocation chooser is still in deps, as it was not part of the moved stores' dependencies.
    buildPages(context, deps.relocationChooser);
    column->addWidget(pages_, 1);
    watchChanges();
    // Title, subtitle and Close are made without text, so this first call fills them in; it needs
    // the labels, the button and the segments to exist.
    retext();
}

// The real home, mounts, Trash and choosers for what the caller left empty.
void DeepCleanView::fillDefaults(Dependencies& deps)
{
    if (deps.store.home.isEmpty())
        deps.store.home = AppPaths::homeFolder();
    // Settled before the rest, because the recycler and the relocation home below are derived from
    // it.
    home_ = deps.store.home;
    if (!deps.store.mounts)
        deps.store.mounts = MountInfo::system();
    if (!deps.store.recycler)
        deps.store.recycler = productionRecycler(home_);
    if (!deps.relocation.home)
        deps.relocation.home = home_;
    // Takes the window's launcher, which may itself be null.
    if (!deps.relocation.launcher)
        deps.relocation.launcher = deps.launcher;
    if (!deps.folderChooser)
        deps.folderChooser = productionChooser();
    // Made anew for each window and held by shared_ptr, unlike the process-wide chooser above.
    if (!deps.relocationChooser)
        deps.relocationChooser = std::make_shared<DialogFolderChooser>();
}

// The window's symbol, title and subtitle, and Close.
QHBoxLayout* DeepCleanView::buildHeader()
{
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 16, 20, 16);
    header->setSpacing(12);
    // The symbol's side follows the height of the title font, so the two keep their proportion
    // when the font changes size.
    const int titleSide = QFontMetrics(Theme::font(TS::title2)).height();
    header->addWidget(Kit::symbol(QStringLiteral("externaldrive.badge.plus"), titleSide, Theme::brandAccent(this)), 0,
                      Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    title_ = label(TS::title2, Tone::primary, QFont::Bold);
    title_->setObjectName(QStringLiteral("deepclean.title"));
    titles->addWidget(title_);
    subtitle_ = new WrappingLabel;
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setObjectName(QStringLiteral("deepclean.subtitle"));
    subtitle_->setFont(Theme::font(TS::callout));
    QPalette sp = subtitle_->palette();
    sp.setColor(QPalette::WindowText, toneColor(subtitle_, Tone::secondary));
    subtitle_->setPalette(sp);
    titles->addWidget(subtitle_);
    header->addLayout(titles, 1);
    header->addSpacing(8);
    closeButton_ = new StyledButton(StyledButton::Kind::secondary);
    closeButton_->setObjectName(QStringLiteral("common.close"));
    closeButton_->setSymbol(QStringLiteral("xmark"));
    // Close takes the same way out as Escape, reject(), which hides the dialog and so reaches
    // hideEvent, where the scans are cancelled.
    connect(closeButton_, &QAbstractButton::clicked, this, &QDialog::reject);
    header->addWidget(closeButton_, 0, Qt::AlignTop);
    return header;
}

QHBoxLayout* DeepCleanView::buildTabRow()
{
    QList<SegmentedControl::Option> options;
    // The keys are plain ASCII, so toLatin1 loses nothing, and the temporary bytes last until t()
    // has returned.
    for (DeepCleanStore::Tab tab : DeepCleanStore::allTabs())
        options.append({t(tabKey(tab).toLatin1()), tabKey(tab)});
    tabs_ = new SegmentedControl(options);
    tabs_->setObjectName(QStringLiteral("deepclean.tabs"));
    // Just tells the store; pages and segments follow in tabChanged(), so a tab set from elsewhere
    // takes the same path.
    connect(tabs_, &SegmentedControl::activated, this,
            [this](int index) { store_->setTab(DeepCleanStore::allTabs().value(index)); });
    auto* tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(20, 8, 20, 8);
    tabRow->addWidget(tabs_);
    return tabRow;
}

// One page per tab, the one the store shows first current.
void DeepCleanView::buildPages(const DeepCleanTabContext& context, std::shared_ptr<FolderChooser> relocationChooser)
{
    pages_ = new QStackedWidget;
    // The tab asks for the confirmation through this callback, so the box belongs to the window
    // and not to the page.
    largeFiles_ = new LargeFilesTab(*store_, context, [this] { requestTrashConfirmation(); });
    duplicates_ = new DuplicatesTab(*store_, context);
    appData_ = new RelocationPanelView(*relocationStore_, relocationChooser);
    snapshots_ = new SnapshotsTab(*store_, [this] { requestSnapshotConfirmation(); });
    // Same order as DeepCleanStore::allTabs(), since tabIndex() is used to pick the page.
    pages_->addWidget(largeFiles_);
    pages_->addWidget(duplicates_);
    pages_->addWidget(appData_);
    pages_->addWidget(snapshots_);
    // Set by hand because tabChanged is not connected until watchChanges() runs.
    pages_->setCurrentIndex(tabIndex(store_->state().tab));
    tabs_->setCurrentIndex(tabIndex(store_->state().tab));
}

void DeepCleanView::watchChanges()
{
    // Focus pushed off a control that went away (a confirmation that closed, the Trash button with nothing left
    // to move, the action bar during a transfer) lands on Close, the window's first stop, where the next Space or
    // Return closes the window: it goes to the tab shown instead, to a control the next Tab goes on from.
    // Close keeps a focus the user gave it.
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        // An old control that is still visible and enabled means the user moved to Close, so the
        // focus stays. One that is null, hidden or disabled counts as gone.
        if (now != closeButton_ || (old && old->isVisible() && old->isEnabled()))
            return;
        QWidget* page = pages_ ? pages_->currentWidget() : nullptr;
        if (!page)
            return;
        // This changes the focus again and re-enters the handler, which returns at its first test
        // because the new control is not Close.
        page->setFocus(Qt::OtherFocusReason);
        // The tab places it once the change that took the control away has rebuilt its rows and notices.
        if (auto* tab = qobject_cast<DeepCleanTab*>(page))
            QTimer::singleShot(0, tab, [tab] {
                // By the next turn of the event loop the user may have moved on, so the focus is
                // placed only if the tab itself still has it. With the tab as context, the call is
                // dropped if the tab is deleted first.
                if (QApplication::focusWidget() == tab)
                    tab->takeFocusAfterAction();
            });
    });
    connect(store_.get(), &DeepCleanStore::tabChanged, this, &DeepCleanView::tabChanged);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            applicationActivated();
    });
    connect(&LanguageStore::shared(), &LanguageStore::tokenChanged, this, &DeepCleanView::retext);
}

// Members are destroyed before the QDialog base deletes its child widgets. Left to Qt, the tabs
// would outlive the stores they refer to, which is why the pages are deleted by hand here.
DeepCleanView::~DeepCleanView()
{
    // The children going with the window move the focus, and this object is no longer whole by then.
    disconnect(focusWatch_);
    // The tabs hold the stores by reference: they go first.
    delete pages_;
    pages_ = nullptr;
}

// Runs once at the end of the constructor and again on each tokenChanged, so a text set on these
// widgets elsewhere would be lost at the next language change.
void DeepCleanView::retext()
{
    setWindowTitle(t("deepclean.title"));
    title_->setText(t("deepclean.title"));
    subtitle_->setText(t("deepclean.subtitle"));
    closeButton_->setText(t("common.close"));
    const auto& tabs = DeepCleanStore::allTabs();
    for (int i = 0; i < tabs.size(); ++i)
        if (QAbstractButton* b = tabs_->button(i))
            b->setText(deepCleanText(tabKey(tabs[i])));
    // Labels in another language have other widths, so the layout has to ask for the size again.
    tabs_->updateGeometry();
}

void DeepCleanView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, such as a restore after minimizing, and
    // starts nothing. Otherwise the large files are scanned unless a result or a running scan is
    // there already.
    if (!event->spontaneous() && !store_->state().largeFiles.hasScanned && !store_->state().largeFiles.isScanning)
        store_->largeFilesFlow().scan();
}

void DeepCleanView::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    // Closing stops the scans; a transfer in progress runs on.
    if (!event->spontaneous())
        store_->cancelAll();
}

void DeepCleanView::tabChanged()
{
    const DeepCleanStore::Tab tab = store_->state().tab;
    tabs_->setCurrentIndex(tabIndex(tab));
    pages_->setCurrentIndex(tabIndex(tab));
    if (tab == DeepCleanStore::Tab::snapshots) {
        // The first visit loads the list; later visits show the result already there.
        if (!store_->state().snapshots.isScanning && !store_->state().snapshots.hasScanned)
            store_->snapshotsFlow().refresh();
    } else if (tab == DeepCleanStore::Tab::appData) {
        // Once the data is loaded, coming back to the tab just checks its health again instead of
        // loading anew.
        if (relocationStore_->state().hasLoaded)
            relocationStore_->refreshHealth();
        else
            relocationStore_->load(true);
    }
}

void DeepCleanView::applicationActivated()
{
    // Applies whichever tab is shown. Before the first load there is nothing to check, and the
    // first visit to the tab does the loading.
    if (relocationStore_->state().hasLoaded)
        relocationStore_->refreshHealth();
}

void DeepCleanView::requestTrashConfirmation()
{
    // One box at a time. The QPointer turns null by itself when the closed box is deleted, which
    // allows the next request.
    if (trashConfirm_)
        return;
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("deepclean.trashConfirm"));
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Warning);
    box->setText(t("deepclean.trashConfirmTitle"));
    // Count and size are read as the box opens. The count goes in as a whole number, which picks
    // the plural form.
    box->setInformativeText(
        t("deepclean.trashConfirmMessage", {int(store_->state().largeFiles.selected().size()),
                                            deepCleanSizeText(store_->state().largeFiles.selectedBytes())}));
    QPushButton* trash = box->addButton(t("deepclean.trash"), QMessageBox::DestructiveRole);
    trash->setObjectName(QStringLiteral("deepclean.trash"));
    QPushButton* cancel = box->addButton(t("common.cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("common.cancel"));
    // Return and Escape both land on Cancel, so a stray key moves nothing to the Trash.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Trashing hangs on this button alone; closing the box in another way has no effect on the
    // files. The selection is not passed along: the flow takes it from the store at the click.
    connect(trash, &QPushButton::clicked, this, [this] { store_->largeFilesFlow().trashSelected(); });
    trashConfirm_ = box;
    // open() returns at once and blocks just this window, so the answer comes through the click
    // above and not as a return value.
    box->open();
}

void DeepCleanView::requestSnapshotConfirmation()
{
    // Works like the trash confirmation but with a pointer of its own, so neither box holds back
    // the other.
    if (snapshotConfirm_)
        return;
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("snapshot.confirm"));
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Warning);
    box->setText(t("snapshot.confirmTitle"));
    // Names the number of selected snapshots at the moment the box opens.
    box->setInformativeText(t("snapshot.confirmMessage", {int(store_->state().snapshots.selectedNames.size())}));
    QPushButton* remove = box->addButton(t("snapshot.delete"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("snapshot.delete"));
    QPushButton* cancel = box->addButton(t("common.cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("common.cancel"));
    // Cancel is again the answer to both Return and Escape, so deleting takes a deliberate choice
    // of the other button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Deletes the box once closed, which also clears snapshotConfirm_; without it the guard at the
    // top would refuse each later request.
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(remove, &QPushButton::clicked, this, [this] { store_->snapshotsFlow().deleteSelected(); });
    snapshotConfirm_ = box;
    box->open();
}

}  // namespace tarnwick
