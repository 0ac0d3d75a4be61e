#include "core/OperationLog.h"

#include "platform/home/AppPaths.h"
#include "platform/fs/AtomicWriter.h"
#include "platform/fs/FdIo.h"
#include "platform/fs/StoredFile.h"
#include "platform/system/QtHandoff.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QStringDecoder>
#include <QThread>
#include <QTimeZone>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

// The file keeps the reference date of the format it was designed with: 2001-01-01 00:00:00 UTC.
constexpr qint64 referenceDateMsecs = 978307200000;

const QString fileName = QStringLiteral("operation-log.jsonl");

bool isValidUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    return !decoder.hasError();
}

}  // namespace

QByteArray OperationLogEntry::encoded() const
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), id.toString(QUuid::WithoutBraces).toUpper());
    object.insert(QStringLiteral("time"), double(time.toMSecsSinceEpoch() - referenceDateMsecs) / 1000.0);
    object.insert(QStringLiteral("category"), category);
    object.insert(QStringLiteral("message"), message);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<OperationLogEntry> OperationLogEntry::decode(QByteArrayView line)
{
    if (!isValidUtf8(line))
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue id = object.value(QStringLiteral("id"));
    const QJsonValue time = object.value(QStringLiteral("time"));
    const QJsonValue category = object.value(QStringLiteral("category"));
    const QJsonValue message = object.value(QStringLiteral("message"));
    if (!id.isString() || !time.isDouble() || !category.isString() || !message.isString())
        return std::nullopt;

    const QString idText = id.toString();
    const QUuid uuid = QUuid::fromString(idText);
    static const QString nilText = QUuid().toString(QUuid::WithoutBraces);
    if (idText.size() != 36 || (uuid.isNull() && idText != nilText))
        return std::nullopt;
    const double seconds = time.toDouble();
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e14)
        return std::nullopt;

    OperationLogEntry entry;
    entry.id = uuid;
    entry.time = QDateTime::fromMSecsSinceEpoch(referenceDateMsecs + std::llround(seconds * 1000.0), Qt::UTC);
    entry.category = category.toString();
    entry.message = message.toString();
    return entry;
}

OperationLog::OperationLog(QObject* parent) : QObject(parent), clock_([] { return QDateTime::currentDateTimeUtc(); })
{
    // The data folder comes private (0700) or not at all; without one the log is kept in memory.
    const auto folder = AppPaths::dataFolder();
    open(folder ? *folder : QString());
}

OperationLog::OperationLog(const QString& folder, Clock clock, QObject* parent)
    : QObject(parent), clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
    open(folder);
}

void OperationLog::open(const QString& folder)
{
    if (folder.isEmpty())
        return;
    // Made 0700 only when it is a real folder of ours; a failure is no reason to keep no log.
    (void)AppPaths::privateFolder(folder);
    fileURL_ = QDir(folder).filePath(fileName);
    // Through the file's own descriptor: a link in its place keeps its target's mode.
    FdIo::setRegularFileMode(fileURL_, 0600);
    load();
}

OperationLog& OperationLog::shared()
{
    static OperationLog* instance = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        instance = new OperationLog();
        if (auto* app = QCoreApplication::instance(); app && app->thread() != QThread::currentThread())
            instance->moveToThread(app->thread());
    });
    return *instance;
}

void OperationLog::load()
{
    // Only the newest part of an oversized file is read; its oldest lines go at the next rewrite.
    const auto tail = StoredFile::readTail(fileURL_, maxFileBytes, StoredFile::Links::refuse);
    if (!tail) {
        // A FIFO, device, folder or link in the file's place is moved aside, unopened; the next append
        // starts a new file. A file we may not read is left as it is.
        if (tail.error() == StoredFile::ReadError::notRegular)
            (void)StoredFile::setAside(fileURL_);
        return;
    }
    const QByteArrayView all(tail->data);
    qsizetype start = 0;
    if (tail->cut) {
        // The window may start inside a line: its first line is dropped whole.
        start = all.indexOf('\n') + 1;
        if (start == 0)
            start = all.size();
    }

    // Line by line, so one damaged line costs only itself.
    QList<OperationLogEntry> loaded;
    while (start < all.size()) {
        qsizetype end = all.indexOf('\n', start);
        if (end < 0)
            end = all.size();
        if (end > start) {
            if (auto entry = OperationLogEntry::decode(all.sliced(start, end - start)))
                loaded.append(std::move(*entry));
        }
        start = end + 1;
    }
    std::reverse(loaded.begin(), loaded.end());
    entries_ = std::move(loaded);
    emit entriesChanged();
}

void OperationLog::append(const QString& category, const QString& message)
{
    OperationLogEntry entry{QUuid::createUuid(), clock_(), category, message};
    const QByteArray line = entry.encoded() + '\n';
    entries_.prepend(std::move(entry));
    emit entriesChanged();

    if (!fileURL_.isEmpty())
        appendToFile(line);
    trim();
}

void OperationLog::appendToFile(const QByteArray& line)
{
    const auto appended = StoredFile::appendLine(fileURL_, line, maxFileBytes, 0600);
    if (appended)
        return;
    switch (appended.error()) {
    case StoredFile::ReadError::missing: (void)AtomicWriter::write(fileURL_, line); return;
    case StoredFile::ReadError::notRegular:
        // Something was put in the file's place since the load: it goes aside, the log is written anew.
        if (!StoredFile::setAside(fileURL_))
            return;
        rewrite();
        return;
    case StoredFile::ReadError::tooLarge:
        // At its cap the file is written again from memory, which holds its newest lines.
        rewrite();
        return;
    case StoredFile::ReadError::unreadable:
        // A file we may not write stays as it is; the entry lives in memory only.
        return;
    }
}

void OperationLog::rewrite()
{
    QByteArray content;
    for (auto it = entries_.crbegin(); it != entries_.crend(); ++it)
        content += it->encoded() + '\n';
    (void)AtomicWriter::write(fileURL_, content);
}

void OperationLog::trim()
{
    if (entries_.size() <= maxEntries)
        return;
    entries_.resize(maxEntries);
    emit entriesChanged();
    if (!fileURL_.isEmpty())
        rewrite();
}

void OperationLog::post(const QString& category, const QString& message)
{
    QtHandoff::handed(&QtHandoff::guiQueue);
    QtHandoff::CopyIntoQt copying;
    QMetaObject::invokeMethod(
        this,
        [this, category, message] {
            QtHandoff::received(&QtHandoff::guiQueue);
            append(category, message);
        },
        Qt::QueuedConnection);
}

bool OperationLog::clear()
{
    entries_.clear();
    emit entriesChanged();
    if (fileURL_.isEmpty())
        return true;
    const QByteArray native = QFile::encodeName(fileURL_);
    if (::unlink(native.constData()) == 0 || errno == ENOENT)
        return true;
    // A folder we may not change still lets us empty a file we own, and an empty log is a cleared one.
    // Never a FIFO or a device: opened without blocking, and emptied only when it is a regular file.
    const int fd = ::open(native.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool emptied = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0;
    ::close(fd);
    return emptied;
}

QString OperationLog::exportText() const
{
    const QLocale locale = QLocale::system();
    QStringList lines;
    lines.reserve(entries_.size());
    for (const auto& entry : entries_) {
        lines << locale.toString(entry.time.toLocalTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                     QStringLiteral("  [") + entry.category + QStringLiteral("] ") + entry.message;
    }
    return lines.join(u'\n');
}

}  // namespace tarnwick
