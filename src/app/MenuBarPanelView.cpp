/*
 * Draws the tray panel with the disk's free and used space, the running cycle and the command
 * rows, and supplies the disk figures and the tray's icon. The constructor creates the widgets
 * once; rebuild() then fills in texts, colours, values and visibility from the disk figures, the
 * last progress and the language table. The refresh timer, setProgress(), a palette change and a
 * language change in the shared store all lead to rebuild(), so the shown state is worked out in
 * one place. Commands leave through the optional callbacks in config_.
 */
#include "app/MenuBarPanelView.h"

#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "platform/data/Format.h"
#include "scan/DiskSpace.h"
#include "scan/SizeAccountant.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace tarnwick {

int usedPercent(const DiskFigures& figures)
{
    // The total is the divisor below, so the zero figures of an unreadable volume have to stop
    // here.
    if (figures.total <= 0)
        return 0;
    // Worked in double so the fraction survives until rounding: total 500 and available 337 give
    // 163 used, 32.6, returned as 33. The clamp catches a negative available: total 100 and
    // available -10 would give 110.
    const double share = static_cast<double>(usedBytes(figures)) / static_cast<double>(figures.total) * 100.0;
    return std::clamp(static_cast<int>(std::round(share)), 0, 100);  // std::round: halves away from zero
}

qint64 usedBytes(const DiskFigures& figures)
{
    // With 120 available of 100 the difference is -20; cutting it to 0 keeps the text and the bar
    // from going negative.
    return std::max<qint64>(0, figures.total - figures.available);
}

DiskFigures rootDiskFigures()
{
    const auto snapshot = DiskSpace::snapshot(QStringLiteral("/"));
    if (!snapshot)
        return {};
    // The important-usage figure becomes the available one. A failed read gives zeros, not an
    // error, so callers need no separate check.
    return {std::max<qint64>(0, snapshot->totalBytes), std::max<qint64>(0, snapshot->importantUsageBytes)};
}

const QIcon& menuBarIcon()
{
    // Made at the first call and kept for the rest of the run. The application's window icon must
    // be set before that: a later one is not picked up, and a first call without one leaves this
    // empty for good.
    static const QIcon icon = [] {
        const QIcon app = QApplication::windowIcon();
        return app.isNull() ? QIcon() : QIcon(app.pixmap(QSize(18, 18)));
    }();
    return icon;
}

namespace {

// Track and fill of the usage bar, both capsules.
class UsageBar : public QWidget {
public:
    explicit UsageBar(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("mb.usageBar"));
        setFixedHeight(6);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setPercent(int percent)
    {
        // Kept as a dynamic property, which can be read by name from outside this file-local
        // class. Setting one does not repaint, hence the update() below.
        setProperty("percent", percent);
        setAccessibleName(QString::number(percent) + u'%');
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const QRectF track = rect();
        const qreal radius = track.height() / 2;
        painter.setBrush(Theme::withOpacity(Theme::primary(palette()), 0.10));
        painter.drawRoundedRect(track, radius, radius);
        // In the panel the bar is 240 - 2 * 14 = 212 wide, so 33 percent fills about 70. Before
        // the first setPercent() the property is unset and reads as 0, which draws the track
        // alone.
        const qreal width = track.width() * property("percent").toInt() / 100.0;
        if (width > 0) {
            painter.setBrush(Theme::brandAccent(this));
            painter.drawRoundedRect(QRectF(0, 0, width, track.height()), radius, radius);
        }
    }
};

}  // namespace

PanelRowButton::PanelRowButton(const QString& symbol, QWidget* parent) : QAbstractButton(parent), symbol_(symbol)
{
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
}

QSize PanelRowButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Width is 8 + 8 of padding, the symbol's 16, a gap of 6 and the text; height is 6 + 6 of
    // padding and the taller of symbol and font. A text 100 wide in a font 15 high gives 138 x 28.
    // paintEvent() uses the same insets, so change both together.
    return {16 + 16 + 6 + metrics.horizontalAdvance(text()), 12 + std::max(16, metrics.height())};
}

