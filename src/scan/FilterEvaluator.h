#pragma once
#include <QHash>
#include <QMap>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/data/Regex.h"
#include "rules/FilterExpr.h"
#include "rules/RuleFilter.h"
#include "scan/FileCandidate.h"

namespace tarnwick {

class XdgBaseFolders;

// Three-valued outcome of a filter expression; scanners accept an entry only on `yes`.
enum class FilterOutcome { no, yes, undetermined };

// Evaluates filter expressions over the rule set's named filters. One per engine; the pattern
// cache has its own lock.
class FilterEvaluator {
public:
    // `home` is what "~" stands for in path values; the process's home when absent.
    FilterEvaluator(QMap<QString, RuleFilter> filters, std::optional<QString> home,
                    std::shared_ptr<const XdgBaseFolders> bases = {});

    // Whether the expression reads sizes or entry counts, so candidates must be measured first.
    bool needsSizes(const std::optional<FilterExpr>& expr) const;

    // Undetermined when any part is: an unknown filter name, a pattern that would not compile or finish.
    FilterOutcome evaluate(const FilterExpr& expr, const FileCandidate& candidate) const;
    // One named filter, before its disposition is applied.
    FilterOutcome test(const RuleFilter& filter, const FileCandidate& candidate) const;

    // Case-insensitive; undetermined only for a pattern that cannot be run.
    FilterOutcome compareText(const QString& text, FilterRelation relation, const QString& value) const;
    // False unless `value` is a plain signed decimal number.
    static bool compareNumber(qint64 property, FilterRelation relation, const QString& value);

    // Case-insensitive compiled pattern, cached; none when it does not compile (tried again next time).
    std::optional<Regex> regex(const QString& pattern) const;

    // The first pattern whose match ran out of time or text length since the last call, if any.
    std::optional<QString> takeUndecidedPattern() const;
    // Records a pattern that could not decide a match (the engine's name patterns report here too).
    void noteUndecided(const QString& pattern) const;

    const QMap<QString, RuleFilter>& filters() const { return filters_; }
    const std::optional<QString>& home() const { return home_; }

private:
    QString expandHome(const QString& value) const;

    QMap<QString, RuleFilter> filters_;
    std::optional<QString> home_;
    std::shared_ptr<const XdgBaseFolders> bases_;
    mutable QHash<QString, Regex> regexCache_;
    mutable std::mutex cacheLock_;
    mutable std::optional<QString> undecidedPattern_;  // guarded by cacheLock_
};

}  // namespace tarnwick
