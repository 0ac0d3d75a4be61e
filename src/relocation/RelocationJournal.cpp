#include "relocation/RelocationJournal.h"

#include "relocation/LedgerFields.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QUuid>

#include <mutex>
#include <set>

namespace tarnwick {
namespace {

using Entry = RelocationJournalEntry;

template <typename E, size_t N>
std::optional<E> byName(const QString& text, const E (&values)[N], QString (*name)(E))
{
    for (E value : values)
        if (name(value) == text)
            return value;
    return std::nullopt;
}

constexpr Entry::Operation kOperations[] = {Entry::Operation::migrate, Entry::Operation::restore};
constexpr Entry::Step kSteps[] = {Entry::Step::started, Entry::Step::copying, Entry::Step::verified,
                                  Entry::Step::swapped, Entry::Step::cleaningUp};
constexpr Entry::Outcome kOutcomes[] = {Entry::Outcome::undecided, Entry::Outcome::atHome, Entry::Outcome::linked};

QJsonObject identityJson(const FileIdentity& identity)
{
    QJsonObject object;
    // Text, since JSON numbers cannot hold every 64-bit value.
    object.insert(QStringLiteral("device"), QString::number(identity.device));
    object.insert(QStringLiteral("inode"), QString::number(identity.inode));
    object.insert(QStringLiteral("stamp"), identityStampText(identity));
    return object;
}

// Absent: none. Present but not an identity of this form: false.
bool identityFrom(const QJsonObject& object, const char* key, std::optional<FileIdentity>* out)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isObject())
        return false;
    const QJsonObject o = value.toObject();
    bool deviceOk = false, inodeOk = false;
    const qint64 device = o.value(QLatin1String("device")).toString().toLongLong(&deviceOk);
    const quint64 inode = o.value(QLatin1String("inode")).toString().toULongLong(&inodeOk);
    auto identity = parseIdentityStamp(o.value(QLatin1String("stamp")).toString());
    if (!deviceOk || !inodeOk || !identity)
        return false;
    identity->device = device;
    identity->inode = inode;
    *out = identity;
    return true;
}

bool text(const QJsonObject& object, const char* key, QString* out)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return false;
    *out = value.toString();
    return true;
}

std::mutex claimsMutex;
std::set<QString>& claimedSources()
{
    static std::set<QString> sources;
    return sources;
}

}  // namespace

QString journalOperationName(Entry::Operation operation)
{
    switch (operation) {
    case Entry::Operation::migrate: return QStringLiteral("migrate");
    case Entry::Operation::restore: return QStringLiteral("restore");
    }
    return {};
}

QString journalStepName(Entry::Step step)
{
    switch (step) {
    case Entry::Step::started: return QStringLiteral("started");
    case Entry::Step::copying: return QStringLiteral("copying");
    case Entry::Step::verified: return QStringLiteral("verified");
    case Entry::Step::swapped: return QStringLiteral("swapped");
    case Entry::Step::cleaningUp: return QStringLiteral("cleaningUp");
    }
    return {};
}

QString journalOutcomeName(Entry::Outcome outcome)
{
    switch (outcome) {
    case Entry::Outcome::undecided: return QStringLiteral("undecided");
    case Entry::Outcome::atHome: return QStringLiteral("atHome");
    case Entry::Outcome::linked: return QStringLiteral("linked");
    }
    return {};
}

RelocationJournalEntry RelocationJournalEntry::begin(Operation operation, const RelocationRecord& relocation)
{
    Entry e;
    e.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    e.operation = operation;
    e.startedAt = relocationNow();
    e.appID = relocation.appID;
    e.bundleIDs = relocation.bundleIDs;
    e.sourcePath = relocation.sourcePath;
    e.targetPath = relocation.targetPath;
    e.targetRelativePath = relocation.targetRelativePath;
    e.volumeUUID = relocation.volumeUUID;
    e.volumeName = relocation.volumeName;
    return e;
}

RelocationRecord RelocationJournalEntry::record() const
{
    RelocationRecord r;
    r.appID = appID;
    r.bundleIDs = bundleIDs;
    r.sourcePath = sourcePath;
    r.targetPath = targetPath;
    r.targetRelativePath = targetRelativePath;
    r.volumeUUID = volumeUUID;
    r.volumeName = volumeName;
    r.createdAt = relocationNow();
    r.state = RelocationRecord::State::pendingVerification;
    return r;
}

bool RelocationJournalEntry::isEntry(const QJsonObject& object)
{
    return object.contains(QLatin1String("operation"));
}

