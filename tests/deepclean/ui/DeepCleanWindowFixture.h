#pragma once
#include "DeepCleanUiFixture.h"

#include "core/CancellationFlag.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/SegmentedControl.h"
#include "core/ui/Theme.h"
#include "deepclean/ui/DeepCleanText.h"
#include "deepclean/ui/LargeFilesTab.h"
#include "platform/fs/Trash.h"
#include "relocation/RelocationLedger.h"
#include "scan/DiskSpace.h"
#include "support/LoopDisk.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>

namespace tarnwick::test {

inline QString t(const char* key, const QVariantList& args = {})
{
    return deepCleanText(QLatin1String(key), args);
}

class DeepCleanWindow : public ::testing::Test, protected DeepCleanUiFixture {
protected:
    void TearDown() override
    {
        view.reset();
        QThreadPool::globalInstance()->waitForDone();
        QApplication::processEvents();
        LanguageStore::shared().setSelectedLanguage(QStringLiteral("en"));
    }

    DeepCleanView& open(DeepCleanView::Dependencies deps)
    {
        view = std::make_unique<DeepCleanView>(std::move(deps));
        view->show();
        return *view;
    }
    DeepCleanView& open() { return open(dependencies()); }
    // Opens the window and waits for its first large-file scan.
    DeepCleanView& openScanned()
    {
        DeepCleanView& v = open();
        EXPECT_TRUE(settle(
            [&] { return v.store().state().largeFiles.hasScanned && !v.store().state().largeFiles.isScanning; }));
        return v;
    }

    template <typename W = QWidget>
    W* find(const QString& name) const
    {
        return view->findChild<W*>(name);
    }
    bool shown(const QString& name) const
    {
        QWidget* w = find(name);
        return w && w->isVisibleTo(view.get());
    }
    QWidget* currentPage(const char* tabName) const
    {
        return find<QWidget>(QLatin1String(tabName))->findChild<QStackedWidget*>()->currentWidget();
    }
    void chooseTab(DeepCleanStore::Tab tab)
    {
        QTest::mouseClick(find<SegmentedControl>("deepclean.tabs")->button(int(DeepCleanStore::allTabs().indexOf(tab))),
                          Qt::LeftButton);
        QApplication::processEvents();
    }
    static void click(QWidget* w)
    {
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        QApplication::processEvents();
    }
    QString bannerText(const QString& name) const
    {
        auto* label = find<QLabel>(name + QStringLiteral(".message"));
        return label && label->isVisibleTo(view.get()) ? label->text() : QString();
    }
    QStringList trashList() const
    {
        QProcess p;
        p.start(QStringLiteral("trash-list"), {});
        p.waitForFinished(30000);
        QStringList paths;
        for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
            paths << line.section(u' ', 2);
        return paths;
    }

    std::unique_ptr<DeepCleanView> view;
};

}  // namespace tarnwick::test
