#pragma once
#include <QString>

#include <cstdint>
#include <optional>

#include "platform/fs/FileIdentity.h"

namespace tarnwick {

// One item the helper is asked to move: "TWK2|<device>|<inode>|<path>", or "TWK3|<device>|<inode>|<stamp>|<path>"
// where the stamp (identityStampText) adds the type and birth or change time the scan saw, so a file
// written anew under a reused inode number is told apart. The device is signed and the inode unsigned,
// both 64-bit, so every value lstat can give survives the round trip.
struct TrashPayloadFields {
    QString path;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    // The whole identity (device and inode included) when the payload carries a stamp.
    std::optional<FileIdentity> identity;
};

inline constexpr char kTrashPayloadTag[] = "TWK2";
inline constexpr char kTrashPayloadStampedTag[] = "TWK3";

QString formatTrashPayload(const QString& path, std::int64_t device, std::uint64_t inode);
// With the stamp when the identity holds a time, else the plain form.
QString formatTrashPayload(const QString& path, const FileIdentity& identity);

// The path is everything after the last field's "|", unchanged; it must begin with "/" and hold no NUL.
std::optional<TrashPayloadFields> parseTrashPayload(const QString& payload);

// Decimal integers as the payload writes them: optional sign ("+" only for the unsigned form), ASCII digits.
std::optional<std::int64_t> parseSignedDecimal(QStringView text);
std::optional<std::uint64_t> parseUnsignedDecimal(QStringView text);

}  // namespace tarnwick
