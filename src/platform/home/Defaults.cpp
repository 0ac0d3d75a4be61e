/*
 * Stores preferences and converts them to the type a caller asks for. The typed getters all go
 * through the virtual object(), so both stores share one set of conversion rules. SettingsDefaults
 * examines its file before QSettings opens it and again before each write; while settings_ is
 * null, values live in memoryOnly_. Its public methods take mutex_, which is not recursive, so the
 * private helpers rely on the caller holding it, except in the constructor, where nobody else can
 * see the object yet.
 */
#include "platform/home/Defaults.h"

#include "platform/fs/StoredFile.h"
#include "platform/home/AppPaths.h"

#include <QFile>
#include <QSettings>
#include <QUtf8StringView>

#include <cerrno>
#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace tarnwick {
namespace {

// Flags count as numbers here. SettingsDefaults wraps values in set() and unwraps them in object()
// by this same test, so a type added here changes both sides.
bool isNumber(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort: return true;
    default: return false;
    }
}

// Leading decimal number of a string, as the classic string-to-number conversions read it ("12abc" -> 12).
double leadingNumber(const QString& text)
{
    // Takes the longest run of characters that could belong to a number, then shortens it until it
    // parses: "1.5em" gives the run "1.5e", which fails, then "1.5". With nothing left the result
    // is 0.
    const QString s = text.trimmed();
    qsizetype end = 0;
    if (end < s.size() && (s[end] == u'+' || s[end] == u'-'))
        ++end;
    while (end < s.size() && (s[end].isDigit() || s[end] == u'.' || s[end] == u'e' || s[end] == u'E'))
        ++end;
    for (; end > 0; --end) {
        bool ok = false;
        const double value = s.left(end).toDouble(&ok);
        if (ok)
            return value;
    }
    return 0;
}

}  // namespace

bool Defaults::boolValue(const QString& key) const
{
    // "Yes" and "true" are decided by their first letter, "0.5" by its number; "no" has no leading
    // number and gives false.
    const QVariant v = object(key);
    if (isNumber(v))
        return v.toDouble() != 0;
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed();
        if (s.isEmpty())
            return false;
        const QChar c = s[0].toLower();
        if (c == u'y' || c == u't')
            return true;
        return leadingNumber(s) != 0;
    }
    return false;
}

qint64 Defaults::integer(const QString& key) const
{
    const QVariant v = object(key);
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort: return v.toLongLong();
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        // A value above 2^63-1 would turn negative in the cast, so it reads as 0.
        const qulonglong n = v.toULongLong();
        if (n > qulonglong(std::numeric_limits<qint64>::max()))
            return 0;
        return qint64(n);
    }
    case QMetaType::Float:
    case QMetaType::Double: {
        // -2^63 is exact as a double, 2^63 is not a 64-bit value; NaN fails both comparisons.
        const double d = v.toDouble();
        // 3.0 gives 3 and 3.5 gives 0. The range is tested before the cast, which is undefined for
        // a double that does not fit.
        if (!(d >= -0x1p63 && d < 0x1p63) || d != std::trunc(d))
            return 0;
        return qint64(d);
    }
    case QMetaType::QString: {
        bool ok = false;
        // The whole text must parse: "12abc" gives 0 here, although doubleValue() reads it as 12.
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    default: return 0;
    }
}

double Defaults::doubleValue(const QString& key) const
{
    const QVariant v = object(key);
    if (isNumber(v))
        return v.toDouble();
    if (v.typeId() == QMetaType::QString)
        return leadingNumber(v.toString());
    return 0;
}

std::optional<QString> Defaults::string(const QString& key) const
{
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    // Flags are handled before isNumber(), which accepts them too; QVariant would spell them
    // "true" and "false".
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    if (isNumber(v))
        return v.toString();
    return std::nullopt;
}

std::optional<QStringList> Defaults::stringArray(const QString& key) const
{
    const QVariant v = object(key);
    // A store may hand back either kind of list. One item that is not a text rejects the whole
    // list, while an empty list gives an empty result rather than none.
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList();
    if (v.typeId() == QMetaType::QVariantList) {
        QStringList out;
        for (const QVariant& item : v.toList()) {
            if (item.typeId() != QMetaType::QString)
                return std::nullopt;
            out << item.toString();
        }
        return out;
    }
    return std::nullopt;
}

