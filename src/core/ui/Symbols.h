#pragma once
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QLabel;

namespace tarnwick {

// The interface's symbols by their names ("trash", "info.circle", ...): each name stands for a
// freedesktop icon of the icon theme, with a standard icon of the widget style when the theme lacks it.
namespace Symbols {

// The freedesktop icon name behind a symbol; empty for a name the table does not know.
QString themeIconName(const QString& symbol);
// The icon drawn as a badge over the symbol's icon in its pixmap; empty when it has none.
QString badgeIconName(const QString& symbol);
// The icon of a symbol; a null icon only when neither the theme nor the style has one.
QIcon icon(const QString& symbol);
// The symbol as a one-colour square pixmap of `side` logical pixels.
QPixmap pixmap(const QString& symbol, int side, const QColor& color, qreal devicePixelRatio = 1);

// Shows the symbol in the label and records its name in the label's "symbol" property.
void setSymbol(QLabel* label, const QString& symbol, int side, const QColor& color);

}  // namespace Symbols
}  // namespace tarnwick
