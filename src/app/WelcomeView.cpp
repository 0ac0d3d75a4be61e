/*
 * Builds a fixed-width modal sheet over the main window that refuses Escape and ordinary closing.
 * The constructor creates the widgets without texts or tints; restyle() and retranslate() fill
 * them in, run again when the palette or the language changes, and each refit the height. Pressing
 * start stores the telemetry choice and the consent time, then calls the start callback.
 * presentWelcomeIfFirstRun() supplies that callback, which sets the shown flag, closes the sheet
 * and has it deleted.
 */
#include "app/WelcomeView.h"

#include "app/LinkButton.h"
#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WrappingLabel.h"
#include "platform/home/Defaults.h"
#include "platform/system/SecretStore.h"
#include "promotions/Telemetry.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace tarnwick {

namespace {

constexpr int sideInset = 40;

struct Point {
    const char* key;
    const char* symbol;
};
// The order counts: pointIcons_ and points_ are filled in this order, and restyle() and
// retranslate() index them and this array with the same number.
constexpr Point points[] = {
    {"welcome.point1", "checkmark.shield"},
    {"welcome.point2", "gift"},
    {"welcome.point3", "hand.raised"},
};

}  // namespace

WelcomeView::WelcomeView(std::function<void()> onStart, LanguageStore& languages, QWidget* mainWindow, Stores stores)
    : QDialog(mainWindow), onStart_(std::move(onStart)), languages_(languages), stores_(std::move(stores))
{
    setObjectName(QStringLiteral("welcome"));
    setWindowModality(Qt::WindowModal);
    // No close button in the title bar where the window manager honours it; closeEvent covers the rest.
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) & ~Qt::WindowCloseButtonHint);
    legal_ = std::make_unique<LegalSheetPresenter>(languages_, this, stores_.legalRoot);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 32, 0, 28);
    column->setSpacing(18);

    symbol_ = new QLabel(this);
    symbol_->setObjectName(QStringLiteral("welcome.symbol"));
    column->addWidget(symbol_, 0, Qt::AlignHCenter);

    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("welcome.title"));
    title_->setFont(Theme::font(Theme::TextStyle::title, QFont::Bold));
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    // 460 less 40 on either side leaves 380 for the wrapped title.
    title_->setFixedWidth(sheetWidth - 2 * sideInset);
    column->addWidget(title_, 0, Qt::AlignHCenter);

    column->addLayout(buildPoints());

    column->addLayout(buildTelemetryRow(mainWindow));

    column->addLayout(buildLegalRow());

    start_ = new StyledButton(StyledButton::Kind::brand, QString(), this);
    start_->setObjectName(QStringLiteral("welcome.start"));
    connect(start_, &QAbstractButton::clicked, this, &WelcomeView::start);
    column->addWidget(start_, 0, Qt::AlignHCenter);

    // An empty widget of no height that makes the column ask for the full sheet width even where
    // its contents are narrower.
    auto* widthHolder = new QWidget(this);
    widthHolder->setFixedSize(sheetWidth, 0);
    column->addWidget(widthHolder);
    setFixedWidth(sheetWidth);

    connect(&languages_, &LanguageStore::tokenChanged, this, &WelcomeView::retranslate);
    // Both need the widgets in place, so they come last. restyle() measures a sheet still without
    // texts; the height that counts is the one retranslate() sets after it.
    restyle();
    retranslate();
}

// What the app does, one icon and line a point.
QVBoxLayout* WelcomeView::buildPoints()
{
    auto* pointColumn = new QVBoxLayout;
    pointColumn->setContentsMargins(sideInset, 0, sideInset, 0);
    pointColumn->setSpacing(12);
    for (const Point& point : points) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* icon = new QLabel(this);
        icon->setFixedWidth(22);
        icon->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        pointIcons_.append(icon);
        row->addWidget(icon, 0, Qt::AlignTop);
        auto* text = new WrappingLabel(QString(), this);
        text->setObjectName(QString::fromLatin1(point.key));
        text->setFont(Theme::font(Theme::TextStyle::body));
        // What the row has left for text: 460 - 2 * 40 - 22 for the icon - 10 of spacing = 348.
        text->setFixedWidth(sheetWidth - 2 * sideInset - 22 - 10);
        points_.append(text);
        row->addWidget(text, 1, Qt::AlignTop);
        pointColumn->addLayout(row);
    }
    return pointColumn;
}

