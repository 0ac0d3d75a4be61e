#pragma once
#include <QDialog>

#include "relocation/RelocationStore.h"

class QVBoxLayout;

namespace tarnwick {

// The modal sheet that moves one app's data folder: confirm, running, done, as the store's state says.
class RelocationWizardSheet final : public QDialog {
    Q_OBJECT
public:
    explicit RelocationWizardSheet(RelocationStore& store, QWidget* parent = nullptr);
    bool acknowledged() const { return acknowledged_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void buildConfirm(QVBoxLayout* column);
    void buildRunning(QVBoxLayout* column);
    void buildDone(QVBoxLayout* column);
    QString title() const;

    RelocationStore& store_;
    bool acknowledged_ = false;
    QWidget* body_ = nullptr;
    QString shownStep_;              // the body's name: which step is shown
    QWidget* firstFocus_ = nullptr;  // of the step being built
};

}  // namespace tarnwick
