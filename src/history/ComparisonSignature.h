#pragma once
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace tarnwick {

struct CleanupRuleSet;
struct RuleAction;
struct RuleItem;
enum class DistributionChannel;

// What a scan covered (scope), how its actions were defined (semantics) and under which conditions it ran
// (environment). Stored in the history and compared with signatures computed much later, possibly by another
// build, so the canonical texts behind the three digests are a stored format and must not change.
struct ComparisonSignature {
    QString scopeHash;
    QString semanticsHash;
    QString environmentHash;

    bool operator==(const ComparisonSignature&) const = default;

    using PlanEntry = std::pair<RuleItem, RuleAction>;

    // Reads nothing but its arguments. `home` is the home folder's path, absent when none was authorised.
    static ComparisonSignature make(const QList<PlanEntry>& plan, const CleanupRuleSet& rules,
                                    DistributionChannel channel, bool fdaGranted, bool helperReady,
                                    const std::optional<QString>& home);

    // The canonical texts the digests are taken of; exposed so their exact bytes can be checked.
    struct Texts {
        QByteArray scope;
        QByteArray semantics;
        QByteArray environment;
    };
    static Texts canonicalTexts(const QList<PlanEntry>& plan, const CleanupRuleSet& rules, DistributionChannel channel,
                                bool fdaGranted, bool helperReady, const std::optional<QString>& home);
};

size_t qHash(const ComparisonSignature& signature, size_t seed = 0) noexcept;

}  // namespace tarnwick
