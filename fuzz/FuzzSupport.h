#pragma once
// Shared pieces of the fuzz targets: the input as Qt bytes and a private scratch folder for the
// parsers that read files.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace tarnwick::fuzz {

inline QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// One folder per process, removed at exit; each run empties it again.
inline const QString& scratchFolder()
{
    static const QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick-fuzz-XXXXXX"));
    static const QString path = dir.isValid() ? dir.path() : (std::abort(), QString());
    return path;
}

inline void clearScratch()
{
    QDir folder(scratchFolder());
    for (const QString& name :
         folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        QFileInfo info(folder.filePath(name));
        if (info.isDir() && !info.isSymLink())
            QDir(info.filePath()).removeRecursively();
        else
            QFile::remove(info.filePath());
    }
}

inline void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        std::abort();
}

// Splits the input at the first `separator`: what comes before it and what follows (all of it when absent).
inline std::pair<QByteArray, QByteArray> splitAt(const QByteArray& input, char separator)
{
    const qsizetype at = input.indexOf(separator);
    if (at < 0)
        return {QByteArray(), input};
    return {input.first(at), input.sliced(at + 1)};
}

}  // namespace tarnwick::fuzz
