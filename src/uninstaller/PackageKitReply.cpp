#include "uninstaller/PackageKitReply.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QSet>

namespace tarnwick {
namespace {

// A daemon's error text is shown; a page of it is more than enough.
constexpr qsizetype kMaxErrorText = 4096;

bool isText(const QVariant& value)
{
    return value.typeId() == QMetaType::QString;
}

bool isUint(const QVariant& value)
{
    return value.typeId() == QMetaType::UInt;
}

}  // namespace

void PackageKitReply::take(const QDBusMessage& signal)
{
    const QList<QVariant> args = signal.arguments();
    const QString member = signal.member();
    const auto addPackage = [this](const QString& id) {
        if (!id.isEmpty() && !packages.contains(id))
            packages << id;
    };
    if (member == QLatin1String("Package") && args.size() >= 2 && isText(args[1])) {
        addPackage(args[1].toString());
    } else if (member == QLatin1String("Packages") && !args.isEmpty() &&
               args[0].userType() == qMetaTypeId<QDBusArgument>()) {
        const QDBusArgument list = args[0].value<QDBusArgument>();
        if (list.currentSignature() != QLatin1String("a(uss)"))
            return;
        list.beginArray();
        while (!list.atEnd()) {
            uint info = 0;
            QString id, summary;
            list.beginStructure();
            list >> info >> id >> summary;
            list.endStructure();
            addPackage(id);
        }
        list.endArray();
    } else if (member == QLatin1String("Files") && args.size() >= 2 && isText(args[0]) &&
               args[1].typeId() == QMetaType::QStringList) {
        files[args[0].toString()] += args[1].toStringList();
    } else if (member == QLatin1String("ErrorCode") && args.size() >= 2 && isUint(args[0]) && isText(args[1])) {
        if (!error)
            error = std::pair{args[0].toUInt(), args[1].toString().left(kMaxErrorText)};
    } else if (member == QLatin1String("Finished") && !args.isEmpty() && isUint(args[0])) {
        exit = args[0].toUInt();
    }
}

QList<SystemPackages::Owner> PackageKitReply::owners(const QStringList& installed, const QStringList& wanted) const
{
    const QSet<QString> asked(wanted.begin(), wanted.end());
    QSet<QString> claimed;
    QList<SystemPackages::Owner> found;
    for (const QString& id : installed) {
        const auto list = files.constFind(id);
        if (list == files.cend())
            continue;
        SystemPackages::Owner owner{id, {}, {}};
        for (const QString& file : *list)
            if (asked.contains(file) && !claimed.contains(file)) {
                claimed.insert(file);
                owner.owned << file;
            }
        if (owner.owned.isEmpty())
            continue;
        owner.files = *list;
        found << owner;
    }
    return found;
}

}  // namespace tarnwick