void PanelRowButton::enterEvent(QEnterEvent* event)
{
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PanelRowButton::leaveEvent(QEvent* event)
{
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void PanelRowButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so a pressed row dims its fill, symbol and label alike.
    painter.setOpacity(isDown() ? 0.65 : 1.0);
    const QColor primary = Theme::primary(palette());
    if (hovering_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::withOpacity(primary, 0.10));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    const QRect content = rect().adjusted(8, 6, -8, -6);
    const int side = 16;
    const QPixmap symbol = Symbols::pixmap(symbol_, side, primary, devicePixelRatioF());
    // QRect::center() rounds down for an even height and the + 1 makes up for it: in a row 28 high
    // the content spans 6 to 21, its centre is 13, and the symbol starts at 13 - 8 + 1 = 6.
    painter.drawPixmap(QRect(content.left(), content.center().y() - side / 2 + 1, side, side), symbol);
    painter.setPen(primary);
    painter.setFont(font());
    const QRect textRect = content.adjusted(side + 6, 0, 0, 0);
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textRect.width()));
}

MenuBarPanelView::MenuBarPanelView(Configuration configuration, QWidget* parent)
    : QWidget(parent), config_(std::move(configuration)), refreshTimer_(new QTimer(this))
{
    setObjectName(QStringLiteral("mb.panel"));
    setFixedWidth(panelWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);

    column->addLayout(buildHeader());
    column->addLayout(buildFreeSpace());
    column->addLayout(buildUsage());
    buildStatusBox();
    column->addWidget(statusBox_);

    scanButton_ = new StyledButton(StyledButton::Kind::brand, {}, this);
    scanButton_->setObjectName(QStringLiteral("mb.scan"));
    scanButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(scanButton_);
    // The main window comes up before the scan starts and the panel hides last. Without a
    // startScan callback the other two steps still happen.
    connect(scanButton_, &QAbstractButton::clicked, this, [this] {
        bringUpMainWindow();
        if (config_.actions.startScan)
            config_.actions.startScan();
        dismiss();
    });

    addActionRows(column);

    // Only the shared store is watched. Changes in a store given by the configuration wait for the
    // next rebuild(), by default at most 30 seconds away.
    LanguageStore* shared = config_.language ? nullptr : &LanguageStore::shared();
    if (shared)
        connect(shared, &LanguageStore::tokenChanged, this, &MenuBarPanelView::rebuild);
    refreshTimer_->setInterval(config_.refreshInterval);
    connect(refreshTimer_, &QTimer::timeout, this, &MenuBarPanelView::rebuild);
    refreshTimer_->start();
    // Has to come last: rebuild() uses the widgets made by all the builders above.
    rebuild();
}

QHBoxLayout* MenuBarPanelView::buildHeader()
{
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    icon_ = new QLabel(this);
    icon_->setFixedSize(22, 22);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("mb.title"));
    title_->setFont(Theme::font(Theme::TextStyle::headline));
    header->addWidget(icon_);
    header->addWidget(title_, 1);
    return header;
}

QVBoxLayout* MenuBarPanelView::buildFreeSpace()
{
    auto* freeColumn = new QVBoxLayout;
    freeColumn->setSpacing(2);
    free_ = new QLabel(this);
    free_->setObjectName(QStringLiteral("mb.free"));
    QFont big = font();
    big.setPixelSize(26);
    big.setBold(true);
    free_->setFont(big);
    freeCaption_ = new QLabel(this);
    freeCaption_->setFont(Theme::font(Theme::TextStyle::caption));
    freeColumn->addWidget(free_);
    freeColumn->addWidget(freeCaption_);
    return freeColumn;
}

