#include "core/ui/SegmentedControl.h"

#include "core/ui/Theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace tarnwick {

namespace {

class Segment : public QAbstractButton {
public:
    Segment(const QString& title, QWidget* parent) : QAbstractButton(parent)
    {
        setText(title);
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFont(Theme::font(Theme::TextStyle::callout, QFont::Medium));
    }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        return {fm.horizontalAdvance(text()) + 20, fm.height() + 8};
    }
    QSize minimumSizeHint() const override { return {QFontMetrics(font()).height() * 2, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool dark = Theme::colorScheme(palette()) == ColorScheme::dark;
        const QColor primary = Theme::primary(palette());
        if (isChecked()) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 5, 5);
            p.fillPath(shape, dark ? QColor(0x5A, 0x5A, 0x5E) : QColor(Qt::white));
            p.setPen(QPen(Theme::withOpacity(primary, 0.12), 1));
            p.drawPath(shape);
        } else if (isDown()) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 5, 5);
            p.fillPath(shape, Theme::withOpacity(primary, 0.06));
        }
        if (Theme::showsFocusRing(this)) {
            p.setPen(QPen(Theme::withOpacity(Theme::brandAccent(this), 0.6), 2));
            p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 5, 5);
        }
        p.setPen(primary);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, QFontMetrics(font()).elidedText(text(), Qt::ElideRight, width() - 8));
    }
};

}  // namespace

SegmentedControl::SegmentedControl(const QList<Option>& options, QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < options.size(); ++i) {
        auto* segment = new Segment(options[i].title, this);
        segment->setObjectName(options[i].identifier);
        segment->setChecked(i == 0);
        connect(segment, &QAbstractButton::clicked, this, [this, i] {
            const bool changed = i != current_;
            setCurrentIndex(i);
            if (changed)
                emit activated(i);
        });
        buttons_.append(segment);
        row->addWidget(segment);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SegmentedControl::setCurrentIndex(int index)
{
    if (index < 0 || index >= buttons_.size())
        return;
    current_ = index;
    for (int i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setChecked(i == index);
    update();
}

void SegmentedControl::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.fillPath(track, Theme::withOpacity(Theme::primary(palette()), 0.07));
}

}  // namespace tarnwick