std::optional<QByteArray> Defaults::data(const QString& key) const
{
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QByteArray)
        return v.toByteArray();
    return std::nullopt;
}

std::optional<QDateTime> Defaults::date(const QString& key) const
{
    const QVariant v = object(key);
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime();
    return std::nullopt;
}

Defaults& Defaults::standard()
{
    return SettingsDefaults::standardStore();
}

SettingsDefaults& SettingsDefaults::standardStore()
{
    // Built on first use, which the language makes thread-safe. The path is fixed at that moment,
    // so later changes to the environment have no effect.
    static SettingsDefaults instance(AppPaths::configFolder() + QStringLiteral("/Tarnwick.conf"));
    return instance;
}

namespace {

QString reasonOf(StoredFile::ReadError error)
{
    switch (error) {
    // Callers treat a missing file as usable before asking for a reason, so this case only
    // completes the switch.
    case StoredFile::ReadError::missing: break;
    case StoredFile::ReadError::notRegular: return QStringLiteral("it is not a regular file");
    case StoredFile::ReadError::tooLarge: return QStringLiteral("it is larger than 1 MiB");
    case StoredFile::ReadError::unreadable: break;
    }
    return QStringLiteral("it cannot be read");
}

// Why the file at `path` is no settings file QSettings may be given, or none when it is (or is not there).
std::optional<QString> unusableBecause(const QString& path)
{
    const auto data = StoredFile::read(path, SettingsDefaults::maxFileBytes);
    // A missing file is fine, because QSettings creates it on the first write.
    if (!data)
        return data.error() == StoredFile::ReadError::missing ? std::nullopt : std::optional(reasonOf(data.error()));
    // QSettings writes UTF-8 text; other bytes are no file it wrote, and a NUL ends its reading early.
    if (!QUtf8StringView(*data).isValidUtf8() || data->contains('\0'))
        return QStringLiteral("it is not a settings file");
    return std::nullopt;
}

// The same from the file's status alone, for the checks before each write: what QSettings would read then
// is a regular file within the cap.
std::optional<QString> unusableNowBecause(const QString& path)
{
    struct stat st {};
    // stat follows links, so the type and size judged are those of the target.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(reasonOf(StoredFile::ReadError::unreadable));
    if (!S_ISREG(st.st_mode))
        return reasonOf(StoredFile::ReadError::notRegular);
    // A file of exactly 1048576 bytes still passes.
    if (st.st_size > SettingsDefaults::maxFileBytes)
        return reasonOf(StoredFile::ReadError::tooLarge);
    return std::nullopt;
}

}  // namespace

SettingsDefaults::SettingsDefaults(const QString& filePath) : filePath_(filePath)
{
    if (const auto why = unusableBecause(filePath_))
        setFileAside(*why);
    // A note means setFileAside() has already run and either opened a fresh store or left
    // settings_ null on purpose. Opening here regardless would hand QSettings the file just
    // rejected.
    if (!settings_ && !note_)
        settings_ = std::make_unique<QSettings>(filePath_, QSettings::IniFormat);
    // Listing the keys makes QSettings parse all sections, so a format error shows in status() now
    // and not at some later read.
    if (settings_) {
        (void)settings_->allKeys();
        if (settings_->status() == QSettings::FormatError) {
            settings_.reset();
            setFileAside(QStringLiteral("it is not a settings file"));
        }
    }
}

// The check belongs in the body because members are destroyed after it, settings_ among them.
SettingsDefaults::~SettingsDefaults()
{
    // QSettings writes out on its way, reading the file first when it changed.
    QMutexLocker lock(&mutex_);
    (void)fileUsable();
}

void SettingsDefaults::setFileAside(const QString& reason)
{
    // On return settings_ is either a new object on the vacated path or null, which sends values
    // to memoryOnly_. A later call replaces the note of an earlier one.
    settings_.reset();
    if (const auto aside = StoredFile::setAside(filePath_)) {
        note_ = QStringLiteral("The settings file %1 was set aside as %2 because %3; Tarnwick started with its "
                               "default settings.")
                    .arg(filePath_, *aside, reason);
        settings_ = std::make_unique<QSettings>(filePath_, QSettings::IniFormat);
    } else {
        note_ = QStringLiteral("The settings file %1 cannot be used because %2 and could not be set aside; "
                               "settings are kept until Tarnwick quits.")
                    .arg(filePath_, reason);
    }
}