QVBoxLayout* MenuBarPanelView::buildUsage()
{
    auto* usage = new QVBoxLayout;
    usage->setSpacing(5);
    bar_ = new UsageBar(this);
    auto* usageLine = new QHBoxLayout;
    usedText_ = new QLabel(this);
    usedText_->setObjectName(QStringLiteral("mb.used"));
    percentText_ = new QLabel(this);
    percentText_->setObjectName(QStringLiteral("mb.percent"));
    QFont small = Theme::font(Theme::TextStyle::caption2);
    usedText_->setFont(small);
    percentText_->setFont(small);
    usageLine->addWidget(usedText_, 1);
    usageLine->addWidget(percentText_);
    usage->addWidget(bar_);
    usage->addLayout(usageLine);
    return usage;
}

void MenuBarPanelView::buildStatusBox()
{
    statusBox_ = new RoundedPanel(this);
    statusBox_->setObjectName(QStringLiteral("mb.status"));
    auto* status = new QVBoxLayout(statusBox_);
    status->setContentsMargins(8, 8, 8, 8);
    status->setSpacing(5);
    auto* statusLine = new QHBoxLayout;
    statusLine->setSpacing(6);
    spinner_ = new QProgressBar(statusBox_);
    spinner_->setObjectName(QStringLiteral("mb.status.spinner"));
    // A range of 0 to 0 puts a QProgressBar into its busy state, without a value; the counted
    // progress goes to statusBar_.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(16, 6);
    statusText_ = new QLabel(statusBox_);
    statusText_->setObjectName(QStringLiteral("mb.status.text"));
    statusText_->setFont(Theme::font(Theme::TextStyle::caption, QFont::Medium));
    statusLine->addWidget(spinner_, 0, Qt::AlignVCenter);
    statusLine->addWidget(statusText_, 1);
    statusBar_ = new QProgressBar(statusBox_);
    statusBar_->setObjectName(QStringLiteral("mb.status.bar"));
    statusBar_->setTextVisible(false);
    statusBar_->setFixedHeight(6);
    status->addLayout(statusLine);
    status->addWidget(statusBar_);
}

// The rows that open a window or run a command, then Quit, each under a divider.
void MenuBarPanelView::addActionRows(QVBoxLayout* column)
{
    column->addWidget(Kit::divider(0, this));
    struct Row {
        const char* name;
        const char* symbol;
        std::function<void()> run;
    };
    const Actions& a = config_.actions;
    // rebuild() labels the rows by index from rowKeys, with Quit fifth. A row added, moved or
    // removed here needs the same change there, or labels shift or the index runs past the keys.
    const QList<Row> rows = {
        {"mb.openMain", "macwindow", [this] { bringUpMainWindow(); }},
        {"mb.history", "chart.line.uptrend.xyaxis", a.openHistory},
        {"mb.settings", "gearshape", a.openSettings},
        {"mb.checkUpdates", "arrow.triangle.2.circlepath", a.checkForUpdates},
    };
    for (const Row& row : rows) {
        auto* button = new PanelRowButton(QString::fromLatin1(row.symbol), this);
        button->setObjectName(QString::fromLatin1(row.name));
        // The callback is captured by copy because the local list is gone when a click arrives. A
        // null one leaves a row that just closes the panel.
        connect(button, &QAbstractButton::clicked, this, [this, run = row.run] {
            if (run)
                run();
            dismiss();
        });
        column->addWidget(button);
        rows_.append(button);
    }
    column->addWidget(Kit::divider(0, this));
    auto* quit = new PanelRowButton(QStringLiteral("power"), this);
    quit->setObjectName(QStringLiteral("mb.quit"));
    connect(quit, &QAbstractButton::clicked, this, [this] {
        if (config_.actions.quit)
            config_.actions.quit();
        else
            QCoreApplication::quit();
    });
    column->addWidget(quit);
    rows_.append(quit);
}

void MenuBarPanelView::setProgress(const CycleProgress& progress)
{
    // Each report also reads the disk figures again through rebuild(), so the cost of frequent
    // reports includes that read.
    progress_ = progress;
    rebuild();
}

