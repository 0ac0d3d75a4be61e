#include "scan/SpecialScanSupport.h"

#include "scan/SizeAccountant.h"

#include <QFile>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>

namespace tarnwick::SpecialScanSupport {

bool isFolder(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

ScanEngine::MatchedFile matchOf(const QString& path, bool isDirectory, const SizeAccountant::Usage& usage)
{
    ScanEngine::MatchedFile match;
    match.url = QUrl::fromLocalFile(path);
    match.path = path;
    match.sizeBytes = usage.allocatedBytes;
    match.logicalBytes = usage.logicalBytes;
    match.reclaimableBytes = usage.allocatedBytes;
    match.isDirectory = isDirectory;
    match.fileIdentity = ScanEngine::fileIdentity(path);
    return match;
}

}  // namespace

ScanEngine::MatchedFile measuredMatch(const QString& path, bool isDirectory)
{
    return matchOf(path, isDirectory, SizeAccountant::measure(path));
}

QList<ScanEngine::MatchedFile> measuredMatches(const QStringList& paths, bool isDirectory)
{
    const QList<SizeAccountant::Usage> usages = SizeAccountant::measureAll(paths);
    QList<ScanEngine::MatchedFile> matches;
    matches.reserve(paths.size());
    for (qsizetype i = 0; i < paths.size(); ++i)
        matches.append(matchOf(paths[i], isDirectory, usages[i]));
    return matches;
}

void sortLargestFirst(QList<ScanEngine::MatchedFile>& matches)
{
    std::stable_sort(
        matches.begin(), matches.end(),
        [](const ScanEngine::MatchedFile& a, const ScanEngine::MatchedFile& b) { return a.sizeBytes > b.sizeBytes; });
}

QStringList listFolder(const ScanEngine& engine, const QString& folder, bool& incomplete)
{
    return engine.enumerate(folder, 1, false, [&incomplete] { incomplete = true; });
}

}  // namespace tarnwick::SpecialScanSupport
