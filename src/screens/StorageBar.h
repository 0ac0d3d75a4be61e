#pragma once
#include "scan/StorageBreakdown.h"

#include <QColor>
#include <QList>
#include <QWidget>

namespace tarnwick {

// The home volume's bar: one part per segment of the breakdown, in segment order, 1.5 apart.
class StorageBar : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal gap = 1.5;
    static constexpr int barHeight = 14;

    explicit StorageBar(QWidget* parent = nullptr);

    // Width of each segment's part on a bar `width` wide: its share of the total less the gap, never
    // negative; all 0 when the total is below one byte.
    static QList<qreal> segmentWidths(const StorageBreakdown& breakdown, qreal width);
    // The colour of a kind's bar part and legend dot on `widget`'s palette.
    static QColor color(StorageBreakdown::Kind kind, const QWidget* widget);

    void setBreakdown(const StorageBreakdown& breakdown);
    const StorageBreakdown& breakdown() const { return breakdown_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StorageBreakdown breakdown_;
};

}  // namespace tarnwick
