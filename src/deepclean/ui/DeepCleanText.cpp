/*
 * Turns keys, byte counts, paths, snapshot names and dates into the strings the deep-clean window
 * shows. Worded texts go through deepCleanText, which asks the shared LanguageStore on each call,
 * so a caller sees a new language by calling again. The path helpers compare strings and do not
 * look at the disk. Dates pass through a formatter object that keeps an ICU formatter until the
 * locale name changes, with a QLocale text as fallback.
 */
#include "deepclean/ui/DeepCleanText.h"

#include "core/LanguageStore.h"
#include "platform/data/Format.h"
#include "platform/fs/MountInfo.h"
#include "scan/DiskSpace.h"
#include "scan/SizeAccountant.h"

#include <QFileInfo>
#include <QLocale>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace tarnwick {

QString deepCleanText(const QString& key, const QVariantList& args)
{
    // The arguments are used twice: textFor gets them with the key, then formatLocalized puts them
    // into the text found. Without arguments that second step is skipped.
    const LanguageStore& store = LanguageStore::shared();
    (void)store.token();
    const QString text = store.bundle().textFor(key, args);
    return args.isEmpty() ? text : formatLocalized(text, args);
}

QString deepCleanSizeText(qint64 bytes)
{
    return SizeAccountant::format(bytes).text();
}

