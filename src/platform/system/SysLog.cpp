/*
 * Fills a log text with its arguments and hands the line to a sink, which sends it to syslog or
 * keeps it in memory. Logger::log does the filling before the sink is called, so both kinds of
 * sink get finished text. The memory sink guards its lines with a mutex, so threads may write and
 * read them at the same time.
 */
#include "platform/system/SysLog.h"

#include <syslog.h>

namespace tarnwick {

// openlog keeps the pointer it is given rather than a copy, so the bytes live in ident_, which
// outlasts the closelog in the destructor.
SysLogSink::SysLogSink(const QString& ident, bool alsoStandardError) : ident_(ident.toUtf8())
{
    ::openlog(ident_.constData(), LOG_PID | LOG_NDELAY | (alsoStandardError ? LOG_PERROR : 0), LOG_DAEMON);
}

SysLogSink::~SysLogSink()
{
    ::closelog();
}

void SysLogSink::write(LogLevel level, const QString& category, const QString& message)
{
    int priority = LOG_NOTICE;
    switch (level) {
    case LogLevel::Debug: priority = LOG_DEBUG; break;
    case LogLevel::Info: priority = LOG_INFO; break;
    case LogLevel::Default: priority = LOG_NOTICE; break;
    case LogLevel::Error: priority = LOG_ERR; break;
    case LogLevel::Fault: priority = LOG_CRIT; break;
    }
    // Handed to syslog as the argument of "%s", so a percent sign in the message is not read as a
    // format.
    const QByteArray line = (u'[' + category + QStringLiteral("] ") + message).toUtf8();
    ::syslog(priority, "%s", line.constData());
}

void MemoryLogSink::write(LogLevel level, const QString& category, const QString& message)
{
    std::lock_guard lock(mutex_);
    lines_.push_back({level, category, message});
}

std::vector<MemoryLogSink::Line> MemoryLogSink::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

bool MemoryLogSink::contains(LogLevel level, const QString& message) const
{
    std::lock_guard lock(mutex_);
    for (const Line& line : lines_) {
        if (line.level == level && line.message == message)
            return true;
    }
    return false;
}

QString Logger::fill(const char* format, const QVariantList& arguments)
{
    const QString text = QString::fromUtf8(format);
    static const QString tokens[] = {QStringLiteral("%{public}s"), QStringLiteral("%{public}f"), QStringLiteral("%ld"),
                                     QStringLiteral("%d")};
    QString out;
    qsizetype next = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        bool matched = false;
        for (const QString& token : tokens) {
            if (QStringView(text).mid(i).startsWith(token)) {
                // A missing argument gives an empty QVariant: no text for most tokens, 0.000000
                // for "%{public}f".
                const QVariant value = next < arguments.size() ? arguments.at(next) : QVariant();
                ++next;
                if (token == QLatin1String("%{public}f"))
                    out += QString::number(value.toDouble(), 'f', 6);
                else
                    out += value.toString();
                // Steps over the token in the format only, so inserted text is not searched again:
                // "%d of %{public}s" with 3 and "%d" gives "3 of %d".
                i += token.size();
                matched = true;
                break;
            }
        }
        if (!matched)
            out += text.at(i++);
    }
    return out;
}

void Logger::log(LogLevel level, const char* format, const QVariantList& arguments) const
{
    if (sink_)
        sink_->write(level, category_, fill(format, arguments));
}

}  // namespace tarnwick
