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
#include "platform/Defaults.h"
#include "platform/SecretStore.h"

#include <QFileDialog>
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

QString DialogSaveChooser::chooseSaveFile(const QString& proposedName, const QString& filter)
{
    // No parent: the dialog is modal for the whole application, not a sheet of one window.
    return QFileDialog::getSaveFileName(nullptr, QString(), proposedName, filter);
}

DialogSaveChooser& DialogSaveChooser::shared()
{
    static DialogSaveChooser chooser;
    return chooser;
}

LanguageStore& SettingsServices::languageStore() const
{
    return languages ? *languages : LanguageStore::shared();
}

UpdateController& SettingsServices::updateController() const
{
    return updates ? *updates : UpdateController::sharedUpdaterController();
}

OperationLog& SettingsServices::operationLog() const
{
    return log ? *log : OperationLog::shared();
}

AppAppearance& SettingsServices::appAppearance() const
{
    return appearance ? *appearance : AppAppearance::shared();
}

Defaults& SettingsServices::defaultsStore() const
{
    return defaults ? *defaults : Defaults::standard();
}

SecretStore& SettingsServices::secretStore() const
{
    return secrets ? *secrets : SecretStore::standard();
}

SaveChooser& SettingsServices::chooser() const
{
    return saveChooser ? *saveChooser : DialogSaveChooser::shared();
}

QDateTime SettingsServices::currentTime() const
{
    return now ? now() : QDateTime::currentDateTime();
}

SettingsForm::SettingsForm(QWidget* parent) : QWidget(parent)
{
    setFixedWidth(formWidth);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(16, 8, 16, 8);
    column_->setSpacing(14);
}

QVBoxLayout* SettingsForm::addSection(const QString& header, const QString& symbol)
{
    if (!header.isEmpty()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        if (!symbol.isEmpty()) {
            auto* icon = new QLabel(this);
            Symbols::setSymbol(icon, symbol, 14, Theme::secondary(palette()));
            row->addWidget(icon);
        }
        auto* title = new QLabel(header, this);
        title->setFont(Theme::font(Theme::TextStyle::subheadline, QFont::DemiBold));
        title->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        row->addWidget(title, 1);
        column_->addLayout(row);
    }
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("settings.section"));
    panel->setAutoFillBackground(true);
    QPalette framed = panel->palette();
    framed.setColor(QPalette::Window, Theme::withOpacity(Theme::primary(palette()), 0.05));
    panel->setPalette(framed);
    auto* body = new QVBoxLayout(panel);
    body->setContentsMargins(12, 10, 12, 10);
    body->setSpacing(8);
    column_->addWidget(panel);
    return body;
}

QLabel* SettingsForm::caption(const QString& text, QWidget* parent, const QColor& color)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    label->setFont(Theme::font(Theme::TextStyle::caption));
    QPalette tinted = label->palette();
    tinted.setColor(QPalette::WindowText, color.isValid() ? color : Theme::secondary(tinted));
    label->setPalette(tinted);
    return label;
}

SettingsView::SettingsView(SettingsServices services, QWidget* parent) : QWidget(parent), services_(std::move(services))
{
    setObjectName(QStringLiteral("settings.view"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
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
        layout()->removeWidget(tabs_);
        tabs_->hide();
        tabs_->deleteLater();
    }
    tabs_ = new FittingTabs(this);
    tabs_->setObjectName(QStringLiteral("settings.tabs"));
    tabs_->setDocumentMode(true);
    const auto add = [&](QWidget* page, const char* key, const char* symbol) {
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
    connect(tabs_, &QTabWidget::currentChanged, this, &SettingsView::fitToCurrentTab);
    layout()->addWidget(tabs_);
    if (QWidget* top = window(); top != this)
        top->setWindowTitle(title(languages));
    fitToCurrentTab();
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event)
{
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
        const auto policy = i == tabs_->currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        tabs_->widget(i)->setSizePolicy(policy, policy);
    }
    tabs_->setFixedSize(tabs_->sizeHint());
    adjustSize();
    if (QWidget* top = window(); top != this)
        top->adjustSize();
}

}  // namespace tarnwick
