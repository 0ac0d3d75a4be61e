/*
 * Takes a file's stamp with one stat call and compares two stamps field by field.
 */
#include "platform/fs/ParsedFiles.h"

#include <QFile>

#include <sys/stat.h>

namespace tarnwick {

bool ContentStamp::operator==(const ContentStamp& o) const
{
    // The change time also catches a same-size rewrite whose modification time was set back.
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
}

std::optional<ContentStamp> contentStamp(const QString& path)
{
    struct stat st {};
    // Any failure gives none, such as a folder that denies search.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return ContentStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace tarnwick
