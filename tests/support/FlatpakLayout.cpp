#include "support/FlatpakLayout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

namespace tarnwick::test {
namespace {

void write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

void link(const QString& target, const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    EXPECT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0)
        << path.toStdString();
}

}  // namespace

QString FlatpakDeployment::create() const
{
    const QString deploy = installation + QStringLiteral("/app/") + id;
    const QString active = deploy + QStringLiteral("/x86_64/stable/abc123");
    const QByteArray name = id.toUtf8();
    write(active + QStringLiteral("/metadata"), QByteArray(metadata).replace("%ID", name));
    write(active + QStringLiteral("/files/share/metainfo/") + id + QStringLiteral(".metainfo.xml"), metainfo);
    write(active + QStringLiteral("/export/share/applications/") + id + QStringLiteral(".desktop"),
          QByteArray(desktop).replace("%ID", name));
    link(QStringLiteral("abc123"), deploy + QStringLiteral("/x86_64/stable/active"));
    link(current, deploy + QStringLiteral("/current"));
    return deploy;
}

}  // namespace tarnwick::test
