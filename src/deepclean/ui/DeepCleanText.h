#pragma once
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <optional>

namespace tarnwick {

class MountInfo;

// Texts of the deep-clean window: the interface language's own table, no English fallback; one that counts
// takes the plural form of its first whole-number argument.
QString deepCleanText(const QString& key, const QVariantList& args = {});
namespace DeepCleanWidgets {
// deepCleanText for a key written out in the window's code.
inline QString t(const char* key, const QVariantList& args = {})
{
    return deepCleanText(QLatin1String(key), args);
}
}  // namespace DeepCleanWidgets
// A byte count as number and unit joined by one blank.
QString deepCleanSizeText(qint64 bytes);

// "deepclean.megabytes" below 1 GB, else "deepclean.gigabytes", with the whole number of units.
QString sizeOptionLabel(qint64 bytes);
// The symbol of a file by its lower-cased extension.
QString fileSymbol(const QString& path);
// The folder that holds `path`: "~" or "~/..." inside `home`, the full folder path elsewhere.
QString folderDisplayPath(const QString& path, const QString& home);
// `path` itself the same way: "~" for the home, "~/..." inside it, the full path elsewhere.
QString homeDisplayPath(const QString& path, const QString& home);
// "deepclean.skippedRoots" naming the folders a scan left out; empty when there are none.
QString skippedRootsText(const QStringList& roots, const QString& home);
// "deepclean.noDestination" without a destination; the destination's path when it is the top of its
// volume (the volume's name is its last component), else the volume's name.
QString destinationLabel(const std::optional<QString>& destination, const MountInfo& mounts);
// The name without the backup tool's "com.apple.TimeMachine." prefix and ".local" suffix.
QString snapshotDisplayName(const QString& name);

// A date formatter of ICU in the interface's locale, made again when the language changes; GUI thread only.
class DeepCleanDateFormatter {
public:
    enum class Style { mediumDate, mediumDateShortTime };
    explicit DeepCleanDateFormatter(Style style);
    ~DeepCleanDateFormatter();
    QString string(const QDateTime& when) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The rows' dates: medium date, no time, in the interface's locale. GUI thread only.
const DeepCleanDateFormatter& modifiedDateFormatter();
// The snapshots' dates: medium date, short time, likewise.
const DeepCleanDateFormatter& snapshotDateFormatter();

}  // namespace tarnwick