// The telemetry opt-in; the main window is watched as well.
QHBoxLayout* WelcomeView::buildTelemetryRow(QWidget* mainWindow)
{
    auto* checkRow = new QHBoxLayout;
    checkRow->setContentsMargins(sideInset, 0, sideInset, 0);
    telemetry_ = new QCheckBox(this);
    telemetry_->setObjectName(QStringLiteral("welcome.telemetry"));
    // Starts from the stored choice; toggling the box writes nothing until start().
    telemetry_->setChecked(isTelemetryEnabled(defaults()));
    // The label wraps, which a check box's own text cannot; clicking it toggles the box all the same.
    telemetryLabel_ = new WrappingLabel(QString(), this);
    telemetryLabel_->setObjectName(QStringLiteral("welcome.telemetryOptIn"));
    telemetryLabel_->setFont(Theme::font(Theme::TextStyle::body));
    telemetryLabel_->installEventFilter(this);
    // eventFilter() needs the window's moves and resizes to keep the sheet centred. Without a main
    // window there is nothing to follow.
    if (mainWindow)
        mainWindow->installEventFilter(this);
    checkRow->setSpacing(6);
    checkRow->addWidget(telemetry_, 0, Qt::AlignTop);
    checkRow->addWidget(telemetryLabel_, 1, Qt::AlignTop);
    return checkRow;
}

// The legal note and its privacy and terms links.
QHBoxLayout* WelcomeView::buildLegalRow()
{
    auto* legalRow = new QHBoxLayout;
    legalRow->setSpacing(10);
    const QFont caption = Theme::font(Theme::TextStyle::caption);
    legalNote_ = new QLabel(this);
    legalNote_->setObjectName(QStringLiteral("welcome.legalNote"));
    legalNote_->setFont(caption);
    privacy_ = new LinkButton(this);
    privacy_->setObjectName(QStringLiteral("welcome.privacy"));
    privacy_->setFont(caption);
    terms_ = new LinkButton(this);
    terms_->setObjectName(QStringLiteral("welcome.terms"));
    terms_->setFont(caption);
    connect(privacy_, &QAbstractButton::clicked, this, [this] { legal_->present(LegalDocument::privacy); });
    connect(terms_, &QAbstractButton::clicked, this, [this] { legal_->present(LegalDocument::terms); });
    legalRow->addStretch(1);
    legalRow->addWidget(legalNote_, 0, Qt::AlignVCenter);
    legalRow->addWidget(privacy_, 0, Qt::AlignVCenter);
    legalRow->addWidget(terms_, 0, Qt::AlignVCenter);
    legalRow->addStretch(1);
    return legalRow;
}

// The brand tint and the secondary colour of the appearance the sheet is drawn in.
void WelcomeView::restyle()
{
    const QColor accent = Theme::brandAccent(this);
    Symbols::setSymbol(symbol_, QStringLiteral("trash.slash.circle.fill"), 56, accent);
    for (qsizetype i = 0; i < pointIcons_.size(); ++i)
        Symbols::setSymbol(pointIcons_[i], QString::fromLatin1(points[i].symbol), 18, accent);
    // Copies of the sheet's palette go to the child widgets only. Setting one on the sheet itself
    // would raise another PaletteChange and lead back here through changeEvent().
    QPalette checkPalette = palette();
    checkPalette.setColor(QPalette::Highlight, accent);
    telemetry_->setPalette(checkPalette);
    QPalette notePalette = palette();
    notePalette.setColor(QPalette::WindowText, Theme::secondary(palette()));
    legalNote_->setPalette(notePalette);
    fitHeight();
}

void WelcomeView::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        restyle();
}

