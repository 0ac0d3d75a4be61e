#pragma once
#include "platform/fs/ParsedFiles.h"
#include "uninstaller/AppInventory.h"
#include "uninstaller/FootprintNames.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

namespace tarnwick {

// What the footprint scans of one pass read of other programs' files and of the listed apps: every app's
// scan, and every check whether another listed app shares an item, asks about the same launcher entries,
// units and names, so each is read or gathered once. Safe to use from several threads (a scan that lost
// its race may still run beside the next).
class FootprintReadings {
public:
    // What a launcher entry starts.
    struct Launcher {
        QString flatpakApp;      // the Flatpak app that exported it
        QString commandFlatpak;  // the Flatpak app its command runs
        QString program;         // the program its command starts, every link resolved; empty when none
    };

    // None when the file is no readable launcher entry.
    std::shared_ptr<const Launcher> launcher(const QString& path, const QStringList& searchPath) const;
    // The program a systemd unit starts, every link resolved; none when it names none.
    std::shared_ptr<const QString> unitProgram(const QString& path, const QString& home) const;
    // The app's names as its items are matched by, gathered once per app of the pass.
    std::shared_ptr<const footprint_names::Targets> targets(const AppInventory::AppRecord& app) const;

    // How many files were read (for those who must know that each was read once).
    int fileReads() const { return launchers_.parses() + units_.parses(); }

private:
    ParsedFiles<Launcher> launchers_;
    ParsedFiles<QString> units_;
    mutable std::mutex lock_;
    mutable QHash<QString, std::shared_ptr<const footprint_names::Targets>> targets_;
};

}  // namespace tarnwick
