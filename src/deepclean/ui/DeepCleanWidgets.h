#pragma once
#include "core/ui/Theme.h"

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QFrame;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tarnwick {

class FolderChooser;
class Launcher;
class MountInfo;
class StyledButton;

// What the tabs of the deep-clean window share besides the store: the home its paths are shown
// against, the mount table of the destination label, where files are revealed and opened, and what asks
// for the transfer's destination.
struct DeepCleanTabContext {
    QString home;
    std::shared_ptr<const MountInfo> mounts;
    Launcher* launcher = nullptr;
    FolderChooser* folderChooser = nullptr;  // null: nothing is asked
};

namespace DeepCleanWidgets {

enum class Tone { primary, secondary, tertiary };
QColor toneColor(const QWidget* widget, Tone tone);
QLabel* label(Theme::TextStyle style, Tone tone, QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);
// A label of digits that should not jitter as they count.
QLabel* figuresLabel(Theme::TextStyle style, Tone tone, QWidget* parent = nullptr);
// A wrapping line of text (plain, named `name`) set in by the given margins; tabs use it under their
// toolbars and headers for what a result left out.
QLabel* wrappedNote(Theme::TextStyle style, Tone tone, const QString& name, const QMargins& margins);
QPushButton* linkButton(const QString& name);
QCheckBox* checkBox(const QString& name);
// A spinning (indeterminate) indicator; small ones sit in a toolbar row.
QProgressBar* busyIndicator(bool small);

// The shared banner: symbol, wrapping message, close button "xmark", on a rounded box filled with the
// tint at 10 % and outlined at 20 %. Its close button is named "<name>.close".
QWidget* messageBanner(bool isError, const QColor& tint, const QString& message, std::function<void()> onClose,
                       const QString& name);

// A banner inset 20 from the sides, with an optional control beside it.
QWidget* bannerRow(QWidget* banner, QWidget* trailing = nullptr);

// Shows the row's single context-menu item, which reveals the file in the file manager.
void attachRevealMenu(QWidget* row, const QString& path, Launcher& launcher);

}  // namespace DeepCleanWidgets

// A rectangle that takes single clicks of the primary button as taps.
class TapArea : public QWidget {
    Q_OBJECT
public:
    explicit TapArea(QWidget* parent = nullptr);
    // The name block of a file row: the name above its folder line, each on one line cut in the middle;
    // the children are named "<prefix>.name" and "<prefix>.folder", the block "<prefix>.nameBlock".
    static TapArea* nameBlock(const QString& prefix, const QString& name, const QString& folder);

signals:
    void tapped();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool pressed_ = false;
};

// The centred progress indicator and hint shown while a first scan runs.
class ScanningPlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit ScanningPlaceholder(QWidget* parent = nullptr);
    QLabel* hint() const { return hint_; }

private:
    QLabel* hint_;
};

// The centred "checkmark.seal", title, optional explanation and optional button of an empty result.
class EmptyState : public QWidget {
    Q_OBJECT
public:
    explicit EmptyState(const QString& name, QWidget* parent = nullptr);
    // With another symbol over the texts: a warning in orange, say.
    EmptyState(const QString& name, const QString& symbol, bool warning, QWidget* parent = nullptr);
    QLabel* title() const { return title_; }
    QLabel* subtitle() const { return subtitle_; }
    StyledButton* button() const { return button_; }

private:
    QLabel* title_;
    QLabel* subtitle_;
    StyledButton* button_;
};

// A column of banners, rebuilt whenever the messages change.
class BannerStack : public QWidget {
    Q_OBJECT
public:
    explicit BannerStack(QWidget* parent = nullptr);
    void clear();
    void add(QWidget* banner);
    bool isEmpty() const;

private:
    QVBoxLayout* layout_;
};

}  // namespace tarnwick
