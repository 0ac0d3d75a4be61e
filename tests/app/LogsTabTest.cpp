#include "SettingsFixture.h"
#include "app/LogsTab.h"
#include "app/SettingsView.h"
#include "core/OperationLog.h"
#include "core/ui/Theme.h"
#include "support/GuiFixture.h"
#include "support/LoopDisk.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include <unistd.h>

namespace tarnwick {
namespace {

using test::child;
using test::waitUntil;

struct LogsWorld : test::SettingsWorld {
    LogsWorld()
    {
        view = std::make_unique<SettingsView>(services());
        view->show();
        view->tabs()->setCurrentIndex(3);
    }
    LogsTab* tab() const { return view->findChild<LogsTab*>(); }
    QString logFile() const { return home.root() + "/log/operation-log.jsonl"; }
    bool listShown() const { return !tab()->list()->isHidden() && tab()->list()->isVisibleTo(view.get()); }
    std::unique_ptr<SettingsView> view;
};

TEST(LogsTab, EmptyLogShowsOnlyItsLineAndAnEntryAppearsOnTop)
{
    LogsWorld w;
    EXPECT_TRUE(child<QLabel>(*w.view, "settings.logs.empty")->isVisibleTo(w.view.get()));
    for (const char* name : {"settings.logs.copy", "settings.logs.exportFile", "settings.logs.clear"})
        EXPECT_FALSE(child<QPushButton>(*w.view, name)->isVisibleTo(w.view.get())) << name;
    EXPECT_FALSE(w.listShown());

    w.log->append("scan", "first");
    w.log->append("clean", "second");
    EXPECT_TRUE(w.listShown());
    EXPECT_FALSE(child<QLabel>(*w.view, "settings.logs.empty")->isVisibleTo(w.view.get()));
    const QAbstractItemModel* model = w.tab()->list()->model();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->index(0, 0).data().toString(), "second");
    EXPECT_EQ(model->index(0, 0).data(OperationLogModel::timeRole).toString(),
              w.log->entries().first().time.toLocalTime().toString("yyyy-MM-dd HH:mm:ss"));
    EXPECT_GE(w.tab()->list()->height(), LogsTab::minListHeight);
}

TEST(LogsTab, TwoThousandHostileEntriesStayPlainAndTheListStaysBounded)
{
    LogsWorld w;
    for (int i = 0; i < 2000; ++i)
        w.log->append("scan", QStringLiteral("<b>bold</b> <img src=x> \x01\t\n%1 \u202e").arg(i));
    QListView* list = w.tab()->list();
    ASSERT_EQ(list->model()->rowCount(), 2000);
    EXPECT_EQ(list->model()->index(0, 0).data().toString(), w.log->entries().first().message);
    EXPECT_LE(list->height(), LogsTab::maxListHeight);
    EXPECT_EQ(list->layoutMode(), QListView::Batched) << "rows are measured a batch at a time";
    w.log->append("clean", "newest");
    EXPECT_EQ(list->model()->index(0, 0).data().toString(), "newest");
    // Selected messages copy as they are: no time, no category.
    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::Select);
    list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::Select);
    auto* copySelection = list->findChild<QShortcut*>();
    ASSERT_NE(copySelection, nullptr);
    EXPECT_EQ(copySelection->key(), QKeySequence(QKeySequence::Copy));
    emit copySelection->activated();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "newest\n" + w.log->entries().at(1).message);
    // Laid out a batch at a time: the newest row comes to the top once the first batch is in.
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->indexAt(QPoint(10, 10)).row() == 0; }, 3000));
}

