#pragma once
#include "core/LanguageStore.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSet>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QWidget>

namespace tarnwick::test {

// Texts shown in another language than the one chosen: a window walked widget by widget, each text it shows
// checked against the English table and for English sentences. What a text may hold besides (paths, names
// of programs, the fixture's own names) is given as `allowed`.
class OneLanguage {
public:
    OneLanguage(const LanguageStore::Table& english, const LanguageStore::Table& chosen, QStringList allowed = {})
        : allowed_(std::move(allowed))
    {
        // English texts the chosen table words otherwise: shown, they are English that slipped through.
        for (const QString& text : englishTexts(english, chosen))
            english_.insert(text);
    }

    // "<object name>: <text>" of every English text `root` shows (itself, its visible children, its menus).
    QStringList englishShown(const QWidget& root) const
    {
        QStringList found;
        const auto check = [&](const QObject* where, const QString& text) {
            if (isEnglish(text))
                found << where->objectName() + QStringLiteral(" (") + QString::fromLatin1(where->metaObject()->className()) +
                             QStringLiteral("): ") + text;
        };
        QList<const QWidget*> widgets{&root};
        for (const QWidget* child : root.findChildren<QWidget*>())
            if (child->isVisibleTo(&root))
                widgets << child;
        for (const QWidget* w : widgets) {
            if (w->isWindow())
                check(w, w->windowTitle());
            check(w, w->toolTip());
            if (const auto* label = qobject_cast<const QLabel*>(w))
                check(w, label->textFormat() == Qt::PlainText ? label->text()
                                                              : QTextDocumentFragment::fromHtml(label->text()).toPlainText());
            else if (const auto* button = qobject_cast<const QAbstractButton*>(w))
                check(w, button->text());
            else if (const auto* line = qobject_cast<const QLineEdit*>(w)) {
                check(w, line->placeholderText());
                check(w, line->text());
            } else if (const auto* box = qobject_cast<const QComboBox*>(w)) {
                for (int i = 0; i < box->count(); ++i)
                    check(w, box->itemText(i));
            } else if (const auto* tabs = qobject_cast<const QTabBar*>(w)) {
                for (int i = 0; i < tabs->count(); ++i)
                    check(w, tabs->tabText(i));
            } else if (const auto* group = qobject_cast<const QGroupBox*>(w)) {
                check(w, group->title());
            } else if (const auto* view = qobject_cast<const QAbstractItemView*>(w); view && view->model()) {
                for (int row = 0; row < std::min(view->model()->rowCount(), 50); ++row)
                    check(w, view->model()->index(row, 0).data(Qt::DisplayRole).toString());
            } else if (const QVariant text = w->property("text"); text.isValid()) {
                check(w, text.toString());  // the project's own text widgets
            }
            if (const auto* bar = qobject_cast<const QMenuBar*>(w))
                for (const QAction* action : bar->actions())
                    checkMenu(action, check);
        }
        return found;
    }

    bool isEnglish(const QString& shown) const
    {
        QString text = shown.trimmed();
        text.remove(u'&');  // mnemonics
        if (text.isEmpty())
            return false;
        if (english_.contains(text))
            return true;
        for (const QString& allowed : allowed_)
            text.replace(allowed, QStringLiteral(" "));
        // Paths and file names say nothing of the language.
        static const QRegularExpression paths(QStringLiteral(R"([~/\w.-]*/[\w./~ -]*|\S+\.\w{2,4}\b)"));
        text.replace(paths, QStringLiteral(" "));
        // Three Latin words in a row make an English sentence; a name or a unit alone does not.
        static const QRegularExpression sentence(QStringLiteral(R"(\b[A-Za-z][a-z']+(?:[ ,]+[A-Za-z][a-z']*){2,})"));
        return sentence.match(text).hasMatch();
    }

private:
    static QStringList englishTexts(const LanguageStore::Table& english, const LanguageStore::Table& chosen);

    template <typename Check>
    static void checkMenu(const QAction* action, const Check& check)
    {
        check(action, action->text());
        if (const QMenu* menu = action->menu())
            for (const QAction* inner : menu->actions())
                checkMenu(inner, check);
    }

    QStringList allowed_;
    QSet<QString> english_;
};

// The English texts, of the keys both tables hold, that the chosen table words otherwise.
inline QStringList OneLanguage::englishTexts(const LanguageStore::Table& english, const LanguageStore::Table& chosen)
{
    QStringList texts;
    for (const QString& key : english.keys()) {
        const QString text = english.text(key);
        static const QRegularExpression word(QStringLiteral("[A-Za-z]{3,}"));
        if (chosen.contains(key) && chosen.text(key) != text && word.match(text).hasMatch() &&
            !text.contains(u'%'))
            texts << text;
    }
    return texts;
}

}  // namespace tarnwick::test
