#pragma once
#include "platform/fs/MountInfo.h"

#include <QString>

#include <optional>

namespace tarnwick {

// The format of a mounted file system as blkid names it ("vfat", "exfat", "ntfs", "ext4", ...). A kernel
// mount says it in its type; a FUSE mount ("fuseblk") serves a device whose format is read from udev's record
// of it, else from its superblock (read only, and only from the device node the mount names), else from
// the FUSE driver's subtype ("fuse.fusefat"). Empty when none of them tells.
QString volumeFormat(const MountEntry& entry, const QString& udevDataRoot = QStringLiteral("/run/udev/data"));

// The format of the file system holding an open descriptor, read from the process's mount table.
QString volumeFormatOf(int fd);

// Whether a FUSE driver, a process of its own, serves the file system holding `fd`: it answers the calls made
// there in turn, and a sync may flush its whole device.
bool servedByFuse(int fd);

// Recognises exFAT, NTFS and FAT (12, 16, 32) by the first sector of a device or image.
QString formatFromBootSector(const QByteArray& sector);

// The name users know a format by: "FAT", "exFAT", "NTFS", "ext4", "Btrfs", "XFS"; else the format itself.
QString formatDisplayName(const QString& format);

// `name` with each character FAT and exFAT refuse (\ : * ? " < > |, control characters) and each trailing dot
// or space replaced by "_", as file managers copy such a name; `asciiOnly` replaces every other character
// outside ASCII too, for drivers that take no other (fusefat).
QString nameForStrictDisks(const QString& name, bool asciiOnly = false);

// Whether the format's drivers give a file the same inode number on every mount (ext4, NTFS's record
// numbers), so that a number noted on one mount still names that file on the next. FAT's and exFAT's
// drivers number files as they meet them.
bool keepsInodeNumbers(const QString& format);

// The largest file the format can hold, where it has a limit below what a disk holds (FAT: 4 GiB less a byte).
std::optional<qint64> largestFileOf(const QString& format);

}  // namespace tarnwick
