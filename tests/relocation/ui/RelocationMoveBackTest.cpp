#include "relocation/ui/RelocationPanelView.h"

#include "relocation/ui/MovedAppScene.h"

#include "platform/data/Format.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace tarnwick::test {
namespace {

using RelocationEngine::ItemKind;
using RelocationEngine::pathKind;

QString t(const char* key)
{
    return RelocationStore::text(QString::fromLatin1(key));
}

class MoveBack : public MovedAppScene {
protected:
    enum class Input { mouse, keyboard };

    // Presses a button as the user would: a click on it, or the key that presses the focused button.
    static void press(QAbstractButton* button, Input input)
    {
        // A rebuilt panel shows its new widgets with the next turn of the event loop.
        QApplication::processEvents();
        ASSERT_TRUE(button);
        ASSERT_TRUE(button->isVisible());
        ASSERT_TRUE(button->isEnabled());
        if (input == Input::mouse) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Space);
    }

    // The confirmation as shown: its confirm button clicked, or reached with Tab and pressed with Return.
    static void confirm(RelocationPanelView& panel, Input input)
    {
        auto* dialog = panel.findChild<QMessageBox*>(QStringLiteral("relocation.rollback.dialog"));
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
        auto* button = dialog->findChild<QPushButton*>(QStringLiteral("relocation.rollback.confirm"));
        ASSERT_TRUE(button);
        if (input == Input::mouse) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        for (int i = 0; i < 8 && QApplication::focusWidget() != button; ++i)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), button) << "Tab never reached the confirm button";
        QTest::keyClick(button, Qt::Key_Return);
    }
};

// Confirming "Move the data back?" in the real dialog, by mouse and by keyboard, brings the data home.
TEST_F(MoveBack, ConfirmingInTheDialogBringsTheDataHome)
{
    for (const Input input : {Input::mouse, Input::keyboard}) {
        SCOPED_TRACE(input == Input::mouse ? "mouse" : "keyboard");
        RelocationStore store(context());
        RelocationPanelView panel(store);
        panel.resize(720, 560);
        panel.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
        const auto record = moveOut(store);
        ASSERT_TRUE(record);
        ASSERT_EQ(pathKind(data_), ItemKind::symlink);

        press(panel.findChild<QAbstractButton*>(QStringLiteral("relocation.rollback.qq")), input);
        ASSERT_EQ(panel.pendingRollback(), record);
        confirm(panel, input);
        ASSERT_TRUE(store.state().isWorking) << "confirming started nothing";
        ASSERT_TRUE(settle([&] { return !store.state().isWorking && store.state().hasLoaded; }));
        EXPECT_FALSE(store.state().errorMessage) << store.state().errorMessage->toStdString();
        EXPECT_EQ(store.state().message, formatLocalized(t("relocation.toast.rolledBack"), {t("relocation.app.qq")}));
        EXPECT_EQ(pathKind(data_), ItemKind::directory);
        EXPECT_EQ(manifest(data_), before_);
        EXPECT_EQ(pathKind(record->targetPath), ItemKind::missing);
        EXPECT_TRUE(store.records().empty());
        EXPECT_FALSE(panel.pendingRollback());
    }
}

// With the disk unplugged the confirmation still reaches the store: it says why nothing moved, and the link and
// the data on the disk stay. Cancelling starts nothing.
TEST_F(MoveBack, WithTheDiskUnpluggedItSaysWhyAndCancelStartsNothing)
{
    RelocationStore store(context());
    RelocationPanelView panel(store);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    const auto record = moveOut(store);
    ASSERT_TRUE(record);

    panel.findChild<QAbstractButton*>(QStringLiteral("relocation.rollback.qq"))->click();
    auto* dialog = panel.findChild<QMessageBox*>(QStringLiteral("relocation.rollback.dialog"));
    ASSERT_TRUE(dialog);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("relocation.rollback.cancel")), Qt::LeftButton);
    EXPECT_FALSE(panel.pendingRollback());
    EXPECT_FALSE(store.state().isWorking);
    EXPECT_EQ(pathKind(data_), ItemKind::symlink);

    ASSERT_TRUE(disk_->unmount());
    store.refreshHealth();
    auto* rollback = panel.findChild<QAbstractButton*>(QStringLiteral("relocation.rollback.qq"));
    ASSERT_TRUE(rollback) << "no Move Back beside the warning";
    QTest::mouseClick(rollback, Qt::LeftButton);
    confirm(panel, Input::mouse);
    ASSERT_TRUE(settle([&] { return !store.state().isWorking; }));
    EXPECT_EQ(store.state().errorMessage, t("error.relocation.targetMissing"));
    EXPECT_EQ(pathKind(data_), ItemKind::symlink);
    EXPECT_EQ(store.records().size(), 1u);

    ASSERT_TRUE(disk_->mountAgain());
    EXPECT_EQ(manifest(record->targetPath), before_);
}

}  // namespace
}  // namespace tarnwick::test
