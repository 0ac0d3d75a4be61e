#include "helper/HelperService.h"

#include "helper/SnapshotDeletion.h"
#include "helper/TrashRequest.h"
#include "helper/VolumeTrash.h"
#include "helper/allowlist/HelperProtocol.h"

#include <QJsonObject>

namespace tarnwick::helper {
namespace {

QStringList toStringList(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& v : value.toArray())
        list.append(v.toString());
    return list;
}

// Failure texts are cut to the reply's per-item share, so every reply of a request within the caps fits.
QJsonObject toJsonObject(const QMap<QString, QString>& map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), ipcBoundedReplyText(it.value()));
    return object;
}

// The reply of a request refused as a whole: every item it names fails with `text`, keyed as the
// request's own whole-request failures are (payload strings, names, the volume's Trash folder).
QJsonValue refusedReply(const QString& selector, const QJsonArray& arguments, const QString& text)
{
    if (selector == QLatin1String(HelperProtocol::kListLocalSnapshotsSelector)) {
        SnapperListing refused;
        refused.failures.insert(QString(), text);
        return snapperListingReplyJson(refused);
    }
    QMap<QString, QString> failures;
    if (selector == QLatin1String(HelperProtocol::kEmptyVolumeTrashSelector)) {
        failures.insert(arguments.at(0).toString(), text);
    } else {
        for (const QString& item : toStringList(arguments.at(0)))
            failures.insert(item, text);
    }
    if (selector == QLatin1String(HelperProtocol::kTrashItemsSelector))
        return toJsonObject(failures);
    return batchReplyJson({}, failures);
}

}  // namespace

QJsonValue batchReplyJson(const QStringList& deleted, const QMap<QString, QString>& failures)
{
    return QJsonObject{{QLatin1String(HelperProtocol::kDeletedKey), QJsonArray::fromStringList(deleted)},
                       {QLatin1String(HelperProtocol::kFailuresKey), toJsonObject(failures)}};
}

void HelperService::invoke(const IpcPeer& peer, const QString& selector, const QJsonArray& arguments, IpcReply reply)
{
    if (selector == QLatin1String(HelperProtocol::kProtocolVersionSelector)) {
        reply(QJsonValue(HelperProtocol::kProtocolVersion));
        return;
    }
    const HelperContext context = contextFactory_(peer);
    // Nothing is looked at, created or moved before the peer is authorised.
    const AuthorizationResult authorization = context.authority
                                                  ? authorizeRequest(peer, *context.authority)
                                                  : AuthorizationResult{false, QStringLiteral("no authority")};
    // Both answers name the process asked about and what the authority said, so that a refusal can be
    // traced to its cause afterwards.
    const QVariantList subject{qint64(peer.pid), qint64(peer.startTime), qint64(peer.uid)};
    if (!authorization.authorized) {
        context.log.error("拒绝未授权请求: %{public}s（%{public}s；pid=%ld 起始=%ld uid=%ld）",
                          QVariantList{selector, authorization.detail} + subject);
        reply(refusedReply(selector, arguments, QLatin1String(HelperProtocol::kNotAuthorized)));
        return;
    }
    context.log.info("已授权: %{public}s（%{public}s；pid=%ld 起始=%ld uid=%ld）",
                     QVariantList{selector, authorization.detail} + subject);
    if (selector == QLatin1String(HelperProtocol::kTrashItemsSelector)) {
        reply(toJsonObject(trashItems(toStringList(arguments.at(0)), arguments.at(1).toString(), context)));
    } else if (selector == QLatin1String(HelperProtocol::kDeleteLocalSnapshotsSelector)) {
        const BatchResult result = deleteLocalSnapshots(toStringList(arguments.at(0)), context);
        reply(batchReplyJson(result.deleted, result.failures));
    } else if (selector == QLatin1String(HelperProtocol::kListLocalSnapshotsSelector)) {
        reply(snapperListingReplyJson(listSnapperSnapshots(context.snapperPath, context.snapshotListTimeout)));
    } else if (selector == QLatin1String(HelperProtocol::kEmptyVolumeTrashSelector)) {
        const BatchResult result = emptyVolumeTrash(arguments.at(0).toString(), context);
        reply(batchReplyJson(result.deleted, result.failures));
    }
}

}  // namespace tarnwick::helper