void MenuBarPanelView::changeEvent(QEvent* event)
{
    // rebuild() writes palette colours into the labels' style sheets as fixed values, which would
    // otherwise stay those of the old palette.
    if (event->type() == QEvent::PaletteChange)
        rebuild();
    QWidget::changeEvent(event);
}

void MenuBarPanelView::rebuild()
{
    const LanguageStore& language = config_.language ? *config_.language : LanguageStore::shared();
    const LanguageStore::Table& texts = language.bundle();
    auto text = [&texts](const char* key) { return texts.text(QString::fromLatin1(key)); };
    // Read once per rebuild, so free space, used space and percentage agree with each other and
    // with shownFigures().
    figures_ = config_.figures ? config_.figures() : rootDiskFigures();

    const QColor accent = Theme::brandAccent(this);
    const QColor secondary = Theme::secondary(palette());
    const QIcon appIcon = QApplication::windowIcon();
    icon_->setPixmap(appIcon.isNull() ? QPixmap() : appIcon.pixmap(QSize(22, 22), devicePixelRatioF()));
    icon_->setVisible(!appIcon.isNull());
    title_->setText(text("app.name"));

    free_->setText(SizeAccountant::format(std::max<qint64>(0, figures_.available)).text());
    free_->setStyleSheet(QStringLiteral("color: %1;").arg(accent.name(QColor::HexArgb)));
    freeCaption_->setText(text("mb.freeSpace"));
    freeCaption_->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));

    const int percent = usedPercent(figures_);
    // The header knows bar_ only as a QWidget; the cast holds because buildUsage() puts a UsageBar
    // there.
    static_cast<UsageBar*>(bar_)->setPercent(percent);
    usedText_->setText(formatLocalized(text("mb.usedSpace"), {SizeAccountant::format(usedBytes(figures_)).text()}));
    percentText_->setText(QString::number(percent) + u'%');
    for (QLabel* label : {usedText_, percentText_})
        label->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));

    using Phase = CycleProgress::Phase;
    const bool scanning = progress_.phase == Phase::scanning;
    const bool running = scanning || progress_.phase == Phase::cleaning;
    statusBox_->setLook(Theme::withOpacity(Theme::primary(palette()), 0.04), Qt::transparent, 8);
    statusBox_->setVisible(running);
    statusText_->setText(text(scanning ? "mb.status.scanning" : "mb.status.cleaning"));
    const int total = scanning ? progress_.scanTotalCount : progress_.cleanTotalFiles;
    const int done = scanning ? progress_.scanCompletedCount : progress_.cleanCompletedFiles;
    statusBar_->setVisible(running && total > 0);
    // A zero total must not reach setRange(), where 0 to 0 would mean a busy bar. The count is
    // held within the total: 15 of 12 shows as 12.
    if (total > 0) {
        statusBar_->setRange(0, total);
        statusBar_->setValue(std::clamp(done, 0, total));
    }

    // Hidden outside the home phase, so the panel offers no second scan while one is running.
    scanButton_->setVisible(progress_.phase == Phase::home);
    scanButton_->setText(text("menu.scan"));

    const QStringList rowKeys = {"mb.openMain", "history.title", "settings.title", "menu.checkUpdates", "menu.quit"};
    for (int i = 0; i < rows_.size(); ++i) {
        rows_[i]->setText(texts.text(rowKeys[i]));
        rows_[i]->update();
    }
    // Parts shown or hidden above change the height needed; the width stays at panelWidth.
    adjustSize();
}

void MenuBarPanelView::bringUpMainWindow()
{
    // A true result means an existing window came forward, and nothing more is done. False or a
    // missing callback leads to making the window first and then activating the application.
    const Actions& a = config_.actions;
    if (a.showMainWindow && a.showMainWindow())
        return;
    if (a.openMainWindow)
        a.openMainWindow();
    if (a.activate)
        a.activate();
}

void MenuBarPanelView::dismiss()
{
    // Hiding keeps the widget and its timer alive, so the same panel can be shown again.
    hide();
}

}  // namespace tarnwick
