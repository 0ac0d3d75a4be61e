#pragma once
#include <QString>

#include <cstdint>
#include <optional>

namespace tarnwick {

// One item the helper is asked to move: "TWK2|<device>|<inode>|<path>". The device is signed and the
// inode unsigned, both 64-bit, so every value lstat can give survives the round trip.
struct TrashPayloadFields {
    QString path;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
};

inline constexpr char kTrashPayloadTag[] = "TWK2";

QString formatTrashPayload(const QString& path, std::int64_t device, std::uint64_t inode);

// The path is everything after the third "|", unchanged; it must begin with "/" and hold no NUL.
std::optional<TrashPayloadFields> parseTrashPayload(const QString& payload);

// Decimal integers as the payload writes them: optional sign ("+" only for the unsigned form), ASCII digits.
std::optional<std::int64_t> parseSignedDecimal(QStringView text);
std::optional<std::uint64_t> parseUnsignedDecimal(QStringView text);

}  // namespace tarnwick
