#include "scan/ScanEngine.h"

#include <QDir>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <vector>

namespace tarnwick {

namespace {

constexpr int kDetectedAppPriority = 1;
constexpr int kBroadPriority = 0;
constexpr int kSpecificPriority = 2;

struct Claim {
    qsizetype order = 0;
    qsizetype resultIndex = 0;
    qsizetype matchIndex = 0;
    QString key;
    int priority = 0;
    bool isDirectory = false;
    int depth = 0;
};

int priorityOf(const RuleItem& item, const RuleAction& action)
{
    if (item.id.startsWith(QLatin1String("app.detected.")))
        return kDetectedAppPriority;
    if (action.type == ActionType::othercaches || action.type == ActionType::uninstallresidue)
        return kBroadPriority;
    return kSpecificPriority;
}

// The standardised path: "." and ".." resolved, no trailing "/".
QString keyPath(const QString& path)
{
    return QDir::cleanPath(path);
}

// Removes the last component, as deleting a path's last component does.
QString deletingLastComponent(const QString& path)
{
    if (path == QLatin1String("/"))
        return path;
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    if (slash < 0)
        return QString();
    if (slash == 0)
        return QStringLiteral("/");
    return trimmed.left(slash);
}

// The ancestors of a key path, nearest first, never "/".
QStringList ancestorsOf(const QString& path)
{
    QStringList ancestors;
    QString current = path;
    for (;;) {
        const QString next = deletingLastComponent(current);
        if (next == current || next.isEmpty() || next == QLatin1String("/") || next == QLatin1String("."))
            break;
        ancestors.append(next);
        current = next;
    }
    return ancestors;
}

int depthOf(const QString& path)
{
    int depth = 0;
    for (const QStringView part : QStringView(path).split(u'/')) {
        if (!part.isEmpty())
            ++depth;
    }
    return depth;
}

using ActionResult = ScanEngine::ActionResult;
using MatchedFile = ScanEngine::MatchedFile;

// Priorities by action id; a later pair with the same id counts.
QHash<QString, int> prioritiesOf(const ScanEngine::Plan& pairs)
{
    QHash<QString, int> priorities;
    for (const auto& [item, action] : pairs)
        priorities.insert(action.id, priorityOf(item, action));
    return priorities;
}

struct Claims {
    std::vector<Claim> all;            // every match, in input order
    QHash<QString, qsizetype> stored;  // key path -> index into all
};

// One claim per key path: the higher priority stays, on a tie the earlier claim.
Claims claimsOf(const QList<ActionResult>& results, const QHash<QString, int>& priorities)
{
    Claims claims;
    for (qsizetype r = 0; r < results.size(); ++r) {
        const ActionResult& result = results[r];
        const int priority = priorities.value(result.id, kBroadPriority);
        for (qsizetype m = 0; m < result.matches.size(); ++m) {
            const MatchedFile& match = result.matches[m];
            Claim claim;
            claim.order = static_cast<qsizetype>(claims.all.size());
            claim.resultIndex = r;
            claim.matchIndex = m;
            claim.key = keyPath(match.path);
            claim.priority = priority;
            claim.isDirectory = match.isDirectory;
            claim.depth = depthOf(claim.key);
            claims.all.push_back(claim);
            const auto existing = claims.stored.constFind(claim.key);
            if (existing == claims.stored.cend())
                claims.stored.insert(claim.key, claim.order);
            else if (claim.priority > claims.all[static_cast<size_t>(*existing)].priority)
                claims.stored.insert(claim.key, claim.order);
        }
    }
    return claims;
}

// A broad folder gives way to a more specific claim anywhere inside it.
QSet<qsizetype> foldersGivingWay(const Claims& claims)
{
    QSet<qsizetype> removed;
    for (auto it = claims.stored.cbegin(); it != claims.stored.cend(); ++it) {
        const Claim& claim = claims.all[static_cast<size_t>(it.value())];
        for (const QString& ancestor : ancestorsOf(claim.key)) {
            const auto folder = claims.stored.constFind(ancestor);
            if (folder == claims.stored.cend())
                continue;
            const Claim& folderClaim = claims.all[static_cast<size_t>(*folder)];
            if (folderClaim.isDirectory && folderClaim.priority < claim.priority)
                removed.insert(folderClaim.order);
        }
    }
    return removed;
}

// Nested claims: shallow first, a claim inside an accepted folder of at least its priority goes.
std::vector<const Claim*> acceptedOf(const Claims& claims, const QSet<qsizetype>& removed)
{
    std::vector<const Claim*> remaining;
    for (auto it = claims.stored.cbegin(); it != claims.stored.cend(); ++it) {
        if (!removed.contains(it.value()))
            remaining.push_back(&claims.all[static_cast<size_t>(it.value())]);
    }
    std::sort(remaining.begin(), remaining.end(), [](const Claim* a, const Claim* b) {
        if (a->depth != b->depth)
            return a->depth < b->depth;
        return a->order < b->order;
    });
    QHash<QString, int> acceptedFolders;
    std::vector<const Claim*> accepted;
    for (const Claim* claim : remaining) {
        bool covered = false;
        for (const QString& ancestor : ancestorsOf(claim->key)) {
            const auto folder = acceptedFolders.constFind(ancestor);
            if (folder != acceptedFolders.cend() && *folder >= claim->priority) {
                covered = true;
                break;
            }
        }
        if (covered)
            continue;
        accepted.push_back(claim);
        if (claim->isDirectory)
            acceptedFolders.insert(claim->key, claim->priority);
    }
    return accepted;
}

struct Kept {
    QSet<qsizetype> orders;         // the accepted claims
    QSet<qsizetype> repeatedLinks;  // accepted, but another name of the file came first
};

// Hard links: the first claim of a device and inode keeps its bytes.
Kept keptOf(std::vector<const Claim*> accepted, const QList<ActionResult>& results)
{
    std::sort(accepted.begin(), accepted.end(), [](const Claim* a, const Claim* b) { return a->order < b->order; });
    Kept kept;
    QSet<QPair<qint64, quint64>> seenIdentities;
    for (const Claim* claim : accepted) {
        kept.orders.insert(claim->order);
        const MatchedFile& match = results[claim->resultIndex].matches[claim->matchIndex];
        if (claim->isDirectory || !match.fileIdentity)
            continue;
        const QPair<qint64, quint64> identity(match.fileIdentity->device, match.fileIdentity->inode);
        if (seenIdentities.contains(identity))
            kept.repeatedLinks.insert(claim->order);
        else
            seenIdentities.insert(identity);
    }
    return kept;
}

// Rebuilt in input order.
QList<ActionResult> rebuilt(const QList<ActionResult>& results, const Kept& kept)
{
    QList<ActionResult> output;
    qsizetype order = 0;
    for (const ActionResult& result : results) {
        ActionResult keptResult = result;
        keptResult.matches.clear();
        for (const MatchedFile& match : result.matches) {
            if (kept.orders.contains(order)) {
                MatchedFile copy = match;
                if (kept.repeatedLinks.contains(order))
                    copy.reclaimableBytes = 0;
                keptResult.matches.append(copy);
            }
            ++order;
        }
        if (!keptResult.matches.isEmpty() || keptResult.isIncomplete)
            output.append(keptResult);
    }
    return output;
}

}  // namespace

QList<ScanEngine::ActionResult> ScanEngine::deduplicate(const QList<ActionResult>& results, const Plan& pairs)
{
    const Claims claims = claimsOf(results, prioritiesOf(pairs));
    return rebuilt(results, keptOf(acceptedOf(claims, foldersGivingWay(claims)), results));
}

}  // namespace tarnwick
