#include "screens/ScanView.h"

#include "cleanup/CleanupStore.h"
#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/FittedLabel.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "platform/data/Format.h"
#include "screens/CycleLabels.h"
#include "screens/OperationGridView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace tarnwick {

ScanView::ScanView(CleanupStore& store, Dependencies dependencies, QWidget* parent)
    : QWidget(parent), store_(store), deps_(std::move(dependencies)), ticker_(new QTimer(this))
{
    setObjectName(QStringLiteral("cleanup.phase.scanning"));
    startedAt_ = currentTime();
    now_ = startedAt_;

    auto* column = new QVBoxLayout(this);
    column->setSpacing(20);
    column->addStretch(1);
    OperationGridView::Options gridOptions;
    gridOptions.languages = &languages();
    gridOptions.reduceMotion = deps_.reduceMotion;
    gridOptions.now = deps_.now;
    grid_ = new OperationGridView(gridOptions, this);
    grid_->setObjectName(QStringLiteral("scan.grid"));
    grid_->setMaximumWidth(320);
    column->addWidget(grid_);
    column->setAlignment(grid_, Qt::AlignHCenter);

    scanning_ = CycleLabels::label(this, QStringLiteral("scan.scanning"), Theme::TextStyle::headline);
    column->addWidget(scanning_, 0, Qt::AlignHCenter);

    itemLine_ = new FittedLabel(QString(), Theme::font(Theme::TextStyle::caption), 1.0, this);
    itemLine_->setObjectName(QStringLiteral("scan.itemLine"));
    itemLine_->setElideMode(Qt::ElideMiddle);
    itemLine_->setHorizontalAlignment(Qt::AlignHCenter);
    itemLine_->setMaximumWidth(itemLineWidth);
    column->addWidget(itemLine_, 0, Qt::AlignHCenter);

    auto* status = new QHBoxLayout;
    status->setSpacing(4);
    status->addStretch(1);
    clock_ = new QLabel(this);
    elapsed_ = CycleLabels::label(this, QStringLiteral("scan.elapsed"), Theme::TextStyle::caption);
    status->addWidget(clock_);
    status->addWidget(elapsed_);
    status->addStretch(1);
    column->addLayout(status);

    cancel_ = new StyledButton(StyledButton::Kind::secondary, QString(), this);
    cancel_->setObjectName(QStringLiteral("scan.cancel"));
    connect(cancel_, &QAbstractButton::clicked, this, [this] { store_.cancelScan(); });
    column->addWidget(cancel_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // Window-wide: a scan started by the menu or a click leaves the focus outside this screen.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, cancel_, &QAbstractButton::click);

    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, &ScanView::tick);
    ticker_->start();

    connect(&store_, &CleanupStore::stateChanged, this, &ScanView::render);
    connect(&languages(), &LanguageStore::tokenChanged, this, &ScanView::render);
    render();
}

LanguageStore& ScanView::languages() const
{
    return deps_.languages ? *deps_.languages : LanguageStore::shared();
}

QDateTime ScanView::currentTime() const
{
    return deps_.now ? deps_.now() : QDateTime::currentDateTimeUtc();
}

qint64 ScanView::elapsedSeconds(const QDateTime& startedAt, const QDateTime& now)
{
    const qint64 ms = startedAt.msecsTo(now);
    return ms < 1000 ? 0 : ms / 1000;
}

double ScanView::progressFraction(int completed, int total)
{
    return total > 0 ? double(completed) / double(total) : 0.0;
}

QString ScanView::itemLine(const QString& title, int completed, int total)
{
    return CycleLabels::visibleText(title) + QStringLiteral("  \u00B7  ") + QString::number(completed) + u'/' +
           QString::number(total);
}

void ScanView::tick()
{
    now_ = currentTime();
    render();
}

void ScanView::render()
{
    const LanguageStore::Table& texts = languages().bundle();
    const QColor secondary = Theme::secondary(palette());
    const CleanupState& state = store_.state();
    grid_->setFraction(progressFraction(state.scanCompletedCount, state.scanTotalCount));
    grid_->setColor(Theme::brandAccent(this));
    const QString scanning = texts.text(QStringLiteral("scan.scanning"));
    grid_->setPlacedLabel(scanning);
    scanning_->setText(scanning);
    itemLine_->setText(itemLine(state.scanningItemTitle, state.scanCompletedCount, state.scanTotalCount));
    CycleLabels::setTextColor(itemLine_, secondary);
    Symbols::setSymbol(clock_, QStringLiteral("clock"), 11, secondary);
    elapsed_->setText(
        formatLocalized(texts.text(QStringLiteral("scan.elapsed")), {qlonglong(elapsedSeconds(startedAt_, now_))}));
    CycleLabels::setTextColor(elapsed_, secondary);
    cancel_->setText(texts.text(QStringLiteral("scan.cancel")));
}

}  // namespace tarnwick
