#include "deepclean/TransferPlacements.h"

#include "platform/fs/AtomicWriter.h"
#include "platform/fs/StoredFile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tarnwick::TransferService {
namespace {

// Enough for the newest copies of many runs (a run moves at most the scan's list of large files); older
// entries go first when the record is full. Each placed copy writes the record whole, so it stays small.
constexpr qsizetype maxEntries = 5'000;
constexpr qint64 maxBytes = 16LL * 1024 * 1024;

QString stampText(const FileStamp& stamp)
{
    return QStringLiteral("%1.%2").arg(stamp.seconds).arg(stamp.nanoseconds);
}

std::optional<FileStamp> parseStamp(const QString& text)
{
    const qsizetype dot = text.indexOf(u'.');
    bool secondsOk = false, nanosOk = false;
    const qint64 seconds = text.left(dot).toLongLong(&secondsOk);
    const uint nanos = dot > 0 ? text.mid(dot + 1).toUInt(&nanosOk) : 0;
    if (dot <= 0 || !secondsOk || !nanosOk || nanos >= 1'000'000'000)
        return std::nullopt;
    return FileStamp{seconds, nanos};
}

// Numbers as text: inode numbers and devices do not fit a JSON number's 53 bits.
std::optional<std::uint64_t> parseNumber(const QJsonValue& value)
{
    bool ok = false;
    const std::uint64_t number = value.toString().toULongLong(&ok);
    return ok ? std::optional(number) : std::nullopt;
}

QJsonObject toJson(const PlacementRecord::Entry& entry)
{
    return QJsonObject{
        {QStringLiteral("sourceDevice"), QString::number(std::uint64_t(entry.source.device))},
        {QStringLiteral("sourceInode"), QString::number(entry.source.inode)},
        {QStringLiteral("sourceStamp"), identityStampText(entry.source)},
        {QStringLiteral("size"), QString::number(entry.size)},
        {QStringLiteral("path"), entry.path},
        {QStringLiteral("copyInode"), QString::number(entry.copyInode)},
        {QStringLiteral("copyChange"), stampText(entry.copyChange)},
    };
}

std::optional<PlacementRecord::Entry> fromJson(const QJsonObject& object)
{
    const auto device = parseNumber(object.value(QStringLiteral("sourceDevice")));
    const auto inode = parseNumber(object.value(QStringLiteral("sourceInode")));
    auto source = parseIdentityStamp(object.value(QStringLiteral("sourceStamp")).toString());
    const auto size = parseNumber(object.value(QStringLiteral("size")));
    const QString path = object.value(QStringLiteral("path")).toString();
    const auto copyInode = parseNumber(object.value(QStringLiteral("copyInode")));
    const auto copyChange = parseStamp(object.value(QStringLiteral("copyChange")).toString());
    const QStringList parts = path.split(u'/');
    if (!device || !inode || !source || !size || !copyInode || !copyChange || parts.size() < 2 ||
        parts.contains(QString()) || parts.contains(QStringLiteral(".")) || parts.contains(QStringLiteral("..")))
        return std::nullopt;
    source->device = std::int64_t(*device);
    source->inode = *inode;
    return PlacementRecord::Entry{*source, qint64(*size), path, *copyInode, *copyChange};
}

}  // namespace

PlacementRecord::PlacementRecord(const QString& backupFolder, bool identitiesKept) : folder_(backupFolder)
{
    if (!identitiesKept)
        return;
    const QString path = folder_ + u'/' + fileName;
    const auto data = StoredFile::read(path, maxBytes, StoredFile::Links::refuse);
    if (!data) {
        // An unreadable record is left as it is, and not replaced.
        if (data.error() == StoredFile::ReadError::missing)
            trusted_ = writable_ = begunHere_ = true;
        else if (data.error() != StoredFile::ReadError::unreadable)
            trusted_ = writable_ = StoredFile::setAside(path).has_value();
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*data, &error);
    const QJsonValue placed = document.object().value(QStringLiteral("placed"));
    bool whole = error.error == QJsonParseError::NoError && document.isObject() && placed.isArray();
    for (const QJsonValue value : placed.toArray()) {
        const auto entry = whole && value.isObject() ? fromJson(value.toObject()) : std::nullopt;
        if (!entry) {
            whole = false;
            break;
        }
        entries_.push_back(*entry);
    }
    if (!whole) {
        // Nothing of a damaged record is trusted, and it is kept (set aside) for whoever looks into it.
        entries_.clear();
        trusted_ = writable_ = StoredFile::setAside(path).has_value();
        return;
    }
    trusted_ = writable_ = true;
}

std::optional<PlacementRecord::Entry> PlacementRecord::find(const FileIdentity& source, qint64 size) const
{
    std::lock_guard guard(lock_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->size == size && it->source.device == source.device && it->source.inode == source.inode &&
            sameFile(it->source, source))
            return *it;
    return std::nullopt;
}

void PlacementRecord::add(Entry entry)
{
    std::lock_guard guard(lock_);
    if (!writable_)
        return;
    std::erase_if(entries_, [&](const Entry& kept) { return kept.path == entry.path; });
    entries_.push_back(std::move(entry));
    if (qsizetype(entries_.size()) > maxEntries)
        entries_.erase(entries_.begin(), entries_.end() - maxEntries);
    write();
}

void PlacementRecord::drop(const QString& path)
{
    std::lock_guard guard(lock_);
    if (!writable_ || std::erase_if(entries_, [&](const Entry& kept) { return kept.path == path; }) == 0)
        return;
    if (entries_.empty() && begunHere_)
        writable_ = QFile::remove(folder_ + u'/' + fileName);
    else
        write();
}

void PlacementRecord::write()
{
    QJsonArray placed;
    for (const Entry& kept : entries_)
        placed.append(toJson(kept));
    const QByteArray data =
        QJsonDocument(QJsonObject{{QStringLiteral("placed"), placed}}).toJson(QJsonDocument::Compact);
    // A full disk or a refused name costs the record, never the copy. Not synced: each placed copy writes it,
    // and a record a crash lost or left empty only sends the retry back to its search, which removes nothing.
    if (!AtomicWriter::write(folder_ + u'/' + fileName, data, AtomicWriter::Durability::cached))
        writable_ = false;
}

bool PlacementRecord::provesOurs(const Entry& entry, const struct stat& st, dev_t backupDevice) const
{
    return trusted_ && S_ISREG(st.st_mode) && st.st_dev == backupDevice && st.st_ino == entry.copyInode &&
           st.st_ctim.tv_sec == entry.copyChange.seconds &&
           std::uint32_t(st.st_ctim.tv_nsec) == entry.copyChange.nanoseconds;
}

}  // namespace tarnwick::TransferService
