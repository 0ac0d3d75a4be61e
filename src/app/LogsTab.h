#pragma once
#include "app/SettingsForm.h"

#include <QAbstractListModel>
#include <QPointer>

class QListView;
#include <QMessageBox>

#include <functional>

class QPushButton;
class QStackedWidget;

namespace tarnwick {

class LanguageStore;

// The operation log's entries, newest first, for a list view: the message as display text (what failed said
// in the interface language, its event token as written), the message as written under `messageRole`, the
// local time under `timeRole`.
class OperationLogModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int timeRole = Qt::UserRole + 1;
    static constexpr int messageRole = Qt::UserRole + 2;
    static constexpr char timeFormat[] = "yyyy-MM-dd HH:mm:ss";

    // `languages`: none means the shared store.
    explicit OperationLogModel(OperationLog& log, QObject* parent = nullptr, const LanguageStore* languages = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    OperationLog& log_;
    const LanguageStore* languages_;
};

// The operation log with copy, export and clear.
class LogsTab : public SettingsForm {
    Q_OBJECT
public:
    static constexpr int copiedMs = 1500;
    static constexpr int minListHeight = 220;
    static constexpr int maxListHeight = 400;
    inline static const QString exportFileName = QStringLiteral("Tarnwick-operation-log.txt");

    explicit LogsTab(const SettingsServices& services, QWidget* parent = nullptr);

    // Starts the copied label's wait of `ms` and calls `done` once it ends. A test puts in its own to end the
    // wait when it decides; the default is a timer of the tab's.
    using Wait = std::function<void(int ms, std::function<void()> done)>;
    void setWait(Wait wait) { wait_ = std::move(wait); }

    void copyLog();
    void exportLogFile();
    QListView* list() const { return list_; }
    QMessageBox* alert() const { return alert_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showEntries();
    void fitListHeight();
    void showCopied();
    void askToClear();
    QMessageBox* newAlert(const QString& name);

    const SettingsServices& services_;
    OperationLog& log_;
    QStackedWidget* stack_;
    QListView* list_;
    QPushButton* copy_;
    Wait wait_;
    bool copiedShown_ = false;
    QLabel* clearFailed_;
    QPointer<QMessageBox> alert_;
};

}  // namespace tarnwick
