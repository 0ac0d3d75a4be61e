/*
 * Sets up a complete history environment in a temporary folder, so that a test can drive the real
 * stores without touching user data. The constructor first writes any prepared history file and
 * picks the language, then builds the two stores on top of them. Tests shape records with the
 * static builders, pass them to the store through the record overloads, and can make later writes
 * fail. Clock and disk reading are plain members that the store asks for through callbacks, so a
 * test may change them after construction.
 */
#pragma once
#include "core/LanguageStore.h"
#include "history/HistoryStore.h"
#include "platform/home/Defaults.h"
#include "platform/system/PlatformInfo.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <initializer_list>
#include <memory>
#include <tuple>

namespace tarnwick::test {

// A history store on a temporary file and a language store on the shipped tables, for the window.
class HistoryUiFixture {
public:
    struct Item {
        QString id;
        QString name;
        qint64 bytes;
        bool hasIssue = false;
    };

    // `fileContent` is written as the history file before the store reads it (empty: no file).
    explicit HistoryUiFixture(const QString& language = QStringLiteral("en"), const QByteArray& fileContent = {},
                              const QString& tablesFolder = QStringLiteral(":/i18n"))
    {
        // Has to happen before the store is built at the end of this constructor, which is when a
        // prepared file can still influence its starting state.
        if (!fileContent.isEmpty()) {
            QFile file(historyPath());
            if (file.open(QIODevice::WriteOnly))
                file.write(fileContent);
        }
        defaults.set(LanguageStore::appLanguageKey, language);
        platform.languages = {QStringLiteral("en-US")};
        LanguageStore::Configuration config;
        config.tablesFolder = tablesFolder;
        config.defaults = &defaults;
        config.platform = &platform;
        languages = std::make_unique<LanguageStore>(config);
        HistoryStore::Options options;
        // The callbacks capture this and read the member at each call, so assigning `now` later
        // takes effect. The fixture must therefore stay at the address where it was built.
        options.now = [this] { return now; };
        options.calendar = QTimeZone::utc();
        options.diskReading = [this] { return diskReading; };
        options.log = [](const QString&, const QString&) {};
        store = std::make_unique<HistoryStore>(historyPath(), options);
    }

    QString historyPath() const { return QDir(dir.path()).filePath(QStringLiteral("history.json")); }

    static ScanSample sample(const QDateTime& finishedAt, std::initializer_list<Item> items,
                             const QString& signature = QStringLiteral("X"),
                             std::optional<qint64> freeBytes = std::nullopt)
    {
        ScanSample s;
        s.id = QUuid::createUuid();
        s.finishedAt = finishedAt;
        for (const Item& item : items) {
            HistoryItemMeasurement m{item.id, item.name, item.bytes, {}};
            if (item.hasIssue)
                m.issues.append(ScanIssueReason::readOrAccessFailed);
            // Adding up here keeps observedBytes equal to the sum of the items: 1'000'000 and
            // 500'000 give 1'500'000.
            s.items.append(m);
            s.observedBytes += item.bytes;
        }
        // One word feeds all three parts, so samples built with "X" and "Y" differ in each of
        // them.
        s.signature = {signature + QStringLiteral("-scope"), signature + QStringLiteral("-sem"),
                       signature + QStringLiteral("-env")};
        s.rulesVersion = QStringLiteral("1.0.0");
        if (freeBytes)
            s.disk = HistoryDiskReading{*freeBytes, *freeBytes, 500'000'000'000};
        return s;
    }

    static CleanupEvent event(const QDateTime& finishedAt, CleanupTrigger trigger, qint64 processed, qint64 failed,
                              std::optional<std::pair<qint64, qint64>> parts = std::nullopt)
    {
        CleanupEvent e;
        e.id = QUuid::createUuid();
        e.finishedAt = finishedAt;
        e.trigger = trigger;
        e.processedBytes = processed;
        e.succeededCount = 12;
        e.failedCount = failed;
        // The two parts are set together or not at all, which leaves an event without a known
        // split.
        if (parts) {
            e.movedToTrashBytes = parts->first;
            e.permanentlyDeletedBytes = parts->second;
        }
        return e;
    }

    bool record(const ScanSample& s) { return store->recordScan(s).has_value(); }
    bool record(const CleanupEvent& e) { return store->recordCleanup(e); }

    // Makes the next write fail: a folder with content stands where the file is put in place.
    void breakWrites()
    {
        // The file has to go first, because mkpath cannot create a folder where a file of that
        // name exists.
        QFile::remove(historyPath());
        QDir(dir.path()).mkpath(QStringLiteral("history.json/blocker"));
    }

    // Members are destroyed in reverse order, so the stores go before the defaults, the platform
    // and the folder they were built on.
    QTemporaryDir dir;
    QDateTime now = QDateTime::currentDateTimeUtc();
    std::optional<HistoryDiskReading> diskReading;  // what the daily reading finds
    MemoryDefaults defaults;
    FakePlatformInfo platform;
    std::unique_ptr<LanguageStore> languages;
    std::unique_ptr<HistoryStore> store;
};

}  // namespace tarnwick::test
