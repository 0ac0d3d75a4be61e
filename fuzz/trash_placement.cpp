// Putting an item into a Trash whose files/ and info/ already hold what another program of the user
// left there: files, folders and links under any name, records without items and items without records.
// The first line of the input is the item's name; each further line plants one entry, its first byte
// saying what and where ('f' file, 'd' folder, 'l' link in files/; 'i', 'D', 'L' the same in info/).
#include "FuzzSupport.h"
#include "platform/fs/Trash.h"
#include "platform/fs/TrashPlacement.h"

#include <QDateTime>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool plainName(const QByteArray& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0') &&
           name.size() < 250;
}

// What is in a folder, by raw name (names that do not decode included): name to file type.
std::map<QByteArray, mode_t> contents(const QString& folder)
{
    std::map<QByteArray, mode_t> out;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        std::abort();
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        struct stat st {};
        if (name != "." && name != ".." && ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            out[name] = st.st_mode & S_IFMT;
    }
    ::closedir(dir);
    return out;
}

// Empties a folder by raw name; what is planted is at most one level deep.
void empty(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    for (const auto& [name, type] : contents(folder))
        ::unlinkat(fd, name.constData(), type == S_IFDIR ? AT_REMOVEDIR : 0);
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarnwick;
    const QList<QByteArray> lines = fuzz::bytes(data, size).split('\n');
    const QByteArray rawName = lines.value(0);
    if (!plainName(rawName) || QFile::encodeName(QFile::decodeName(rawName)) != rawName || lines.size() > 40)
        return -1;
    const QString trash = fuzz::scratchFolder() + QStringLiteral("/Trash");
    const QString files = trash + QStringLiteral("/files"), info = trash + QStringLiteral("/info");
    const QString item = fuzz::scratchFolder() + QStringLiteral("/item");
    // Made after the scratch folder, so gone before it: what the last input planted is removed by raw
    // name, which the scratch folder's own removal could not do for names that do not decode.
    static const struct Emptied {
        QString files, info;
        ~Emptied() { empty(files), empty(info); }
    } atExit{files, info};
    empty(files);
    empty(info);
    fuzz::clearScratch();
    if (!QDir().mkpath(files) || !QDir().mkpath(info))
        std::abort();
    fuzz::writeFile(item, "the item");
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const QByteArray name = line.mid(1);
        if (line.isEmpty() || !plainName(name))
            continue;
        const bool inInfo = line[0] == 'i' || line[0] == 'D' || line[0] == 'L';
        const QByteArray at = QFile::encodeName(inInfo ? info : files) + '/' + name;
        switch (line[0]) {
        case 'f':
        case 'i': {
            const int fd = ::open(at.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
            break;
        }
        case 'd':
        case 'D': ::mkdir(at.constData(), 0700); break;
        case 'l':
        case 'L': ::symlink("/nonexistent/target", at.constData()); break;
        default: break;
        }
    }
    const auto filesBefore = contents(files);
    auto infoBefore = contents(info);

    const int filesFd = ::open(QFile::encodeName(files).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int infoFd = ::open(QFile::encodeName(info).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (filesFd < 0 || infoFd < 0)
        std::abort();
    const QByteArray record = Trash::infoRecord(QStringLiteral("/home/u/") + QFile::decodeName(rawName),
                                                QDateTime::fromSecsSinceEpoch(1767225600));
    const QByteArray itemNative = QFile::encodeName(item);
    const auto placed = Trash::placeUnderFreeName(
        filesFd, infoFd, QFile::decodeName(rawName), record, nullptr, [&](const QString& candidate) {
            const QByteArray target = QFile::encodeName(candidate);
            if (::renameat2(AT_FDCWD, itemNative.constData(), filesFd, target.constData(), RENAME_NOREPLACE) == 0)
                return Trash::Placement{};
            return Trash::Placement{errno, false};
        });
    ::close(filesFd);
    ::close(infoFd);

    auto filesAfter = contents(files), infoAfter = contents(info);
    if (placed) {
        // The item and its record under one new name, free in both folders before; nothing else touched.
        const QByteArray name = QFile::encodeName(*placed);
        if (filesBefore.count(name) || infoBefore.count(name + ".trashinfo") || filesAfter[name] != S_IFREG ||
            infoAfter[name + ".trashinfo"] != S_IFREG || QFile::exists(item))
            std::abort();
        QFile written(info + u'/' + *placed + QStringLiteral(".trashinfo"));
        // The record as given, and the line that marks it as this program's mover's.
        if (!written.open(QIODevice::ReadOnly) ||
            written.readAll() != record + Trash::moverRecordLine + '\n')
            std::abort();
        filesAfter.erase(name);
        infoAfter.erase(name + ".trashinfo");
        // A record without its item under a name tried before, empty as a mover killed before it wrote it
        // leaves one, is taken for this item's own and goes once the item is in; nothing else may.
        for (qint64 n = 1; Trash::candidateName(QFile::decodeName(rawName), n) != *placed; ++n) {
            const QByteArray tried = QFile::encodeName(Trash::candidateName(QFile::decodeName(rawName), n));
            if (!filesBefore.count(tried) && infoBefore.count(tried + ".trashinfo") &&
                infoBefore.at(tried + ".trashinfo") == S_IFREG && !infoAfter.count(tried + ".trashinfo"))
                infoBefore.erase(tried + ".trashinfo");
        }
    } else if (!QFile::exists(item)) {
        std::abort();  // a failure leaves the item where it was
    }
    if (filesAfter != filesBefore || infoAfter != infoBefore)
        std::abort();
    return 0;
}
