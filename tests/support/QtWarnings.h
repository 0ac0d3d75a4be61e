#pragma once
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

namespace tarnwick::test {

// The warnings Qt (or anything logging through it) gives while `run` runs; they still reach the log.
inline QStringList qtWarningsDuring(const std::function<void()>& run)
{
    static QStringList* seen = nullptr;
    static QtMessageHandler previous = nullptr;
    QStringList warnings;
    seen = &warnings;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (type != QtDebugMsg && type != QtInfoMsg && seen)
            seen->append(message);
        if (previous)
            previous(type, context, message);
    });
    run();
    qInstallMessageHandler(previous);
    seen = nullptr;
    return warnings;
}

}  // namespace tarnwick::test
