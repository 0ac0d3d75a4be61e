#pragma once
#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <functional>

class QLabel;
class QStackedWidget;
class QTimer;
class QVariantAnimation;
class QSequentialAnimationGroup;

namespace tarnwick {

class LanguageStore;
class StyledButton;

// The picture of the entry the user has to switch on: icon, name, a switch drawn on and a pointing hand,
// on a faint rounded fill with a dashed outline in the brand colour.
class SampleSwitchRow : public QWidget {
    Q_OBJECT
public:
    // `handBeforeSwitch`: the hand sits between the name and the switch, after a flexible space.
    SampleSwitchRow(const QIcon& icon, bool handBeforeSwitch, QWidget* parent = nullptr);
    void setName(const QString& name);
    QString name() const { return name_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon icon_;
    QString name_;
    bool handBeforeSwitch_;
};

// A green dot that pulses while it is shown, beside a short caption.
class PulsingDot : public QWidget {
    Q_OBJECT
public:
    explicit PulsingDot(QWidget* parent = nullptr);
    bool pulse() const { return pulse_; }
    qreal opacity() const { return opacity_; }
    QSize sizeHint() const override { return {6, 6}; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool pulse_ = false;
    qreal opacity_ = 1.0;
    QSequentialAnimationGroup* animation_ = nullptr;
};

// The sheet both permission guides are built on: a guide that polls until the permission is there, then a
// short success state and `onDismiss` a moment later. Texts come from the interface language's own table,
// without the English fallback, and are drawn again when the language changes.
class PermissionGuide : public QDialog {
    Q_OBJECT
public:
    struct Timing {
        std::chrono::milliseconds pollInterval{2000};
        std::chrono::milliseconds dismissDelay{1200};
    };

    bool granted() const { return granted_; }
    bool pulse() const;
    // The handler of every poll tick.
    void checkAccess();

protected:
    // How one guide differs from the other.
    struct Content {
        QString keyPrefix;        // "fda." or "helper.guide."
        QString step1Argument{};  // for a step 1 text with a placeholder; empty: none
        QString rowName;          // the name shown in the sample row
        bool handBeforeSwitch = false;
        QString rowNoteKey{};  // a caption under the sample row; empty: none
        QString rowNoteArgument{};
        QString stepsKeys[4];      // the four step texts
        QString restartNoteKey{};  // an info line after the steps; empty: none
        QString notListedKey{};    // a caption after the waiting row; empty: none
        bool opensSettings = true;  // false: no settings page can be opened here, so there is no button for it
    };

    PermissionGuide(Content content, std::function<void()> onDismiss, LanguageStore* languages, Timing timing,
                    QWidget* parent);

    // Hands whether the permission is there to `answer` on the GUI thread, now or, for a check that may take
    // long, later; never once this guide is gone.
    virtual void askGranted(std::function<void(bool)> answer) = 0;
    virtual void openSettings() = 0;

    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Escape asks the presenter to close the sheet, as "later" does.
    void reject() override;

private:
    QWidget* buildGuidePage(QLabel*& desc, QLabel*& detecting);
    QWidget* buildSteps(QWidget* guide);
    QWidget* buildGrantedPage();
    QLabel* text(const QString& key, QWidget* parent, bool wraps = true);
    void retranslate();
    void showPage(int index);
    QString lookup(const QString& key) const;

    Content content_;
    std::function<void()> onDismiss_;
    LanguageStore& languages_;
    Timing timing_;
    bool granted_ = false;
    bool asking_ = false;  // a tick while the last check has not answered asks nothing
    QTimer* poll_;
    QStackedWidget* pages_;
    PulsingDot* dot_;
    SampleSwitchRow* row_;
    StyledButton* later_;
    StyledButton* open_;
    QList<QPair<QPointer<QLabel>, QString>> texts_;  // label and its key
};

}  // namespace tarnwick
