/*
 * Finds AppImage files in a user's folders and splits their file names into an app name and a
 * version. The search looks one level deep in each folder, resolves links, lets the file's first
 * bytes decide whether it counts, and merges hits by real path. Both name functions cut the stem
 * at the same place, so name and version cannot overlap.
 */
#include "uninstaller/AppImages.h"

#include "apps/DesktopEntryIndex.h"
#include "platform/fs/DirWalker.h"
#include "platform/home/XdgDirs.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::AppImages {

bool hasAppImageMagic(const QString& path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is checked
    // afterwards on the descriptor, so it belongs to the very file that is read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    unsigned char head[11] = {};
    const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, head, sizeof head, 0) == sizeof head;
    ::close(fd);
    return read && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F' && head[8] == 'A' &&
           head[9] == 'I' && (head[10] == 0x01 || head[10] == 0x02);
}

QStringList standardFolders(const QString& home)
{
    return {home + QStringLiteral("/Applications"), home + QStringLiteral("/AppImages"),
            home + QStringLiteral("/.local/bin")};
}

namespace {

// The stem without its architecture at the end, which is no version, and where its version starts: after the
// first "-" or "_" followed by a digit (the length when there is none).
std::pair<QString, qsizetype> splitStem(const QString& stem)
{
    QString rest = stem;
    // The architecture has to go first: in "Notes-x86_64" the "_" before "64" would otherwise pass
    // for a version start and give the name "Notes-x86".
    for (const char* arch : {"x86_64", "amd64", "aarch64", "arm64", "armhf", "i386", "i686"})
        for (const QChar separator : {u'-', u'_', u'.'}) {
            const QString suffix = separator + QLatin1String(arch);
            if (rest.size() > suffix.size() && rest.endsWith(suffix, Qt::CaseInsensitive))
                rest.chop(suffix.size());
        }
    // Starting at 1 keeps the name from being empty. "Notes-2.0.1" is cut at index 5.
    for (qsizetype i = 1; i + 1 < rest.size(); ++i)
        if ((rest[i] == u'-' || rest[i] == u'_') && rest[i + 1].isDigit())
            return {rest, i};
    return {rest, rest.size()};
}

}  // namespace

QString nameFromStem(const QString& stem)
{
    const auto [rest, at] = splitStem(stem);
    return rest.left(at);
}

QString versionFromStem(const QString& stem)
{
    const auto [rest, at] = splitStem(stem);
    // Without a version the cut is the stem's length, and mid() past the end gives an empty
    // string.
    return rest.mid(at + 1);
}

QList<AppImageFile> find(const QString& home, const QStringList& folders)
{
    const QString realHome = resolvedPath(home);
    const QStringList searched = folders.isEmpty() ? standardFolders(home) : folders;
    QList<AppImageFile> found;
    QHash<QString, qsizetype> byPath;
    for (const QString& folder : searched) {
        const QString realFolder = resolvedPath(folder);
        if (!isWithin(realFolder, realHome))
            continue;
        const auto children = DirWalker::list(realFolder, {.skipHidden = true});
        if (!children)
            continue;
        for (const DirWalker::Entry& child : *children) {
            QString path = child.path;
            const bool link = S_ISLNK(child.st.st_mode);
            if (link) {
                path = resolvedPath(child.path);
                if (path == child.path || !isStrictlyWithin(path, realHome))
                    continue;
            } else if (!S_ISREG(child.st.st_mode)) {
                continue;
            }
            if (!hasAppImageMagic(path))
                continue;
            // Holds the file's index in the result, which stays valid because entries are only
            // appended. A file met both directly and through a link becomes one entry with that
            // link noted, in whichever order they come.
            qsizetype at = byPath.value(path, -1);
            if (at < 0) {
                AppImageFile file;
                file.path = path;
                QString stem = path.section(u'/', -1);
                if (stem.endsWith(QLatin1String(".appimage"), Qt::CaseInsensitive))
                    stem.chop(9);
                file.stem = stem;
                at = found.size();
                byPath.insert(path, at);
                found << file;
            }
            if (link && !found[at].links.contains(child.path))
                found[at].links << child.path;
        }
    }
    return found;
}

}  // namespace tarnwick::AppImages
