#include "screens/CleaningView.h"

#include "cleanup/CleanupStore.h"
#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/Theme.h"
#include "platform/data/Format.h"
#include "screens/CycleLabels.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace tarnwick {

CleaningView::CleaningView(CleanupStore& store, Dependencies dependencies, QWidget* parent)
    : QWidget(parent), store_(store), deps_(dependencies)
{
    setObjectName(QStringLiteral("cleanup.phase.cleaning"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    column->addStretch(1);

    busy_ = new QProgressBar(this);
    busy_->setObjectName(QStringLiteral("clean.busy"));
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setFixedWidth(barWidth / 2);
    column->addWidget(busy_, 0, Qt::AlignHCenter);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("clean.bar"));
    bar_->setFixedWidth(barWidth);
    bar_->setTextVisible(false);
    column->addWidget(bar_, 0, Qt::AlignHCenter);

    cleaning_ = CycleLabels::label(this, QStringLiteral("clean.cleaning"), Theme::TextStyle::headline);
    column->addWidget(cleaning_, 0, Qt::AlignHCenter);
    progress_ = CycleLabels::label(this, QStringLiteral("clean.progress"), Theme::TextStyle::subheadline);
    column->addWidget(progress_, 0, Qt::AlignHCenter);
    summary_ = CycleLabels::label(this, QStringLiteral("clean.selectionSummary"), Theme::TextStyle::subheadline);
    column->addWidget(summary_, 0, Qt::AlignHCenter);
    const auto note = [this, column](const QString& name) {
        QLabel* made = CycleLabels::wrappingLabel(this, name, Theme::TextStyle::caption);
        made->setAlignment(Qt::AlignCenter);
        CycleLabels::addCentred(column, made, 420);
        return made;
    };
    patience_ = note(QStringLiteral("clean.patience"));
    adminNote_ = note(QStringLiteral("clean.adminNote"));
    column->addSpacing(4);
    cancel_ = new StyledButton(StyledButton::Kind::secondary, QString(), this);
    cancel_->setObjectName(QStringLiteral("clean.cancel"));
    connect(cancel_, &QAbstractButton::clicked, this, [this] { store_.cancelClean(); });
    column->addWidget(cancel_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    connect(&store_, &CleanupStore::stateChanged, this, &CleaningView::render);
    connect(&languages(), &LanguageStore::tokenChanged, this, &CleaningView::render);
    render();
}

LanguageStore& CleaningView::languages() const
{
    return deps_.languages ? *deps_.languages : LanguageStore::shared();
}

void CleaningView::render()
{
    LanguageStore& lang = languages();
    const QColor secondary = Theme::secondary(palette());
    const CleanupState& state = store_.state();
    const CleanupQueries queries = store_.queries();
    const int total = state.cleanTotalFiles;
    const int completed = state.cleanCompletedFiles;
    busy_->setVisible(total < 1);
    bar_->setVisible(total >= 1);
    bar_->setRange(0, std::max(total, 1));
    bar_->setValue(std::clamp(completed, 0, std::max(total, 1)));

    cleaning_->setText(lang.localized(QStringLiteral("clean.cleaning")));
    progress_->setVisible(total >= 1);
    progress_->setText(formatLocalized(lang.localizedPlural(QStringLiteral("clean.progress"), total),
                                       {qlonglong(completed), qlonglong(total)}));
    const qlonglong selected = queries.selectedFileCount();
    summary_->setText(formatLocalized(lang.localizedPlural(QStringLiteral("clean.selectionSummary"), selected),
                                      {selected, CycleLabels::sizeText(queries.selectedBytes())}));
    patience_->setText(lang.localized(QStringLiteral("clean.patience")));
    adminNote_->setVisible(state.cleaningIncludesSystem || state.awaitingHelperAuthorization);
    adminNote_->setText(lang.bundle().text(state.awaitingHelperAuthorization
                                               ? QStringLiteral("clean.awaitingAuthorization")
                                               : QStringLiteral("clean.adminNote")));
    for (QLabel* label : {progress_, summary_, patience_, adminNote_})
        CycleLabels::setTextColor(label, secondary);
    // Cancel also ends a password prompt the clean waits for.
    cancel_->setVisible(completed < total || state.awaitingHelperAuthorization);
    cancel_->setText(lang.bundle().text(QStringLiteral("scan.cancel")));
}

}  // namespace tarnwick
