// The snapshot tools' output on both sides of the helper. The input's parts (split at NUL): tmutil's listing as
// the app reads it; snapper's `list` output for one configuration as the helper reads it, whose listing goes
// into the helper's reply and is read back by the app as the tab shows it; snapper's `list-configs` output, read
// by the helper and by the app.
#include "FuzzSupport.h"
#include "deepclean/SnapshotScanner.h"
#include "helper/SnapshotDeletion.h"
#include "ipc/IpcInterface.h"

#include <QJsonDocument>
#include <QSet>

#include <cstdlib>

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = fuzz::bytes(data, size).split('\0');
    const QByteArray tmutil = parts.value(0), list = parts.value(1), configs = parts.value(2);

    const QList<SnapshotScanner::LocalSnapshot> local = SnapshotScanner::parse(QString::fromUtf8(tmutil));
    for (qsizetype i = 1; i < local.size(); ++i)
        if (local[i].date < local[i - 1].date)
            std::abort();

    helper::SnapperListing listing;
    if (const auto json = helper::readSnapperJson(configs))
        listing.configs = helper::snapperConfigs(*json);
    if (const auto json = helper::readSnapperJson(list)) {
        listing.snapshots = helper::snapperSnapshots(QStringLiteral("root"), *json, helper::kMaxSnapperSnapshots);
        for (const helper::SnapperSnapshot& snapshot : listing.snapshots)
            if (!helper::isValidSnapperSnapshotName(snapshot.name))
                std::abort();
    } else {
        listing.failures.insert(QStringLiteral("root"), json.error());
    }
    const QJsonValue reply = helper::snapperListingReplyJson(listing);
    qint64 items = 0;
    if (!ipcValueMatches(reply, IpcType::SnapshotListing, items))
        std::abort();

    // What the app makes of the reply: every snapshot the helper listed, none it did not, and descriptions
    // that can no longer reorder or break what the tab shows.
    const SnapshotScanner::Listing shown = SnapshotScanner::parseSnapperListing(reply.toObject());
    QSet<QString> listed, read;
    for (const helper::SnapperSnapshot& snapshot : listing.snapshots)
        listed.insert(snapshot.name);
    for (const SnapshotScanner::LocalSnapshot& snapshot : shown.snapshots) {
        read.insert(snapshot.name);
        for (const QChar c : snapshot.description)
            if (c.unicode() < 0x20 || c.unicode() == 0x202E || c.unicode() == 0x2067)
                std::abort();
    }
    if (listed != read)
        std::abort();
    (void)SnapshotScanner::parseSnapperConfigs(configs);
    return 0;
}
