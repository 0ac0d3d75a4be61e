#pragma once

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "rules/CleanupRuleSet.h"
#include "support/FileFixtures.h"
#include "rules/RuleAction.h"
#include "rules/RuleItem.h"
#include "rules/RulePath.h"

#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace tarnwick::test {

inline QString writeFixtureFile(const QString& path, const QByteArray& content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
    return path;
}

inline QString makeFixtureDir(const QString& path)
{
    QDir().mkpath(path);
    return path;
}

inline void setModified(const QString& path, const QDateTime& when)
{
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = when.toSecsSinceEpoch();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

inline RulePath absPath(const QString& value, qint64 level)
{
    RulePath path;
    path.type = PathKind::abs;
    path.value = value;
    path.level = level;
    return path;
}

inline RulePath specialPath(const QString& kind, std::optional<QString> scope, std::optional<QString> value1)
{
    RulePath path;
    path.type = PathKind::special;
    path.specialKind = kind;
    path.specialScope = std::move(scope);
    path.value1 = std::move(value1);
    return path;
}

inline RuleAction makeAction(const QString& id, QList<RulePath> paths, ActionType type = ActionType::dir)
{
    RuleAction action;
    action.id = id;
    action.titleKey = id + QStringLiteral(".title");
    action.type = type;
    action.paths = std::move(paths);
    return action;
}

inline RuleItem makeItem(const QString& id, QList<RuleAction> actions)
{
    RuleItem item;
    item.id = id;
    item.titleKey = id + QStringLiteral(".title");
    item.tipsKey = id + QStringLiteral(".tips");
    item.actions = std::move(actions);
    return item;
}

inline CleanupRuleSet rulesWithFilters(QMap<QString, RuleFilter> filters = {})
{
    CleanupRuleSet rules = CleanupRuleSet::empty();
    rules.filters = std::move(filters);
    return rules;
}

// Lets the unprivileged test user reach a folder created by root with 0700.
inline void openUpForOthers(const QString& path)
{
    ::chmod(QFile::encodeName(path).constData(), 0755);
}

}  // namespace tarnwick::test