QJsonObject RelocationJournalEntry::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("operation"), journalOperationName(operation));
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("step"), journalStepName(step));
    o.insert(QStringLiteral("outcome"), journalOutcomeName(outcome));
    o.insert(QStringLiteral("startedAt"), relocationDateText(startedAt));
    o.insert(QStringLiteral("appID"), appID);
    o.insert(QStringLiteral("bundleIDs"), QJsonArray::fromStringList(bundleIDs));
    o.insert(QStringLiteral("sourcePath"), sourcePath);
    o.insert(QStringLiteral("targetPath"), targetPath);
    if (targetRelativePath)
        o.insert(QStringLiteral("targetRelativePath"), *targetRelativePath);
    if (volumeUUID)
        o.insert(QStringLiteral("volumeUUID"), *volumeUUID);
    if (volumeName)
        o.insert(QStringLiteral("volumeName"), *volumeName);
    if (operation == Operation::migrate) {
        o.insert(QStringLiteral("stagingPath"), stagingPath);
        if (stagingRelativePath)
            o.insert(QStringLiteral("stagingRelativePath"), *stagingRelativePath);
        o.insert(QStringLiteral("setAsidePath"), setAsidePath);
        o.insert(QStringLiteral("linkPath"), linkPath);
    } else {
        o.insert(QStringLiteral("restorePath"), restorePath);
    }
    if (sourceIdentity)
        o.insert(QStringLiteral("sourceIdentity"), identityJson(*sourceIdentity));
    if (copyIdentity)
        o.insert(QStringLiteral("copyIdentity"), identityJson(*copyIdentity));
    return o;
}

std::optional<RelocationJournalEntry> RelocationJournalEntry::fromJson(const QJsonObject& o)
{
    Entry e;
    QString operation, step, outcome, started;
    if (!text(o, "operation", &operation) || !text(o, "id", &e.id) || !text(o, "step", &step) ||
        !text(o, "outcome", &outcome) || !text(o, "startedAt", &started) || !text(o, "appID", &e.appID) ||
        !text(o, "sourcePath", &e.sourcePath) || !text(o, "targetPath", &e.targetPath))
        return std::nullopt;
    const auto op = byName(operation, kOperations, journalOperationName);
    const auto st = byName(step, kSteps, journalStepName);
    const auto out = byName(outcome, kOutcomes, journalOutcomeName);
    const auto when = parseRelocationDate(started);
    if (!op || !st || !out || !when || e.id.isEmpty())
        return std::nullopt;
    e.operation = *op;
    e.step = *st;
    e.outcome = *out;
    e.startedAt = *when;
    const QJsonValue ids = o.value(QLatin1String("bundleIDs"));
    if (!ids.isArray())
        return std::nullopt;
    for (const QJsonValue& id : ids.toArray()) {
        if (!id.isString())
            return std::nullopt;
        e.bundleIDs << id.toString();
    }
    if (!optionalText(o, "targetRelativePath", &e.targetRelativePath) ||
        !optionalText(o, "volumeUUID", &e.volumeUUID) || !optionalText(o, "volumeName", &e.volumeName))
        return std::nullopt;
    if (e.operation == Operation::migrate) {
        if (!text(o, "stagingPath", &e.stagingPath) || !text(o, "setAsidePath", &e.setAsidePath) ||
            !text(o, "linkPath", &e.linkPath) || !optionalText(o, "stagingRelativePath", &e.stagingRelativePath))
            return std::nullopt;
    } else if (!text(o, "restorePath", &e.restorePath)) {
        return std::nullopt;
    }
    if (!identityFrom(o, "sourceIdentity", &e.sourceIdentity) || !identityFrom(o, "copyIdentity", &e.copyIdentity))
        return std::nullopt;
    return e;
}

std::optional<RelocationWorkClaim> RelocationWorkClaim::claim(const QString& sourcePath)
{
    std::lock_guard lock(claimsMutex);
    if (!claimedSources().insert(sourcePath).second)
        return std::nullopt;
    return RelocationWorkClaim(sourcePath);
}

bool RelocationWorkClaim::isClaimed(const QString& sourcePath)
{
    std::lock_guard lock(claimsMutex);
    return claimedSources().count(sourcePath) > 0;
}

RelocationWorkClaim::RelocationWorkClaim(RelocationWorkClaim&& other) noexcept
    : sourcePath_(std::exchange(other.sourcePath_, QString()))
{
}

RelocationWorkClaim::~RelocationWorkClaim()
{
    if (sourcePath_.isEmpty())
        return;
    std::lock_guard lock(claimsMutex);
    claimedSources().erase(sourcePath_);
}

}  // namespace tarnwick