bool SettingsDefaults::fileUsable()
{
    // Once null, settings_ stays null: the file is not tried again in this process.
    if (!settings_)
        return false;
    // QSettings reads the file again before it writes when it changed since: whatever was put in its
    // place since must not be what it reads.
    if (const auto because = unusableNowBecause(filePath_)) {
        // The values are copied out before setFileAside() destroys the object holding them. If the
        // file could be moved, they go into its replacement and the map is emptied; if not, the
        // map becomes the store.
        for (const QString& key : settings_->allKeys())
            memoryOnly_.insert(key, settings_->value(key));
        setFileAside(*because);
        if (settings_) {
            for (auto it = memoryOnly_.cbegin(); it != memoryOnly_.cend(); ++it)
                settings_->setValue(it.key(), it.value());
            memoryOnly_.clear();
        }
    }
    return settings_ != nullptr;
}

std::optional<QString> SettingsDefaults::openingNote() const
{
    QMutexLocker lock(&mutex_);
    return note_;
}

QVariant SettingsDefaults::object(const QString& key) const
{
    QMutexLocker lock(&mutex_);
    QVariant v = settings_ ? settings_->value(key) : memoryOnly_.value(key);
    // String lists are stored as variant lists, because INI reads a one-element list back as a string.
    if (v.typeId() == QMetaType::QVariantList) {
        // Undoes the wrapping done by set(): a list holding just 7 comes back as 7, and a list of
        // texts as a string list. An empty list also becomes a string list; a mixed one is
        // returned unchanged.
        const QVariantList list = v.toList();
        if (list.size() == 1 && isNumber(list.front()))
            return list.front();
        bool allStrings = true;
        for (const QVariant& item : list)
            allStrings = allStrings && item.typeId() == QMetaType::QString;
        if (allStrings)
            return QVariant(v.toStringList());
    }
    return v;
}

void SettingsDefaults::set(const QString& key, const QVariant& value)
{
    QMutexLocker lock(&mutex_);
    // The number 5 is stored as a list holding 5, and a string list as a variant list. Texts and
    // other kinds go in as they are.
    QVariant stored = value;
    if (value.typeId() == QMetaType::QStringList) {
        QVariantList list;
        for (const QString& s : value.toStringList())
            list << s;
        stored = QVariant(list);
    } else if (isNumber(value)) {
        // Keep numbers and Booleans typed across a restart: plain INI text would read back as a string.
        stored = QVariant(QVariantList{value});
    }
    // This may replace settings_ or reset it to null, so it has to come before settings_ is used.
    if (!fileUsable()) {
        memoryOnly_.insert(key, stored);
        return;
    }
    settings_->setValue(key, stored);
    // Writing at once keeps the write close to the check just made.
    settings_->sync();
}

void SettingsDefaults::remove(const QString& key)
{
    QMutexLocker lock(&mutex_);
    // In memory-only mode the key disappears from this session's values and the file is left
    // alone.
    if (!fileUsable()) {
        memoryOnly_.remove(key);
        return;
    }
    settings_->remove(key);
    settings_->sync();
}

void SettingsDefaults::sync()
{
    QMutexLocker lock(&mutex_);
    // Does nothing in memory-only mode, where there is no file to write to.
    if (fileUsable())
        settings_->sync();
}

QVariant MemoryDefaults::object(const QString& key) const
{
    // Values come back with the type they were set with, as nothing is wrapped here. An absent key
    // gives an invalid QVariant, which the getters read as missing.
    QMutexLocker lock(&mutex_);
    return values_.value(key);
}

void MemoryDefaults::set(const QString& key, const QVariant& value)
{
    QMutexLocker lock(&mutex_);
    // Replaces an earlier value for the key.
    values_.insert(key, value);
}

void MemoryDefaults::remove(const QString& key)
{
    QMutexLocker lock(&mutex_);
    values_.remove(key);
}

}  // namespace tarnwick
