#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnwick::test {

TempHome::TempHome()
{
    home_ = QDir(dir_.path()).filePath(QStringLiteral("home"));
    QDir().mkpath(home_);
    setEnv("HOME", home_);
    setEnv("XDG_DATA_HOME", home_ + QStringLiteral("/.local/share"));
    setEnv("XDG_CONFIG_HOME", home_ + QStringLiteral("/.config"));
    setEnv("XDG_CACHE_HOME", home_ + QStringLiteral("/.cache"));
    const QString runtime = dir_.path() + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setEnv("XDG_RUNTIME_DIR", runtime);
    const QString tmp = dir_.path() + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    setEnv("TMPDIR", tmp);
}

TempHome::~TempHome()
{
    for (const auto& [name, value] : saved_) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

void TempHome::setEnv(const char* name, const QString& value)
{
    if (!saved_.contains(name))
        saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
    qputenv(name, QFile::encodeName(value));
}

QString TempHome::writeFile(const QString& relative, const QByteArray& content)
{
    const QString full = path(relative);
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile file(full);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
    return full;
}

QString TempHome::makeDir(const QString& relative)
{
    const QString full = path(relative);
    QDir().mkpath(full);
    return full;
}

}  // namespace tarnwick::test
