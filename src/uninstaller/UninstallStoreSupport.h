#pragma once
#include "core/LanguageStore.h"
#include "platform/ThreadPriority.h"

#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

// What the uninstall store's files share.
namespace tarnwick::uninstallsupport {

inline QThreadPool& utilityPool()
{
    static QThreadPool pool;
    return pool;
}

template <typename F>
auto onUtility(F work)
{
    return QtConcurrent::run(&utilityPool(), [work = std::move(work)]() mutable {
        ThreadPriority::lowerCurrentThreadToUtility();
        return work();
    });
}

// The current language's text without English fallback; a missing key reads as itself.
inline QString bundleText(const QString& key)
{
    LanguageStore& language = LanguageStore::shared();
    (void)language.token();
    return language.bundle().text(key);
}

inline QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace tarnwick::uninstallsupport
