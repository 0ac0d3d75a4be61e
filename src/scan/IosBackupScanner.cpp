/*
 * Turns the folders matched by the action's paths into a list of device backups from which older
 * ones can be chosen. scanIOSBackups() reads the device, date and name from each folder's property
 * list, groups the folders by device, and protects the newest of each group. The helpers supply
 * fallbacks where that list lacks a usable value. The final sort by size mixes the devices, so the
 * newest backup is known by isProtected and not by its position.
 */
#include "scan/IosBackupScanner.h"

#include "platform/data/Plist.h"
#include "scan/SpecialScanSupport.h"
#include "scan/ScanPaths.h"

#include <QFile>
#include <QLocale>
#include <QTimeZone>
#include <QVariantMap>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace tarnwick::IosBackupScanner {

namespace {

struct IOSBackupEntry {
    ScanEngine::MatchedFile match;
    QDateTime date;
    QString note;
};

// Stands in for an unknown time and sorts behind any realistic date, so a backup that cannot be
// examined does not displace a dated one as the newest.
QDateTime distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc());
}

QDateTime modificationDate(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return distantPast();
    // Whole seconds and nanoseconds are joined as milliseconds: 1 s and 500000000 ns give 1500.
    return QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                                          QTimeZone::utc());
}

// Gives a value only for a real string. A missing key or another type, such as a number, is not
// converted, so the caller's fallback applies.
std::optional<QString> textValue(const QVariantMap& map, const QString& key)
{
    const QVariant value = map.value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

}  // namespace

QString formatBackupDate(const QDateTime& date)
{
    // The C locale keeps the digits and layout the same whatever the user's locale.
    static const QString format = QStringLiteral("yyyy-MM-dd HH:mm");
    return QLocale::c().toString(date.toTimeZone(QTimeZone::systemTimeZone()), format);
}

ScanEngine::ScannerOutput scanIOSBackups(ScanEngine& engine, const RuleAction& action)
{
    const ScanEngine::ScannerOutput generic = engine.scanPaths(action);

    // Groups by device, in the order each device was first met.
    QStringList order;
    QHash<QString, std::vector<IOSBackupEntry>> groups;
    for (const ScanEngine::MatchedFile& match : generic.matches) {
        const auto info = Plist::readFile(match.path + QStringLiteral("/Info.plist"));
        if (!info || info->typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap map = info->toMap();
        // A backup with neither identifier is keyed by its own path. It then stands alone in its
        // group and is dropped below, as it cannot be paired with another of the same device.
        const QString key = textValue(map, QStringLiteral("Target Identifier"))
                                .value_or(textValue(map, QStringLiteral("Unique Identifier")).value_or(match.path));
        const QVariant lastBackup = map.value(QStringLiteral("Last Backup Date"));
        const QDateTime date =
            lastBackup.typeId() == QMetaType::QDateTime ? lastBackup.toDateTime() : modificationDate(match.path);
        QString name = textValue(map, QStringLiteral("Device Name")).value_or(QString()).trimmed();
        if (name.isEmpty())
            name = match.path.section(u'/', -1);
        const QString note = name + QStringLiteral(" \u00B7 ") + formatBackupDate(date);
        if (!groups.contains(key))
            order.append(key);
        groups[key].push_back(IOSBackupEntry{match, date, note});
    }

    ScanEngine::ScannerOutput output;
    output.isIncomplete = generic.isIncomplete;
    // Goes through `order` because the iteration order of a QHash is unspecified.
    for (const QString& key : order) {
        std::vector<IOSBackupEntry>& entries = groups[key];
        // A device with a single backup has nothing older to offer.
        if (entries.size() < 2)
            continue;
        // Newest first. Being stable, the sort leaves backups with equal dates in the order found,
        // so the first one met is protected.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const IOSBackupEntry& a, const IOSBackupEntry& b) { return a.date > b.date; });
        for (size_t i = 0; i < entries.size(); ++i) {
            ScanEngine::MatchedFile match = entries[i].match;
            match.note = entries[i].note;
            match.isProtected = i == 0;
            // With backups of 5, 3 and 8 GB from newest to oldest, the entries offer 0, 3 and 8
            // GB, while sizeBytes still shows the full size of each.
            match.reclaimableBytes = i == 0 ? 0 : match.sizeBytes;
            match.fileIdentity = ScanPaths::fileIdentity(match.path);
            output.matches.append(match);
        }
    }
    SpecialScanSupport::sortLargestFirst(output.matches);
    return output;
}

}  // namespace tarnwick::IosBackupScanner
