#pragma once
#include "core/LanguageStore.h"
#include "core/ui/RoundedPanel.h"
#include "scan/DiskSpace.h"
#include "scan/StorageBreakdown.h"
#include "scan/SystemCategoriesLoader.h"

#include <optional>

class QHBoxLayout;
class QLabel;

namespace tarnwick {

class FittedLabel;
class StorageBar;

// The home volume at a glance: name and use, the bar, its legend, a purgeable hint and the line that splits
// the used space into applications, developer data, system and the rest. Holds nothing but what it shows.
class StorageCard : public RoundedPanel {
    Q_OBJECT
public:
    struct Inputs {
        DiskSpace::Snapshot snapshot;
        qint64 cleanableBytes = 0;
        std::optional<SystemCategories> categories;
        QString volumeName;
    };

    explicit StorageCard(QWidget* parent = nullptr);

    static StorageBreakdown breakdown(const Inputs& inputs);
    // The used space the three categories leave, 0 when they exceed it.
    static qint64 otherUsedBytes(const StorageBreakdown& breakdown, const SystemCategories& categories);
    static QString legendKey(StorageBreakdown::Kind kind);

    void show(const Inputs& inputs, const LanguageStore::Table& texts);
    const Inputs& inputs() const { return inputs_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    Inputs inputs_;
    QLabel* volume_;
    QLabel* used_;
    StorageBar* bar_;
    QWidget* legend_;
    QHBoxLayout* legendRow_;
    QLabel* hint_;
    FittedLabel* categories_;
};

}  // namespace tarnwick
