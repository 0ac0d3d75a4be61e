// A user's systemd unit as the user manager would read it: the input's first part (split at NUL) is the unit
// file, each further part a drop-in, placed in turn in the unit's own, its dashed prefix's and every service's
// drop-in folders of the search path; the unit is enabled, and judged broken or not.
#include "FuzzSupport.h"
#include "apps/LoginItems.h"

#include <QDir>

#include <cstdlib>
#include <unistd.h>

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QString root = fuzz::scratchFolder();
    static const QString home = root + QStringLiteral("/home");
    static const QString units = home + QStringLiteral("/.config/systemd/user");
    static const QString name = QStringLiteral("app-web-x.service");
    static const QHash<QByteArray, QString> environment{{"XDG_RUNTIME_DIR", root + QStringLiteral("/run")},
                                                        {"XDG_DATA_DIRS", root + QStringLiteral("/data")},
                                                        {"XDG_CONFIG_DIRS", root + QStringLiteral("/config")}};
    static const QStringList searchPath =
        LoginItems::userUnitSearchPath(home, [](const char* key) { return environment.value(key); });
    static const QStringList dropInFolders = {units + u'/' + name + QStringLiteral(".d"),
                                              root + QStringLiteral("/run/systemd/user/app-web-.service.d"),
                                              root + QStringLiteral("/data/systemd/user/service.d"),
                                              root + QStringLiteral("/config/systemd/user/app-.service.d")};
    static const bool made = [] {
        for (const QString& folder : dropInFolders)
            if (!QDir().mkpath(folder))
                return false;
        return QDir().mkpath(units + QStringLiteral("/default.target.wants")) &&
               ::symlink("../app-web-x.service",
                         QFile::encodeName(units + QStringLiteral("/default.target.wants/") + name).constData()) == 0;
    }();
    if (!made)
        std::abort();
    for (const QString& folder : dropInFolders)
        for (const QString& file : QDir(folder).entryList(QDir::Files))
            QFile::remove(folder + u'/' + file);

    const QList<QByteArray> parts = fuzz::bytes(data, size).split('\0');
    fuzz::writeFile(units + u'/' + name, parts.first());
    for (qsizetype i = 1; i < parts.size() && i <= 16; ++i)
        fuzz::writeFile(dropInFolders[i % dropInFolders.size()] +
                            QStringLiteral("/%1.conf").arg(qlonglong(i), 2, 10, QChar(u'0')),
                        parts[i]);

    const QList<QByteArray> texts = LoginItems::userUnitTexts(units + u'/' + name, searchPath);
    if (texts.size() > parts.size())
        std::abort();
    const auto program = LoginItems::unitProgram(texts, home);
    if (program && program->isEmpty())
        std::abort();
    (void)LoginItems::unitProgram(parts.first(), home);
    (void)LoginItems::isBrokenUserUnit(units + u'/' + name, home, searchPath);
    return 0;
}
