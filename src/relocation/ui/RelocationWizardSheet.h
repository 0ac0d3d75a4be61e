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

private:
    void rebuild();
    void buildConfirm(QVBoxLayout* column);
    void buildRunning(QVBoxLayout* column);
    void buildDone(QVBoxLayout* column);
    QString title() const;

    RelocationStore& store_;
    bool acknowledged_ = false;
    QWidget* body_ = nullptr;
};

}  // namespace tarnwick
