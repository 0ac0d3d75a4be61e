/*
 * Puts a history view on screen for a test and lets the test reach its widgets by object name. The
 * view is built on the fixture's store and languages, and both reading a label and clicking a
 * button go through the same lookup.
 */
#pragma once
#include "HistoryUiFixture.h"

#include "history/ui/HistoryView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwick::test {

// The English table's text for `key`.
inline QString en(const QString& key)
{
    static const LanguageStore::Table table = *LanguageStore::Table::load(QStringLiteral(":/i18n/en.json"), "en");
    return table.text(key);
}

// Counts from a fixed UTC instant, so results depend on neither clock nor time zone: at(2) is 7200
// seconds after at(0), and negative hours go back.
inline QDateTime at(int hours)
{
    return QDateTime::fromMSecsSinceEpoch(1'750'000'000'000, Qt::UTC).addSecs(qint64(hours) * 3600);
}

// The window on a fixture, shown and ready for clicks.
struct Window {
    explicit Window(HistoryUiFixture& f) : view(*f.store, *f.languages)
    {
        view.resize(HistoryView::defaultWidth, HistoryView::defaultHeight);
        view.show();
        QApplication::setActiveWindow(&view);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    template <typename T = QWidget>
    T* find(const QString& identifier)
    {
        return view.findChild<T*>(identifier);
    }
    // The child of a card named `part`.
    template <typename T = QWidget>
    T* part(const QString& card, const QString& partName)
    {
        QWidget* c = find(card);
        return c ? c->findChild<T*>(partName) : nullptr;
    }
    QString text(const QString& identifier)
    {
        auto* l = find<QLabel>(identifier);
        return l ? l->text() : QStringLiteral("<missing %1>").arg(identifier);
    }
    // A missing button fails the assertion and leaves only this function; the calling test runs
    // on.
    void click(const QString& identifier)
    {
        auto* b = find<QAbstractButton>(identifier);
        ASSERT_NE(b, nullptr) << identifier.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    }
    HistoryView view;
};

}  // namespace tarnwick::test