void WelcomeView::retranslate()
{
    const auto& texts = languages_.bundle();
    setWindowTitle(texts.text(QStringLiteral("app.name")));
    title_->setText(texts.text(QStringLiteral("welcome.title")));
    for (qsizetype i = 0; i < points_.size(); ++i)
        points_[i]->setText(texts.text(QString::fromLatin1(points[i].key)));
    telemetryLabel_->setText(texts.text(QStringLiteral("welcome.telemetryOptIn")));
    // The box carries no text of its own, so a screen reader gets the wording of the separate
    // label.
    telemetry_->setAccessibleName(telemetryLabel_->text());
    legalNote_->setText(texts.text(QStringLiteral("welcome.legalNote")));
    privacy_->setText(texts.text(QStringLiteral("legal.privacy")));
    terms_->setText(texts.text(QStringLiteral("legal.terms")));
    start_->setText(texts.text(QStringLiteral("welcome.start")));
    privacy_->updateGeometry();
    terms_->updateGeometry();
    fitHeight();
}

// As tall as the content at the fixed width, for either language's line breaks.
void WelcomeView::fitHeight()
{
    // Drops the sizes the layout cached for the former texts, so the height comes from the present
    // ones. Wrapped text makes the height depend on the width, which is why it is asked for at
    // sheetWidth.
    layout()->invalidate();
    layout()->activate();
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(sheetWidth) : sizeHint().height();
    setFixedHeight(height);
}

bool WelcomeView::telemetryOptIn() const
{
    return telemetry_->isChecked();
}

Defaults& WelcomeView::defaults() const
{
    return stores_.defaults ? *stores_.defaults : Defaults::standard();
}

SecretStore& WelcomeView::secrets() const
{
    return stores_.secrets ? *stores_.secrets : SecretStore::standard();
}

// Stores the choice and the consent time before the callback, which may close the sheet and
// schedule its deletion. With no callback set, both are still stored and the sheet stays open.
void WelcomeView::start()
{
    setTelemetryOptIn(telemetry_->isChecked(), defaults(), secrets());
    recordPrivacyConsent(stores_.now ? stores_.now() : QDateTime::currentDateTimeUtc(), defaults());
    if (onStart_)
        onStart_();
}

// QDialog turns Escape into reject(), so an empty body keeps the sheet up. Code that does end it
// calls done() directly.
void WelcomeView::reject() {}

bool WelcomeView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == telemetryLabel_ && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        telemetry_->toggle();
        return true;
    }
    // A sheet stays over its window: at the first start the window manager places the main window only
    // after the sheet opened on it, which left the sheet where the window had been.
    if (watched == parentWidget() && (event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
        isVisible()) {
        // Centres frame on frame. A window frame of 1000 x 700 at (100, 100) has its centre at
        // (599, 449); a sheet frame of 460 x 500 then moves to (599 - 230, 449 - 250) = (369,
        // 199).
        const QRect window = parentWidget()->frameGeometry();
        move(window.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
    }
    return QDialog::eventFilter(watched, event);
}

// Refused until allowCloseForQuit() has been called. After that the sheet ends as rejected without
// running start(), so neither the consent nor the shown flag is stored.
void WelcomeView::closeEvent(QCloseEvent* event)
{
    if (!closableForQuit_) {
        event->ignore();
        return;
    }
    // Not through reject(), which does nothing here.
    done(QDialog::Rejected);
    event->accept();
}

void WelcomeView::keyPressEvent(QKeyEvent* event)
{
    // Plain Return presses the start button, and so does the number pad's Enter, which arrives
    // with KeypadModifier set. With Shift or Ctrl held the key goes on to QDialog.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            start_->click();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

WelcomeView* presentWelcomeIfFirstRun(LanguageStore& languages, QWidget* mainWindow, WelcomeView::Stores stores)
{
    // Refers to the defaults object itself, not to a member of stores, so it stays valid in the
    // closure after stores is moved from. The object has to outlive the sheet.
    Defaults& defaults = stores.defaults ? *stores.defaults : Defaults::standard();
    if (defaults.boolValue(WelcomeView::hasShownKey))
        return nullptr;
    auto* view = new WelcomeView({}, languages, mainWindow, std::move(stores));
    // Set after construction so the closure can reach the sheet it closes.
    view->setOnStart([view, &defaults] {
        defaults.set(WelcomeView::hasShownKey, true);
        view->done(QDialog::Accepted);
        // The closure runs inside the sheet's own click handler and is itself held by the sheet,
        // so deletion waits for the event loop. A pointer the caller kept dangles after that.
        view->deleteLater();
    });
    view->open();
    return view;
}

}  // namespace tarnwick