// A message longer than its row is shown whole, wrapped onto the lines it needs, not cut at the edge; a short one
// keeps one line.
TEST(LogsTab, ALongLineIsShownWholeOnTheLinesItNeeds)
{
    LogsWorld w;
    const QString longOne = QStringLiteral("clean.failed path=~/.cache/some/rather/long/folder/name/for/a/file.bin "
                                           "reason=the file changed after the scan and was left alone, "
                                           "failures=3 of 1200 items");
    w.log->append("clean", longOne);
    w.log->append("scan", "short");
    QListView* list = w.tab()->list();
    QCoreApplication::processEvents();
    const int oneLine = QFontMetrics(Theme::font(Theme::TextStyle::caption)).height();
    const QRect shortRow = list->visualRect(list->model()->index(0, 0));
    const QRect longRow = list->visualRect(list->model()->index(1, 0));
    EXPECT_LT(shortRow.height(), 2 * oneLine);
    ASSERT_GE(longRow.height(), 2 * oneLine) << "the long message is on one line, cut";
    // Its last lines are drawn: ink below the first line in the message's column.
    const QImage picture = list->viewport()->grab().toImage();
    const QColor base = picture.pixelColor(longRow.right() - 2, longRow.bottom() - 1);
    int inked = 0;
    for (int y = longRow.top() + oneLine + 4; y < longRow.bottom(); ++y)
        for (int x = longRow.left() + longRow.width() / 2; x < longRow.right(); ++x)
            inked += picture.pixelColor(x, y) != base;
    EXPECT_GT(inked, 20);
}

TEST(LogsTab, ARowsTooltipReadsAsTheMessageItself)
{
    // A tooltip is drawn as markup whenever its text looks like markup, so it must come escaped.
    const QString messages[] = {QStringLiteral("plain name.txt"), QStringLiteral("<b>bold</b> <img src=x>"),
                                QStringLiteral("a &amp; b <br> c"), QStringLiteral("<a href=\"file:///\">link</a>"),
                                QStringLiteral("line one\nline two")};
    LogsWorld w;
    for (const QString& message : messages) {
        SCOPED_TRACE(message.toStdString());
        w.log->append("scan", message);
        const QString tip = w.tab()->list()->model()->index(0, 0).data(Qt::ToolTipRole).toString();
        QTextDocument shown;
        if (Qt::mightBeRichText(tip))
            shown.setHtml(tip);
        else
            shown.setPlainText(tip);
        EXPECT_EQ(shown.toPlainText().toStdString(), message.toStdString());
    }
}

TEST(LogsTab, CopyPutsTheExportTextOnTheClipboardAndTwoPressesRevertAfterTheFirst)
{
    LogsWorld w;
    w.log->append("scan", "one");
    w.log->append("clean", "two <i>x</i>");
    // The test ends each wait itself, so no clock decides what it sees.
    std::vector<std::pair<int, std::function<void()>>> waits;
    w.tab()->setWait([&](int ms, std::function<void()> done) { waits.emplace_back(ms, std::move(done)); });
    auto* copy = child<QPushButton>(*w.view, "settings.logs.copy");
    EXPECT_EQ(copy->text(), "Copy");
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), w.log->exportText());
    EXPECT_EQ(copy->text(), "Copied");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].first, LogsTab::copiedMs);
    // A second press while the first's wait runs starts no wait of its own: the label goes back when the first
    // ends.
    copy->click();
    EXPECT_EQ(copy->text(), "Copied");
    ASSERT_EQ(waits.size(), 1u);
    waits[0].second();
    EXPECT_EQ(copy->text(), "Copy");
    // Once it has gone back, a press shows the label and waits again.
    copy->click();
    EXPECT_EQ(copy->text(), "Copied");
    ASSERT_EQ(waits.size(), 2u);
    waits[1].second();
    EXPECT_EQ(copy->text(), "Copy");
}

// Without a test's wait the label goes back by itself.
TEST(LogsTab, TheCopiedLabelGoesBackOnItsOwn)
{
    LogsWorld w;
    w.log->append("scan", "one");
    auto* copy = child<QPushButton>(*w.view, "settings.logs.copy");
    copy->click();
    EXPECT_EQ(copy->text(), "Copied");
    EXPECT_TRUE(waitUntil([&] { return copy->text() == "Copy"; }, 60000));
}

