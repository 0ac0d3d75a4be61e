#pragma once
#include <QWidget>

#include <functional>

namespace tarnwick {

class HistoryStore;
class LanguageStore;

// One of the two record sections: every stored scan sample or every cleanup event, newest first.
class HistoryRecordsSection : public QWidget {
    Q_OBJECT
public:
    enum class Kind { scans, cleanups };
    HistoryRecordsSection(Kind kind, const HistoryStore& store, const LanguageStore& languages,
                          QWidget* parent = nullptr);
};

// Shown while the history file could not be used: offers the reset, which `requestReset` asks to confirm.
class HistoryStorageResetBanner : public QWidget {
    Q_OBJECT
public:
    HistoryStorageResetBanner(const LanguageStore& languages, std::function<void()> requestReset,
                              QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tarnwick
