#include "scan/SpecialScanSupport.h"

#include "scan/SizeAccountant.h"
#include "scan/ScanPaths.h"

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
    match.fileIdentity = ScanPaths::fileIdentity(path);
    return match;
}

bool holdsData(const SizeAccountant::Measurement& measured)
{
    return measured.usage.allocatedBytes - measured.folderBytes >= 1;
}

}  // namespace

ScanEngine::MatchedFile measuredMatch(const QString& path, bool isDirectory)
{
    return matchOf(path, isDirectory, SizeAccountant::measure(path));
}

std::optional<ScanEngine::MatchedFile> matchHoldingData(const QString& path, bool isDirectory)
{
    const SizeAccountant::Measurement measured = SizeAccountant::measureReporting(path);
    if (!holdsData(measured))
        return std::nullopt;
    return matchOf(path, isDirectory, measured.usage);
}

QList<ScanEngine::MatchedFile> matchesHoldingData(const QStringList& paths, bool isDirectory)
{
    const QList<SizeAccountant::Measurement> measured = SizeAccountant::measureAllReporting(paths);
    QList<ScanEngine::MatchedFile> matches;
    matches.reserve(paths.size());
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (holdsData(measured[i]))
            matches.append(matchOf(paths[i], isDirectory, measured[i].usage));
    }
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
