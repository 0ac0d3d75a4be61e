#pragma once

#include <QString>
#include <QStringList>

namespace tarnwick::FullDiskAccess {

// What the probe tries, in order: one file read, then folder listings.
struct Targets {
    QString file;         // empty: no file is tried
    QStringList folders;  // the first one that lists ends the probe
};

// The protected places of a macOS home: the privacy database, then Safari, Mail and Messages.
Targets protectedHomeTargets(const QString& home);
// What a sandboxed build needs of the home: its data, cache and settings folders.
Targets sandboxHomeTargets(const QString& home);

// True when the file can be opened and read (one byte at most), or else when one of the folders can be
// listed. The file is opened non-blocking and read only when it is a regular file, so a FIFO or a
// device put there answers at once. Errors only mean "not granted".
bool probe(const Targets& targets);

// Where the probe looks; tests point it at a temporary home.
struct Environment {
    QString home;                                              // empty: the user's home folder
    QString sandboxMarker = QStringLiteral("/.flatpak-info");  // present only inside a sandbox
};

// Linux has no such gate, so outside a sandbox the answer is yes; inside one the home is probed.
bool isGranted(const Environment& environment = {});

}  // namespace tarnwick::FullDiskAccess
