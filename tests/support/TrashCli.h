#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tarnwick::test {

// Runs a trash-cli tool (trash-list, trash-restore, ...) with `home` as the user's home and `dataHome`, when
// given, as XDG_DATA_HOME; its standard output.
QString trashTool(const QString& tool, const QString& home, const QStringList& args = {}, const QByteArray& input = {},
                  const QString& workDir = {}, const QString& dataHome = {});

// The original paths below `home` that trash-list shows, sorted. trash-list also reads the Trash of every
// mounted volume, where tests running beside this one may keep entries of their own.
QStringList trashListedOriginals(const QString& home, const QString& dataHome = {});

// Empties the Trash of `home` with trash-empty, run as a user id no one else uses: trash-empty also empties
// every mounted volume's Trash of its user, which for root would reach other tests' disks. The home (the
// Trash included, and whatever is mounted below the home) is given to that user first, and its parent
// folders made passable. True when trash-empty ran and succeeded.
bool emptyTrashAsOwnUser(const QString& home);

}  // namespace tarnwick::test
