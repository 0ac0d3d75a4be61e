#pragma once
#include "platform/system/HelperServiceManager.h"

#include <QFile>
#include <QObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>

#include <signal.h>

namespace tarnwick::test {

// The systemd backend over stand-ins for systemctl and pkexec that answer only once the window lets them: each
// run waits until a timer on the GUI thread releases it, as a loaded machine and a user typing a password keep
// the window waiting. A GUI thread that waited on one of them would never release it, so that run ends
// unreleased (its caller's time limit, or the stand-in's own after two minutes) and
// `everyRunWasReleasedByTheWindow` says so. systemctl keeps the unit's state in a file beside it; pkexec runs the
// systemctl it was given, or, once `holdPrompt` is called, waits like a prompt nobody answers.
class SlowHelperService : public QObject {
public:
    SlowHelperService()
    {
        const QByteArray wait = "token=$$.$(date +%s%N)\n"
                                "echo $token >> \"$here/started\"\n"
                                "n=0\n"
                                "while [ ! -e \"$here/go.$token\" ]; do\n"
                                "  sleep 0.01; n=$((n + 1)); [ $n -lt 12000 ] || exit 75\n"
                                "done\n"
                                "echo $token >> \"$here/released\"\n";
        write("systemctl",
              "here=$(dirname \"$0\")\n" + wait +
                  "case \"$1\" in\n"
                  "is-enabled) if [ -e \"$here/enabled\" ]; then echo enabled; else echo disabled; exit 1; "
                  "fi ;;\n"
                  "enable) touch \"$here/enabled\" ;;\n"
                  "esac\n");
        write("pkexec", "here=$(dirname \"$0\")\n"
                        "echo $$ >> \"$here/prompts\"\n"
                        "if [ -e \"$here/hold\" ]; then exec sleep 600; fi\n" +
                            wait + "exec \"$@\"\n");
        SystemdHelperServiceManager::Tools tools;
        tools.systemctl = dir_.filePath("systemctl");
        tools.pkexec = dir_.filePath("pkexec");
        manager = std::make_shared<SystemdHelperServiceManager>(tools);
        connect(&release_, &QTimer::timeout, this, [this] {
            for (const QByteArray& token : lines("started"))
                if (!released_.contains(token)) {
                    released_.insert(token);
                    write(("go." + token).constData(), "");
                }
        });
        release_.start(10);
    }

    std::shared_ptr<SystemdHelperServiceManager> manager;

    void holdPrompt() { write("hold", ""); }
    // As an administrator enabling or disabling the unit outside the program.
    void setEnabled(bool enabled)
    {
        if (enabled)
            write("enabled", "");
        else
            QFile::remove(dir_.filePath("enabled"));
    }
    bool enabled() const { return QFile::exists(dir_.filePath("enabled")); }
    // The process ids of the prompts asked for, in order.
    QList<pid_t> prompts() const
    {
        QList<pid_t> pids;
        for (const QByteArray& line : lines("prompts"))
            pids << pid_t(line.toInt());
        return pids;
    }
    static bool running(pid_t pid) { return ::kill(pid, 0) == 0; }
    // Every run of a stand-in so far went on only after the GUI thread, running its events, released it: the
    // window never waited on one. False also when no run was made at all.
    bool everyRunWasReleasedByTheWindow() const
    {
        const QList<QByteArray> started = lines("started");
        QList<QByteArray> released = lines("released");
        QList<QByteArray> sorted = started;
        std::sort(sorted.begin(), sorted.end());
        std::sort(released.begin(), released.end());
        return !started.isEmpty() && sorted == released;
    }

private:
    QList<QByteArray> lines(const char* name) const
    {
        QFile file(dir_.filePath(QString::fromLatin1(name)));
        QList<QByteArray> found;
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    found << line;
        return found;
    }
    void write(const char* name, const QByteArray& body)
    {
        QFile file(dir_.filePath(QString::fromLatin1(name)));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        file.write(body.isEmpty() ? body : "#!/bin/sh\n" + body);
        file.close();
        if (!body.isEmpty())
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QTemporaryDir dir_;
    QTimer release_;
    QSet<QByteArray> released_;
};

}  // namespace tarnwick::test
