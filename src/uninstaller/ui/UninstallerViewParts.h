#pragma once
#include "core/ui/Theme.h"
#include "uninstaller/AppFootprint.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>

class QLabel;
class QLayout;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace tarnwick {

class ElidedLabel;
class WrappingLabel;

// The pieces the uninstaller window is built of, shared by the files it is written in.
namespace uninstallerui {

using TS = Theme::TextStyle;

inline const QString emDash = QStringLiteral("\u2014");

constexpr int appRowHeight = 46;
constexpr int lineHeight = 34;
constexpr int sectionHeaderHeight = 22;
constexpr int loadingRowHeight = 16;
constexpr int statusTextWidth = 460;

QColor secondaryColour(const QWidget* widget);
void setTextColour(QWidget* widget, const QColor& colour);
QLabel* secondaryLabel(const QString& text, TS style, QWidget* parent);
// A version comes raw from the bundle's property list: kept to one short line so the path keeps its room.
QLabel* versionLabel(const QString& version, TS style, QWidget* parent);
// Centred in a column with `maxWidth`, the label takes the line it needs up to the cap and wraps there.
WrappingLabel* wrappingLabel(const QString& text, TS style, const QColor& colour, QWidget* parent, int maxWidth = 0);
ElidedLabel* elided(const QString& text, TS style, QWidget* parent, QFont::Weight weight = QFont::Normal);
QProgressBar* spinner(QWidget* parent, int width, int height);
QToolButton* symbolButton(const QString& symbol, int side, const QColor& colour, QWidget* parent);
void identify(QWidget* widget, const QString& identifier);

// A clickable rounded area holding other widgets; they let the clicks through to it.
class PanelButton : public QAbstractButton {
public:
    PanelButton(const QColor& fill, qreal radius, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor fill_;
    qreal radius_;
};

void passClicks(QWidget* container);
QWidget* capsule(const QString& text, int padH, int padV, QWidget* parent);
void clearLayout(QLayout* layout);
// A column centred in the phase area, 10 apart and inset 24.
QVBoxLayout* statusLayout(QWidget* page);
bool anyLowerBound(const QList<FootprintEntry>& entries);
QString lastComponent(const QString& path);

}  // namespace uninstallerui
}  // namespace tarnwick