QString sizeOptionLabel(qint64 bytes)
{
    // Units are decimal and the division drops the remainder: 999'999'999 shows as 999 megabytes,
    // 1'500'000'000 as 1 gigabyte.
    if (bytes < 1'000'000'000)
        return deepCleanText(QStringLiteral("deepclean.megabytes"), {qlonglong(bytes / 1'000'000)});
    return deepCleanText(QStringLiteral("deepclean.gigabytes"), {qlonglong(bytes / 1'000'000'000)});
}

QString fileSymbol(const QString& path)
{
    // The extension of the last component only: a dot in a folder name is no extension.
    const QString name = path.section(u'/', -1);
    const qsizetype dot = name.lastIndexOf(u'.');
    // A dot in first place marks a hidden file, not an extension, so ".zip" gets the plain symbol;
    // "a.tar.gz" counts as "gz".
    const QString ext = dot > 0 ? name.mid(dot + 1).toLower() : QString();
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        for (const char* e : {"mov", "mp4", "mkv", "avi", "m4v"})
            t.insert(QLatin1String(e), QStringLiteral("film"));
        for (const char* e : {"zip", "rar", "7z", "tar", "gz"})
            t.insert(QLatin1String(e), QStringLiteral("archivebox"));
        for (const char* e : {"dmg", "pkg", "iso"})
            t.insert(QLatin1String(e), QStringLiteral("shippingbox"));
        for (const char* e : {"psd", "ai", "sketch", "fig"})
            t.insert(QLatin1String(e), QStringLiteral("paintpalette"));
        return t;
    }();
    return table.value(ext, QStringLiteral("doc"));
}

namespace {

QString withoutLastComponent(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return QString();
    // "/file" lies in the root; cutting at position 0 would give an empty string.
    if (slash == 0)
        return QStringLiteral("/");
    return path.left(slash);
}

QString lastComponent(const QString& path)
{
    QString p = path;
    // "/mnt/data/" must give "data": with the slash left on, the last section would be empty. A
    // lone "/" is kept.
    while (p.size() > 1 && p.endsWith(u'/'))
        p.chop(1);
    return p.section(u'/', -1);
}

}  // namespace

QString folderDisplayPath(const QString& path, const QString& home)
{
    // The closing slash keeps "/home/u2/x" from counting as inside "/home/u".
    QString prefix = home;
    if (!prefix.endsWith(u'/'))
        prefix += u'/';
    if (path.startsWith(prefix)) {
        const QString rest = path.mid(prefix.size());
        // For home "/home/u", "/home/u/a/b.txt" leaves "a/b.txt" and shows "~/a"; "/home/u/b.txt"
        // has no slash left and shows "~".
        const qsizetype slash = rest.lastIndexOf(u'/');
        const QString folder = slash < 0 ? QString() : rest.left(slash);
        return folder.isEmpty() ? QStringLiteral("~") : QStringLiteral("~/") + folder;
    }
    return withoutLastComponent(path);
}

QString homeDisplayPath(const QString& path, const QString& home)
{
    // One closing slash is dropped so that a home given as "/home/u/" still equals the path
    // "/home/u".
    const QString base = home.endsWith(u'/') && home.size() > 1 ? home.chopped(1) : home;
    if (path == base)
        return QStringLiteral("~");
    if (path.startsWith(base + u'/'))
        return QStringLiteral("~/") + path.mid(base.size() + 1);
    return path;
}

QString skippedRootsText(const QStringList& roots, const QString& home)
{
    if (roots.isEmpty())
        return {};
    QStringList shown;
    for (const QString& root : roots)
        shown << homeDisplayPath(root, home);
    return deepCleanText(QStringLiteral("deepclean.skippedRoots"), {shown.join(QStringLiteral(", "))});
}

QString destinationLabel(const std::optional<QString>& destination, const MountInfo& mounts)
{
    if (!destination)
        return deepCleanText(QStringLiteral("deepclean.noDestination"));
    const QString name = DiskSpace::volumeName(*destination, mounts);
    // On a volume named "data", "/mnt/data" shows in full, while "/mnt/data/backup" shows as
    // "data".
    return name == lastComponent(*destination) ? *destination : name;
}

QString snapshotDisplayName(const QString& name)
{
    // Snapper's "snapper:<configuration>:<number>" shows as "<configuration> #<number>".
    static const QString snapper = QStringLiteral("snapper:");
    // Just two colons give the three parts used below: "snapper:root:12" becomes "root #12". Other
    // names fall through.
    if (name.startsWith(snapper) && name.count(u':') == 2) {
        const QStringList parts = name.split(u':');
        return parts[1] + QStringLiteral(" #") + parts[2];
    }
    static const QString prefix = QStringLiteral("com.apple.TimeMachine.");
    static const QString suffix = QStringLiteral(".local");
    // Prefix and suffix are cut independently, so a name with neither comes back unchanged.
    QString rest = name.startsWith(prefix) ? name.mid(prefix.size()) : name;
    if (rest.endsWith(suffix))
        rest.chop(suffix.size());
    return rest;
}

namespace {

std::unique_ptr<icu::DateFormat> makeFormatter(icu::DateFormat::EStyle date, icu::DateFormat::EStyle time,
                                               const QString& localeName)
{
    const QByteArray tag = localeName.toLatin1();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag.constData(), status);
    // A name ICU can't read as a language tag falls back to its default locale.
    if (U_FAILURE(status))
        locale = icu::Locale::getDefault();
    return std::unique_ptr<icu::DateFormat>(icu::DateFormat::createDateTimeInstance(date, time, locale));
}

QString formatWith(icu::DateFormat* formatter, const QDateTime& when, QLocale::FormatType fallback,
                   const QString& localeName)
{
    // An invalid date gives an empty string; a missing formatter still gives a date, by QLocale.
    if (!formatter || !when.isValid())
        return when.isValid() ? QLocale(localeName).toString(when, fallback) : QString();
    icu::UnicodeString out;
    // UDate counts milliseconds since the epoch too. The formatter applies its own time zone, not
    // the one `when` carries.
    formatter->format(static_cast<UDate>(when.toMSecsSinceEpoch()), out);
    // Both sides hold UTF-16. The length is passed because the buffer need not end in a null.
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

}  // namespace

struct DeepCleanDateFormatter::Impl {
    Style style;
    QString localeName;  // of the formatter: made again when the interface language changes
    std::unique_ptr<icu::DateFormat> formatter;
};

DeepCleanDateFormatter::DeepCleanDateFormatter(Style style) : impl_(std::make_unique<Impl>())
{
    impl_->style = style;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
DeepCleanDateFormatter::~DeepCleanDateFormatter() = default;

QString DeepCleanDateFormatter::string(const QDateTime& when) const
{
    const QString localeName = LanguageStore::shared().localeName();
    // The ICU formatter is made on first use and replaced after a language change. This const
    // method alters the shared Impl without a lock, hence the single thread.
    if (!impl_->formatter || impl_->localeName != localeName) {
        impl_->formatter = makeFormatter(
            icu::DateFormat::kMedium,
            impl_->style == Style::mediumDate ? icu::DateFormat::kNone : icu::DateFormat::kShort, localeName);
        impl_->localeName = localeName;
    }
    return formatWith(impl_->formatter.get(), when, QLocale::ShortFormat, localeName);
}

const DeepCleanDateFormatter& modifiedDateFormatter()
{
    static const DeepCleanDateFormatter shared(DeepCleanDateFormatter::Style::mediumDate);
    return shared;
}

const DeepCleanDateFormatter& snapshotDateFormatter()
{
    static const DeepCleanDateFormatter shared(DeepCleanDateFormatter::Style::mediumDateShortTime);
    return shared;
}

}  // namespace tarnwick