TEST(LogsTab, ExportWritesTheClipboardTextOrSaysWhyNot)
{
    std::unique_ptr<test::LoopDisk> disk;
    QString whyNot;
    if (geteuid() == 0)
        disk = test::LoopDisk::create({.sizeBytes = 4 * 1024 * 1024}, &whyNot);
    const struct {
        const char* name;
        bool cancel;
        QString target;  // relative to the home root, or "disk:" for the full loop disk
        bool written;
    } cases[] = {{"cancelled", true, "/out.txt", false},
                 {"good", false, "/out.txt", true},
                 {"below a regular file", false, "/plain/out.txt", false},
                 {"markup in the name", false, "/plain/<b>out</b><img src=x>.txt", false},
                 {"full disk", false, "disk:", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogsWorld w;
        for (int i = 0; i < 50; ++i)
            w.log->append("scan", QString::fromUtf8("行 %1 ü").arg(i));
        QString target = w.home.root() + c.target;
        if (c.target == "disk:") {
            if (!disk) {
                std::cout << "[ SKIPPED ] full disk case: " << (geteuid() == 0 ? whyNot.toStdString() : "needs root")
                          << "\n";
                continue;
            }
            // Fill the disk so the write cannot find room.
            QFile filler(disk->mountPoint() + "/filler");
            ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
            for (const int size : {65536, 4096, 512, 1}) {
                const QByteArray block(size, 'x');
                while (filler.write(block) == block.size() && filler.flush()) {
                }
            }
            filler.close();
            target = disk->mountPoint() + "/out.txt";
        }
        QFile plain(w.home.root() + "/plain");
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        plain.close();
        w.chooser.answer = c.cancel ? QString() : target;
        child<QPushButton>(*w.view, "settings.logs.exportFile")->click();
        EXPECT_EQ(w.chooser.asked, QStringList{w.home.home() + "/Tarnwick-operation-log.txt|Text files (*.txt)"})
            << "the dialog opens in the home";
        QFile out(target);
        EXPECT_EQ(out.exists(), c.written);
        QMessageBox* alert = w.tab()->alert();
        if (c.written) {
            ASSERT_TRUE(out.open(QIODevice::ReadOnly));
            child<QPushButton>(*w.view, "settings.logs.copy")->click();
            EXPECT_EQ(out.readAll(), QGuiApplication::clipboard()->text().toUtf8());
            EXPECT_EQ(alert, nullptr);
        } else if (c.cancel) {
            EXPECT_EQ(alert, nullptr);
        } else {
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->objectName(), "settings.logs.exportFailed");
            EXPECT_FALSE(alert->informativeText().isEmpty());
            // The reason carries the chosen path: it must read as typed, never as markup.
            auto* reason = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
            ASSERT_NE(reason, nullptr);
            EXPECT_EQ(reason->textFormat(), Qt::PlainText);
            const QString folder = QFileInfo(target).absolutePath();
            const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
            EXPECT_FALSE(left.contains("out.txt"));
            for (const QString& name : left)
                EXPECT_TRUE(name == "filler" || name == "plain" || name == "history.json") << name.toStdString();
            alert->close();
        }
    }
}

TEST(LogsTab, ClearThroughTheAlertAndAFailureSaysSo)
{
    const struct {
        const char* name;
        const char* button;
        bool blockFile;
        bool emptied;
        bool failed;
    } cases[] = {{"cancel", "common.cancel", false, false, false},
                 {"confirm", "settings.logs.clear.confirm", false, true, false},
                 {"file swapped for a folder", "settings.logs.clear.confirm", true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogsWorld w;
        w.log->append("scan", "one");
        ASSERT_TRUE(QFile::exists(w.logFile()));
        if (c.blockFile) {
            ASSERT_TRUE(QFile::remove(w.logFile()));
            ASSERT_TRUE(QDir().mkpath(w.logFile() + "/inside"));
        }
        child<QPushButton>(*w.view, "settings.logs.clear")->click();
        QMessageBox* alert = w.tab()->alert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->windowTitle(), "Clear the Log?");
        alert->findChild<QPushButton*>(QString::fromLatin1(c.button))->click();
        QTest::qWait(10);
        EXPECT_EQ(w.log->entries().isEmpty(), c.emptied);
        EXPECT_EQ(child<QLabel>(*w.view, "settings.logs.empty")->isVisibleTo(w.view.get()), c.emptied);
        if (c.emptied && !c.blockFile) {
            EXPECT_FALSE(QFile::exists(w.logFile()));
        }
        auto* failed = child<QLabel>(*w.view, "settings.logs.clearFailed");
        EXPECT_EQ(failed->isVisibleTo(w.view.get()), c.failed);
    }
}

}  // namespace
}  // namespace tarnwick
