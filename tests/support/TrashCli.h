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

}  // namespace tarnwick::test
