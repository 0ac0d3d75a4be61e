#pragma once
#include <QWidget>

#include <optional>

#include "relocation/RelocationStore.h"

class QVBoxLayout;
class QMessageBox;
class QDialog;

namespace tarnwick {

class FolderChooser;

// The relocation screen: apps and browsers with their state and actions, notices, the running work and
// the destination. Everything comes from the store; the panel only remembers the rollback awaiting
// confirmation.
class RelocationPanelView final : public QWidget {
    Q_OBJECT
public:
    // Without a chooser, choosing the destination asks nothing.
    explicit RelocationPanelView(RelocationStore& store, std::shared_ptr<FolderChooser> chooser = {},
                                 QWidget* parent = nullptr);

    const std::optional<RelocationRecord>& pendingRollback() const { return pendingRollback_; }
    // Asks for confirmation of the rollback of `record` (the dialog is "relocation.rollback.dialog").
    void requestRollback(const RelocationRecord& record);
    // The confirmation's destructive and cancel buttons.
    void confirmRollback();
    void cancelRollback();

    std::vector<RelocationStore::AppRow> needsRepairRows() const;
    QString destinationLabel() const;
    static QString abbreviatedPath(const QString& path);
    static QString browserPathText(const BrowserDownloadStatus& status);
    static QString appDisplayName(const QString& appID);
    static QString percentText(double progress);
    static QString phaseLabel(std::optional<RelocationPhase> phase);
    static QString sizeText(std::int64_t bytes);
    static QString healthText(const RelocationStore::AppRow& row);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void syncWizard();
    QWidget* buildHeader();
    QWidget* buildNotice(bool isWarning, const QColor& tint, const QString& text, const QString& name,
                         std::function<void()> onClose);
    QWidget* buildContent();
    QWidget* buildAppRow(const RelocationStore::AppRow& row);
    QWidget* buildBrowserRow(const RelocationStore::BrowserRow& row);
    QWidget* buildProgress();
    QWidget* buildDestination();

    void chooseDestination();

    RelocationStore& store_;
    std::shared_ptr<FolderChooser> chooser_;
    std::optional<RelocationRecord> pendingRollback_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* body_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
    QDialog* wizard_ = nullptr;
};

}  // namespace tarnwick
