#pragma once
#include <QHash>
#include <QList>
#include <QMargins>
#include <QScrollArea>

#include <functional>

namespace tarnwick {

// A vertical list in a scroll view whose item widgets exist only while they are in or near the visible
// part, so a list of thousands of lines costs as much as one screenful. Every item has a known height.
class LazyColumn : public QScrollArea {
    Q_OBJECT
public:
    struct Item {
        int height = 0;
        int gapBefore = 0;  // space above the item; ignored for the first
    };
    // Builds the widget of item `index`; the column owns it and sets its geometry.
    using Factory = std::function<QWidget*(int index)>;

    explicit LazyColumn(QWidget* parent = nullptr);

    // Replaces every item; the scroll position is kept as far as the new list allows. Widgets built for
    // the former items are deleted now, so this must not run inside a handler of one of them.
    void setItems(QList<Item> items, Factory factory, QMargins margins = {});

    int count() const { return int(items_.size()); }
    // Top of item `index` in the list's coordinates.
    int itemTop(int index) const { return tops_.value(index); }
    // The item's widget while it is built, else null.
    QWidget* builtWidget(int index) const { return built_.value(index); }
    int builtCount() const { return int(built_.size()); }
    // Scrolls so that the item is in view (and so built).
    void scrollToItem(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutVisible();

    QWidget* canvas_;
    QList<Item> items_;
    QList<int> tops_;
    Factory factory_;
    QMargins margins_;
    QHash<int, QWidget*> built_;
};

}  // namespace tarnwick
