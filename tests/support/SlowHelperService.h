#pragma once
#include "platform/system/HelperServiceManager.h"

#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>

#include <signal.h>

namespace tarnwick::test {

// The systemd backend over stand-ins for systemctl and pkexec that each take `delay` seconds to answer, as a
// loaded machine and a user typing a password do. systemctl keeps the unit's state in a file beside it;
// pkexec runs the systemctl it was given, or, once `holdPrompt` is called, waits like a prompt nobody answers.
class SlowHelperService {
public:
    explicit SlowHelperService(int delay = 3)
    {
        const QByteArray wait = "sleep " + QByteArray::number(delay) + "\n";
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
        QFile file(dir_.filePath("prompts"));
        QList<pid_t> pids;
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    pids << pid_t(line.toInt());
        return pids;
    }
    static bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

private:
    void write(const char* name, const QByteArray& body)
    {
        QFile file(dir_.filePath(QString::fromLatin1(name)));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        file.write("#!/bin/sh\n" + body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QTemporaryDir dir_;
};

// Ticks every 50 ms on the GUI thread and keeps the longest time between two ticks: how long the window
// would have been frozen.
class GuiTicks : public QObject {
public:
    GuiTicks()
    {
        last_ = std::chrono::steady_clock::now();
        connect(&timer_, &QTimer::timeout, this, [this] {
            const auto now = std::chrono::steady_clock::now();
            longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_));
            last_ = now;
        });
        timer_.start(50);
    }
    std::chrono::milliseconds longestGap() const { return longest_; }

private:
    QTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::milliseconds longest_{0};
};

}  // namespace tarnwick::test
