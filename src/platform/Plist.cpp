#include "platform/Plist.h"

#include <QDateTime>
#include <QFile>

#include <plist/plist.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

namespace tarnwick::Plist {
namespace {

// Property-list dates count seconds from 2001-01-01 UTC.
constexpr qint64 kReferenceDateUnix = 978307200;
constexpr int kMaxDepth = 256;

QString takeString(char* raw) {
    const QString s = raw ? QString::fromUtf8(raw) : QString();
    std::free(raw);
    return s;
}

QVariant convert(plist_t node, int depth) {
    if (!node || depth > kMaxDepth) return {};
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        char* raw = nullptr;
        plist_get_string_val(node, &raw);
        return QVariant(takeString(raw));
    }
    case PLIST_KEY: {
        char* raw = nullptr;
        plist_get_key_val(node, &raw);
        return QVariant(takeString(raw));
    }
    case PLIST_DATA: {
        char* raw = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &raw, &length);
        QByteArray bytes(raw, static_cast<qsizetype>(length));
        std::free(raw);
        return QVariant(bytes);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        const qint64 ms = (kReferenceDateUnix + sec) * 1000 + usec / 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(n);
        for (uint32_t i = 0; i < n; ++i) list << convert(plist_array_get_item(node, i), depth + 1);
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            map.insert(takeString(key), convert(value, depth + 1));
        }
        std::free(it);
        return QVariant(map);
    }
    default:
        return {};
    }
}

}  // namespace

std::expected<QVariant, QString> parse(const QByteArray& bytes) {
    if (bytes.isEmpty()) return std::unexpected(QStringLiteral("empty property list"));
    if (bytes.size() > 0x7fffffff) return std::unexpected(QStringLiteral("property list too large"));
    plist_t root = nullptr;
    const auto length = static_cast<uint32_t>(bytes.size());
    if (plist_is_binary(bytes.constData(), length))
        plist_from_bin(bytes.constData(), length, &root);
    else
        plist_from_xml(bytes.constData(), length, &root);
    if (!root) return std::unexpected(QStringLiteral("not a property list"));
    std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
    QVariant value = convert(root, 0);
    if (!value.isValid()) return std::unexpected(QStringLiteral("unsupported property list"));
    return value;
}

std::expected<QVariant, QString> readFile(const QString& path) {
    // Other programs' files: opened non-blocking and read only when a regular file, since a FIFO or
    // a device named "x.plist" would block or never end.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(QStringLiteral("cannot open property list"));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(QStringLiteral("property list is not a regular file"));
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::unexpected(QStringLiteral("cannot open property list"));
    }
    // Property lists of bundles, launch items and backups are small; refuse anything absurd.
    constexpr qint64 kMaxBytes = 64 * 1024 * 1024;
    const QByteArray bytes = file.read(kMaxBytes + 1);
    if (bytes.size() > kMaxBytes) return std::unexpected(QStringLiteral("property list too large"));
    return parse(bytes);
}

}  // namespace tarnwick::Plist
