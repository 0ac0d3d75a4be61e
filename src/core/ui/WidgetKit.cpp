#include "core/ui/WidgetKit.h"

#include "core/ui/Symbols.h"

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>

namespace tarnwick::Kit {

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    p.setColor(QPalette::ButtonText, color);
    widget->setPalette(p);
}

void applyStyle(QWidget* widget, Theme::TextStyle style, const QColor& color, QFont::Weight weight)
{
    widget->setFont(Theme::font(style, weight));
    setTextColor(widget, color);
}

QLabel* label(const QString& text, Theme::TextStyle style, QFont::Weight weight, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(Theme::font(style, weight));
    return l;
}

QLabel* label(const QString& text, Theme::TextStyle style, const QColor& color, QFont::Weight weight, QWidget* parent)
{
    QLabel* l = label(text, style, weight, parent);
    setTextColor(l, color);
    return l;
}

QLabel* symbol(const QString& name, int side, const QColor& color, QWidget* parent)
{
    auto* l = new QLabel(parent);
    Symbols::setSymbol(l, name, side, color);
    return l;
}

QLabel* fixedSymbol(const QString& name, int side, const QColor& color, QWidget* parent)
{
    QLabel* l = symbol(name, side, color, parent);
    l->setFixedSize(side, side);
    return l;
}

void closesOnKeys(QWidget* window)
{
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, window);
        QObject::connect(shortcut, &QShortcut::activated, window, &QWidget::close);
    }
}

QFrame* divider(int leadingInset, QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,60); margin-left: %1px;").arg(leadingInset));
    line->setFixedHeight(1);
    return line;
}

QMessageBox* tellNotOpened(QWidget* near, const QString& message, const QString& detail, const QString& closeText)
{
    QWidget* window = near ? near->window() : nullptr;
    auto* box = new QMessageBox(window);
    box->setObjectName(QStringLiteral("launch.notOpened"));
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    box->setText(message);
    box->setInformativeText(detail);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setWindowTitle(message);
    QPushButton* close = box->addButton(closeText, QMessageBox::AcceptRole);
    close->setObjectName(QStringLiteral("common.close"));
    box->setEscapeButton(close);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}

QString unbrokenName(const QString& name)
{
    QString unbroken = name;
    // The non-breaking hyphen looks the same; line breaking never splits after it.
    unbroken.replace(u'-', QChar(0x2011));
    return unbroken;
}

}  // namespace tarnwick::Kit
