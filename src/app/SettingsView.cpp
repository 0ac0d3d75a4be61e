/*
 * Builds the five settings tabs and keeps the window as large as the selected one. A language
 * change replaces the whole tab widget, so texts, reading direction and window title are read from
 * the language store together. A layout request from the shown page, a tab switch and a rebuild
 * all end in the same fitting step, which sizes the tabs first, then this view, then the window. A
 * palette change redraws the tab icons without a rebuild.
 */
#include "app/SettingsView.h"

#include "app/AppAppearance.h"
#include "app/GeneralTab.h"
#include "app/LogsTab.h"
#include "app/PrivacyTab.h"
#include "app/UpdateController.h"
#include "app/UpdatesTab.h"
#include "app/WindowManager.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "platform/home/Defaults.h"
#include "platform/system/SecretStore.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QTabBar>
#include <QTabWidget>
#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace tarnwick {

namespace {

// A tab view as large as its selected page, not as its largest one.
class FittingTabs : public QTabWidget {
public:
    using QTabWidget::QTabWidget;

    // Stacks the bar on the page and takes the wider of the two: a 300x30 bar over a 480x600 page
    // gives 480x630. The page's hint is first raised to its minimum size, so a page with a larger
    // minimum is not cut off.
    QSize sizeHint() const override
    {
        const QSize bar = tabBar()->sizeHint();
        const QWidget* current = currentWidget();
        const QSize page = current ? current->sizeHint().expandedTo(current->minimumSize()) : QSize();
        return {std::max(bar.width(), page.width()), bar.height() + page.height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace

SettingsView::SettingsView(SettingsServices services, QWidget* parent) : QWidget(parent), services_(std::move(services))
{
    setObjectName(QStringLiteral("settings.view"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Holds the view at its layout's size hint, so the fixed size that fitToCurrentTab gives the
    // tabs carries over to the view.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Deferred: the change may come from a control of the old content, which must outlive its handler.
    connect(&services_.languageStore(), &LanguageStore::tokenChanged, this,
            [this] { QTimer::singleShot(0, this, &SettingsView::rebuild); });
    rebuild();
}

QString SettingsView::title(const LanguageStore& languages)
{
    return languages.bundle().text(QStringLiteral("settings.title"));
}

WindowManager::Slot SettingsView::windowSlot(SettingsServices services)
{
    WindowManager::Slot slot;
    // The address is taken before `services` is moved into the maker below. The title is looked up
    // at each call and so follows the language, which means the store must outlive the slot.
    LanguageStore* languages = &services.languageStore();
    slot.title = [languages] { return title(*languages); };
    slot.make = [services = std::move(services)](QWidget* parent) -> QWidget* {
        return new SettingsView(services, parent);
    };
    slot.fixedSize = true;
    return slot;
}

void SettingsView::recolorTabIcons()
{
    // The theme's symbolic icons are black: tinted with the text colour they read in both appearances.
    const QColor color = Theme::primary(palette());
    const int side = tabs_->iconSize().height();
    for (int i = 0; i < tabs_->count(); ++i)
        tabs_->setTabIcon(
            i, Symbols::pixmap(tabs_->widget(i)->property("tabSymbol").toString(), side, color, devicePixelRatioF()));
}

void SettingsView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A palette event can arrive before the first rebuild has made the tabs.
    if (event->type() == QEvent::PaletteChange && tabs_)
        recolorTabIcons();
}

void SettingsView::rebuild()
{
    LanguageStore& languages = services_.languageStore();
    (void)languages.token();
    const auto& texts = languages.bundle();
    setLayoutDirection(languages.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    if (tabs_) {
        // The old tabs leave the layout now but are deleted later. Events their pages still send
        // are ignored by eventFilter, which compares against the current page of the new tabs.
        layout()->removeWidget(tabs_);
        tabs_->hide();
        tabs_->deleteLater();
    }
    tabs_ = new FittingTabs(this);
    tabs_->setObjectName(QStringLiteral("settings.tabs"));
    tabs_->setDocumentMode(true);
    const auto add = [&](QWidget* page, const char* key, const char* symbol) {
        // The symbol's name travels with the page, so recolorTabIcons can find it again from the
        // tab index alone.
        page->setProperty("tabSymbol", QString::fromLatin1(symbol));
        tabs_->addTab(page, texts.text(QString::fromLatin1(key)));
    };
    add(new GeneralTab(services_), "settings.general", "gearshape");
    add(new UpdatesTab(services_), "settings.updates", "arrow.triangle.2.circlepath");
    add(new PrivacyTab(services_), "settings.privacy", "hand.raised");
    add(new LogsTab(services_), "settings.logs", "list.bullet.rectangle");
    add(new AboutTab(services_), "settings.about", "info.circle");
    // A page that grows or shrinks (the log filling up, a failure line) resizes the window with it.
    for (int i = 0; i < tabs_->count(); ++i)
        tabs_->widget(i)->installEventFilter(this);
    recolorTabIcons();
    // Connected after the pages are in, because adding the first page already emits currentChanged
    // and would fit a half-filled widget.
    connect(tabs_, &QTabWidget::currentChanged, this, &SettingsView::fitToCurrentTab);
    layout()->addWidget(tabs_);
    if (QWidget* top = window(); top != this)
        top->setWindowTitle(title(languages));
    fitToCurrentTab();
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event)
{
    // The fit is posted rather than run here, so the page can handle the request first and its
    // size hint is up to date.
    if (event->type() == QEvent::LayoutRequest && tabs_ && watched == tabs_->currentWidget())
        QTimer::singleShot(0, this, &SettingsView::fitToCurrentTab);
    return QWidget::eventFilter(watched, event);
}

void SettingsView::fitToCurrentTab()
{
    if (!tabs_)
        return;
    // Only the shown page counts towards the size, so the window follows the selected tab.
    for (int i = 0; i < tabs_->count(); ++i) {
        // Ignored takes a hidden page's hint out of the stack's size, which would otherwise hold
        // the tabs at the largest page.
        const auto policy = i == tabs_->currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        tabs_->widget(i)->setSizePolicy(policy, policy);
    }
    tabs_->setFixedSize(tabs_->sizeHint());
    adjustSize();
    if (QWidget* top = window(); top != this)
        top->adjustSize();
}

}  // namespace tarnwick
