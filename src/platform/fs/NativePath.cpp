#include "platform/fs/NativePath.h"

#include <QFile>

namespace tarnwick {

std::optional<QByteArray> nativePath(const QString& path)
{
    if (path.contains(QChar(u'\0')))
        return std::nullopt;
    QByteArray encoded = QFile::encodeName(path);
    // The file-name codec maps nothing else to a zero byte, but the kernel must never see a shorter path.
    if (encoded.contains('\0'))
        return std::nullopt;
    return encoded;
}

}  // namespace tarnwick
