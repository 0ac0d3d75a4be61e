#pragma once
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick {

enum class LogLevel { Debug, Info, Default, Error, Fault };

// Where log lines go: the system log (journald reads it) in programs, memory in tests.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(LogLevel level, const QString& category, const QString& message) = 0;
};

// Lines to the system log under the program's ident.
class SysLogSink : public LogSink {
public:
    // The ident stays valid for the sink's life. `alsoStandardError` copies every line to standard error,
    // for test builds whose machine may have no syslog daemon.
    explicit SysLogSink(const QString& ident, bool alsoStandardError = false);
    ~SysLogSink() override;
    void write(LogLevel level, const QString& category, const QString& message) override;

private:
    QByteArray ident_;
};

// Lines kept in memory, for tests.
class MemoryLogSink : public LogSink {
public:
    struct Line {
        LogLevel level;
        QString category;
        QString message;
    };
    void write(LogLevel level, const QString& category, const QString& message) override;
    std::vector<Line> lines() const;
    // Whether a line of that level with exactly that message was written.
    bool contains(LogLevel level, const QString& message) const;

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// A logger of one category. Messages use the unified-logging format texts ("%{public}s", "%{public}f",
// "%d", "%ld"); the arguments fill them in order and are never parsed as formats themselves.
class Logger {
public:
    Logger() = default;
    Logger(std::shared_ptr<LogSink> sink, QString category) : sink_(std::move(sink)), category_(std::move(category)) {}

    // Fills the format and writes the line to the sink; nothing without a sink.
    void log(LogLevel level, const char* format, const QVariantList& arguments = {}) const;
    void info(const char* format, const QVariantList& arguments = {}) const { log(LogLevel::Info, format, arguments); }
    void notice(const char* format, const QVariantList& arguments = {}) const
    {
        log(LogLevel::Default, format, arguments);
    }
    void error(const char* format, const QVariantList& arguments = {}) const
    {
        log(LogLevel::Error, format, arguments);
    }

    // The format with its tokens replaced by the arguments in turn.
    static QString fill(const char* format, const QVariantList& arguments);

private:
    std::shared_ptr<LogSink> sink_;
    QString category_;
};

}  // namespace tarnwick
