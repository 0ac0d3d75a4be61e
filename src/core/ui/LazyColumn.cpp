#include "core/ui/LazyColumn.h"

#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>

namespace tarnwick {
namespace {

// Rows kept built above and below the visible part, so a short scroll shows no gap.
constexpr int overscanPixels = 200;

}  // namespace

LazyColumn::LazyColumn(QWidget* parent) : QScrollArea(parent), canvas_(new QWidget)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(false);
    canvas_->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setWidget(canvas_);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { layoutVisible(); });
}

void LazyColumn::setItems(QList<Item> items, Factory factory, QMargins margins)
{
    for (QWidget* widget : std::as_const(built_))
        delete widget;
    built_.clear();
    items_ = std::move(items);
    factory_ = std::move(factory);
    margins_ = margins;
    tops_.clear();
    tops_.reserve(items_.size());
    int y = margins_.top();
    for (qsizetype i = 0; i < items_.size(); ++i) {
        if (i > 0)
            y += items_[i].gapBefore;
        tops_.append(y);
        y += items_[i].height;
    }
    canvas_->resize(viewport()->width(), y + margins_.bottom());
    layoutVisible();
}

void LazyColumn::scrollToItem(int index)
{
    if (index < 0 || index >= count())
        return;
    ensureVisible(0, tops_[index] + items_[index].height / 2, 0, items_[index].height / 2 + 1);
    layoutVisible();
}

void LazyColumn::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    canvas_->resize(viewport()->width(), canvas_->height());
    for (auto it = built_.cbegin(); it != built_.cend(); ++it)
        it.value()->setGeometry(margins_.left(), tops_[it.key()],
                                std::max(0, viewport()->width() - margins_.left() - margins_.right()),
                                items_[it.key()].height);
    layoutVisible();
}

void LazyColumn::layoutVisible()
{
    const int top = verticalScrollBar()->value() - overscanPixels;
    const int bottom = verticalScrollBar()->value() + viewport()->height() + overscanPixels;
    // First item whose bottom reaches the visible part; tops only grow.
    const auto first = std::upper_bound(tops_.cbegin(), tops_.cend(), top) - tops_.cbegin();
    int from = int(std::max<qsizetype>(0, first - 1));
    int to = from;
    while (to < count() && tops_[to] < bottom)
        ++to;

    for (auto it = built_.begin(); it != built_.end();) {
        if (it.key() < from || it.key() >= to) {
            delete it.value();
            it = built_.erase(it);
        } else {
            ++it;
        }
    }
    const int width = std::max(0, viewport()->width() - margins_.left() - margins_.right());
    for (int i = from; i < to; ++i) {
        if (built_.contains(i) || !factory_)
            continue;
        QWidget* widget = factory_(i);
        if (!widget)
            continue;
        widget->setParent(canvas_);
        widget->setGeometry(margins_.left(), tops_[i], width, items_[i].height);
        widget->show();
        built_.insert(i, widget);
    }
}

}  // namespace tarnwick
