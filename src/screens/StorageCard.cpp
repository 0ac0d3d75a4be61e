#include "screens/StorageCard.h"

#include "core/ui/FittedLabel.h"
#include "core/ui/Theme.h"
#include "platform/data/Format.h"
#include "screens/CycleLabels.h"
#include "screens/StorageBar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tarnwick {

namespace {

class LegendDot : public QWidget {
public:
    LegendDot(StorageBreakdown::Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) { setFixedSize(7, 7); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(StorageBar::color(kind_, this));
        painter.drawEllipse(QRectF(rect()));
    }

private:
    StorageBreakdown::Kind kind_;
};

}  // namespace

StorageCard::StorageCard(QWidget* parent) : RoundedPanel(parent)
{
    setObjectName(QStringLiteral("home.storage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 11, 14, 11);
    column->setSpacing(9);

    auto* title = new QHBoxLayout;
    title->setSpacing(8);
    volume_ = CycleLabels::label(this, QStringLiteral("home.storage.volume"), Theme::TextStyle::headline);
    used_ = CycleLabels::label(this, QStringLiteral("home.storage.used"), Theme::TextStyle::caption);
    title->addWidget(volume_, 0, Qt::AlignBaseline);
    title->addStretch(1);
    title->addSpacing(8);
    title->addWidget(used_, 0, Qt::AlignBaseline);
    column->addLayout(title);

    bar_ = new StorageBar(this);
    column->addWidget(bar_);

    legend_ = new QWidget(this);
    legendRow_ = new QHBoxLayout(legend_);
    legendRow_->setContentsMargins(0, 0, 0, 0);
    legendRow_->setSpacing(12);
    column->addWidget(legend_);

    hint_ = CycleLabels::wrappingLabel(this, QStringLiteral("home.storage.purgeableHint"), Theme::TextStyle::caption2);
    column->addWidget(hint_);

    categories_ = new FittedLabel(QString(), Theme::font(Theme::TextStyle::caption2), 0.8, this);
    categories_->setObjectName(QStringLiteral("home.storage.categories"));
    column->addWidget(categories_);
    restyle();
}

StorageBreakdown StorageCard::breakdown(const Inputs& inputs)
{
    return StorageBreakdown(inputs.snapshot.availableBytes, inputs.snapshot.importantUsageBytes,
                            inputs.snapshot.totalBytes, inputs.cleanableBytes);
}

qint64 StorageCard::otherUsedBytes(const StorageBreakdown& breakdown, const SystemCategories& categories)
{
    // Measured sizes come from outside: add and subtract without overflow.
    qint64 sum = 0;
    for (qint64 part : {categories.applicationsBytes, categories.developerBytes, categories.macOSBytes})
        if (__builtin_add_overflow(sum, std::max<qint64>(part, 0), &sum))
            return 0;
    return std::max<qint64>(breakdown.usedBytes - sum, 0);
}

QString StorageCard::legendKey(StorageBreakdown::Kind kind)
{
    return QStringLiteral("home.storage.legend.") + StorageBreakdown::rawValue(kind);
}

void StorageCard::show(const Inputs& inputs, const LanguageStore::Table& texts)
{
    inputs_ = inputs;
    const StorageBreakdown parts = breakdown(inputs);
    // A disk's label is outside text: one line, no direction overrides.
    volume_->setText(CycleLabels::visibleText(inputs.volumeName));
    used_->setText(formatLocalized(texts.text(QStringLiteral("home.storage.used")),
                                   {CycleLabels::sizeText(parts.usedBytes), CycleLabels::sizeText(parts.totalBytes)}));
    bar_->setBreakdown(parts);

    while (QLayoutItem* item = legendRow_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const StorageBreakdown::Segment& segment : parts.segments()) {
        auto* entry = new QWidget(legend_);
        entry->setObjectName(legendKey(segment.kind));
        auto* row = new QHBoxLayout(entry);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        row->addWidget(new LegendDot(segment.kind, entry), 0, Qt::AlignVCenter);
        QLabel* name =
            CycleLabels::label(entry, legendKey(segment.kind) + QStringLiteral(".label"), Theme::TextStyle::caption2);
        name->setText(texts.text(legendKey(segment.kind)));
        QLabel* size =
            CycleLabels::label(entry, legendKey(segment.kind) + QStringLiteral(".size"), Theme::TextStyle::caption2);
        size->setText(CycleLabels::sizeText(segment.bytes));
        row->addWidget(name);
        row->addWidget(size);
        legendRow_->addWidget(entry);
    }
    legendRow_->addStretch(1);

    hint_->setVisible(parts.purgeableBytes >= 1);
    hint_->setText(formatLocalized(texts.text(QStringLiteral("home.storage.purgeableHint")),
                                   {CycleLabels::sizeText(parts.purgeableBytes)}));

    bool showCategories = false;
    if (inputs.categories) {
        const SystemCategories& c = *inputs.categories;
        showCategories = c.applicationsBytes != 0 || c.developerBytes != 0 || c.macOSBytes != 0;
        const QString apps = CycleLabels::sizeText(c.applicationsBytes);
        const QString developer = CycleLabels::sizeText(c.developerBytes);
        const QString other = CycleLabels::sizeText(otherUsedBytes(parts, c));
        // The operating system's share belongs to this bar only when the home lies on its volume.
        categories_->setText(c.systemOnHomeVolume
                                 ? formatLocalized(texts.text(QStringLiteral("home.storage.categories")),
                                                   {apps, developer, CycleLabels::sizeText(c.macOSBytes), other})
                                 : formatLocalized(texts.text(QStringLiteral("home.storage.categoriesWithoutSystem")),
                                                   {apps, developer, other}));
    }
    categories_->setVisible(showCategories);
    restyle();
}

void StorageCard::restyle()
{
    const QColor primary = Theme::primary(palette());
    setLook(Theme::withOpacity(primary, 0.025), Qt::transparent, 12);
    CycleLabels::setTextColor(used_, Theme::secondary(palette()));
    CycleLabels::setTextColor(hint_, Theme::withOpacity(primary, 0.45));
    CycleLabels::setTextColor(categories_, Theme::withOpacity(primary, 0.45));
    for (QLabel* label : legend_->findChildren<QLabel*>())
        CycleLabels::setTextColor(label, Theme::secondary(palette()));
}

void StorageCard::changeEvent(QEvent* event)
{
    RoundedPanel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        restyle();
}

}  // namespace tarnwick
