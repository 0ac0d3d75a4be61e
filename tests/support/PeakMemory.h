#pragma once
// How much memory a step took at its peak: the process's resident high-water mark is reset before it
// (/proc/self/clear_refs) and read after it (VmHWM), against the resident size it started from.
#include <QByteArray>
#include <QFile>

namespace tarnwick::test {

class PeakMemory {
public:
    PeakMemory()
    {
        QFile reset(QStringLiteral("/proc/self/clear_refs"));
        available_ = reset.open(QIODevice::WriteOnly) && reset.write("5") == 1;
        start_ = field("VmRSS:");
    }

    // False where the kernel does not let the peak be reset; growth() then means nothing.
    bool available() const { return available_ && start_ >= 0; }

    // Bytes the peak rose above the resident size at construction.
    qint64 growth() const { return field("VmHWM:") - start_; }

private:
    static qint64 field(const char* name)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(name))
                return line.mid(qsizetype(qstrlen(name))).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
        return -1;
    }

    bool available_ = false;
    qint64 start_ = -1;
};

}  // namespace tarnwick::test
