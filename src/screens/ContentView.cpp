#include "screens/ContentView.h"

#include "core/LanguageStore.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "screens/MainWindowManager.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QStackedLayout>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwick {

ContentView::ContentView(CleanupStore& store, LanguageStore& languages, ScreenTable screens,
                         UninstallerMaker uninstaller, Actions actions, QWidget* parent)
    : QMainWindow(parent), store_(store), languages_(languages), screens_(std::move(screens)),
      makeUninstaller_(std::move(uninstaller)), actions_(std::move(actions))
{
    // Tagged at once, so nothing that looks for the main window opens a second one meanwhile.
    setObjectName(QString::fromLatin1(mainWindowIdentifier));
    resize(defaultWidth, defaultHeight);
    setMinimumSize(minimumWidth, minimumHeight);

    toolBar_ = addToolBar(QString());
    toolBar_->setObjectName(QStringLiteral("main-window.toolbar"));
    toolBar_->setMovable(false);
    toolBar_->setFloatable(false);
    toolBar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolBar_->toggleViewAction()->setVisible(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    auto* spacer = new QWidget(toolBar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolBar_->addWidget(spacer);

    historyAction_ = toolBar_->addAction(QString());
    historyAction_->setObjectName(QStringLiteral("history.open"));
    uninstallAction_ = toolBar_->addAction(QString());
    uninstallAction_->setObjectName(QStringLiteral("uninstall.open"));
    settingsAction_ = toolBar_->addAction(QString());
    recolorIcons();
    toolBar_->widgetForAction(historyAction_)->setObjectName(QStringLiteral("history.open"));
    toolBar_->widgetForAction(uninstallAction_)->setObjectName(QStringLiteral("uninstall.open"));

    connect(historyAction_, &QAction::triggered, this, [this] {
        if (actions_.openHistory)
            actions_.openHistory();
    });
    connect(uninstallAction_, &QAction::triggered, this, &ContentView::openUninstaller);
    connect(settingsAction_, &QAction::triggered, this, [this] {
        if (actions_.openSettings)
            actions_.openSettings();
    });

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("main-window.content"));
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The marker behind the content names the phase for assistive tools and tests.
    marker_ = new QWidget(central);
    marker_->setFixedSize(1, 1);
    marker_->setAttribute(Qt::WA_TransparentForMouseEvents);
    marker_->move(0, 0);
    setCentralWidget(central);

    connect(&store_, &CleanupStore::stateChanged, this, [this] {
        if (store_.state().phase != shownPhase_)
            rebuild();
    });
    connect(&languages_, &LanguageStore::tokenChanged, this, &ContentView::rebuild);
    rebuild();
}

QString ContentView::phaseName(Phase phase)
{
    switch (phase) {
    case Phase::home: return QStringLiteral("home");
    case Phase::scanning: return QStringLiteral("scanning");
    case Phase::results: return QStringLiteral("results");
    case Phase::cleaning: return QStringLiteral("cleaning");
    case Phase::done: return QStringLiteral("done");
    }
    return QStringLiteral("home");
}

QString ContentView::titleKey(Phase phase)
{
    switch (phase) {
    case Phase::home: return QStringLiteral("home.title");
    case Phase::scanning: return QStringLiteral("scan.scanning");
    case Phase::results: return QStringLiteral("results.title");
    case Phase::cleaning: return QStringLiteral("clean.cleaning");
    case Phase::done: return QStringLiteral("done.title");
    }
    return QStringLiteral("home.title");
}

QWidget* ContentView::placeholderScreen(const QString& title, QWidget* parent)
{
    auto* page = new QLabel(title, parent);
    page->setTextFormat(Qt::PlainText);
    page->setAlignment(Qt::AlignCenter);
    page->setFont(Theme::font(Theme::TextStyle::title));
    page->setWordWrap(true);
    return page;
}

void ContentView::recolorIcons()
{
    // Symbolic icons take the text colour, so they read in both appearances.
    const QColor color = Theme::primary(palette());
    const qreal ratio = devicePixelRatioF();
    const int side = toolBar_->iconSize().height();
    historyAction_->setIcon(Symbols::pixmap(QStringLiteral("chart.line.uptrend.xyaxis"), side, color, ratio));
    uninstallAction_->setIcon(Symbols::pixmap(QStringLiteral("trash.slash"), side, color, ratio));
    settingsAction_->setIcon(Symbols::pixmap(QStringLiteral("gearshape"), side, color, ratio));
}

void ContentView::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && historyAction_)
        recolorIcons();
}

bool ContentView::event(QEvent* event)
{
    // A sheet over the window takes every click; the toolbar shows that it waits instead of ignoring them.
    if (event->type() == QEvent::WindowBlocked)
        toolBar_->setEnabled(false);
    else if (event->type() == QEvent::WindowUnblocked)
        toolBar_->setEnabled(true);
    return QMainWindow::event(event);
}

void ContentView::retitle()
{
    (void)languages_.token();
    const auto& bundle = languages_.bundle();
    const Phase phase = store_.state().phase;
    const QString title = bundle.text(titleKey(phase));
    setWindowTitle(title);
    marker_->setObjectName(QStringLiteral("cleanup.phase.") + phaseName(phase));
    marker_->setAccessibleName(title);
    const auto setTexts = [&](QAction* action, const char* key) {
        const QString text = bundle.text(QString::fromLatin1(key));
        action->setText(text);
        action->setToolTip(text);
        action->setIconText(text);
    };
    setTexts(historyAction_, "history.title");
    setTexts(uninstallAction_, "uninstall.title");
    setTexts(settingsAction_, "settings.title");
}

void ContentView::rebuild()
{
    retitle();
    auto* layout = static_cast<QVBoxLayout*>(centralWidget()->layout());
    // Focus left in the outgoing screen would drift to the next widget in the chain, often the toolbar.
    QWidget* focus = QApplication::focusWidget();
    const bool focusInScreen = !focus || (screen_ && (focus == screen_ || screen_->isAncestorOf(focus)));
    if (screen_) {
        // The old screen's own button often caused this change, so it goes once its handler returned.
        layout->removeWidget(screen_);
        screen_->hide();
        screen_->deleteLater();
    }
    const Phase phase = store_.state().phase;
    shownPhase_ = phase;
    const auto maker = screens_.find(phase);
    QWidget* made = maker != screens_.end() && maker->second ? maker->second(centralWidget()) : nullptr;
    if (!made)
        made = placeholderScreen(windowTitle(), centralWidget());
    made->setObjectName(made->objectName().isEmpty() ? QStringLiteral("screen.") + phaseName(phase)
                                                     : made->objectName());
    layout->addWidget(made);
    made->show();
    marker_->raise();
    screen_ = made;
    if (focusInScreen && isActiveWindow())
        made->setFocus(Qt::OtherFocusReason);
    emit screenReplaced(made);
}

void ContentView::openUninstaller()
{
    if (uninstaller_ || !makeUninstaller_) {
        if (uninstaller_)
            uninstaller_->raise();
        return;
    }
    QDialog* dialog = makeUninstaller_(this);
    if (!dialog)
        return;
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    uninstaller_ = dialog;
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (uninstaller_ == dialog)
            uninstaller_ = nullptr;
    });
    dialog->open();
}

void ContentView::closeUninstaller()
{
    if (uninstaller_)
        uninstaller_->done(QDialog::Rejected);
}

}  // namespace tarnwick
