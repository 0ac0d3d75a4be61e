#include "history/ComparisonSignature.h"

#include "core/Integrity.h"
#include "platform/data/Crypto.h"
#include "rules/CleanupRuleSet.h"
#include "rules/DistributionChannel.h"
#include "rules/RuleItem.h"

#include <QDir>
#include <QHashFunctions>

#include <algorithm>
#include <vector>

namespace tarnwick {
namespace {

// Length-prefixed so that no choice of texts can make two different inputs run together.
void appendField(QByteArray& out, const QByteArray& utf8)
{
    out += QByteArray::number(utf8.size());
    out += ':';
    out += utf8;
    out += ';';
}

void appendField(QByteArray& out, const QString& text)
{
    appendField(out, text.toUtf8());
}
void appendField(QByteArray& out, const char* ascii)
{
    appendField(out, QByteArray(ascii));
}

QByteArray digest(const QByteArray& text)
{
    return SHA256Digest{sha256(text)}.hexString().toLatin1();
}

// Sort key of the text order: Unicode scalar values of the composed form (UTF-8 bytes order the same way).
QByteArray orderKey(const QString& text)
{
    return text.normalized(QString::NormalizationForm_C).toUtf8();
}
QByteArray orderKey(const QByteArray& utf8)
{
    return orderKey(QString::fromUtf8(utf8));
}

template <typename Text>
void sortInTextOrder(std::vector<Text>& texts)
{
    std::vector<std::pair<QByteArray, Text>> keyed;
    keyed.reserve(texts.size());
    for (auto& t : texts)
        keyed.emplace_back(orderKey(t), std::move(t));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    texts.clear();
    for (auto& [key, t] : keyed)
        texts.push_back(std::move(t));
}

void appendSortedFields(QByteArray& out, const QStringList& entries)
{
    std::vector<QString> sorted(entries.begin(), entries.end());
    sortInTextOrder(sorted);
    for (const QString& entry : sorted)
        appendField(out, entry);
}

void appendFilterText(QByteArray& out, const std::optional<FilterExpr>& expr, const CleanupRuleSet& rules);

void appendExprText(QByteArray& out, const FilterExpr& expr, const CleanupRuleSet& rules)
{
    switch (expr.kind) {
    case FilterExpr::Kind::ref: {
        appendField(out, "filter");
        const auto found = rules.filters.constFind(expr.name);
        if (found != rules.filters.cend()) {
            appendField(out, rawValue(found->column));
            appendField(out, rawValue(found->relation));
            appendField(out, found->value);
            appendField(out, found->action == FilterDisposition::exclude ? "exclude" : "include");
        } else {
            appendField(out, "unresolved");
            appendField(out, expr.name);
        }
        return;
    }
    case FilterExpr::Kind::all:
    case FilterExpr::Kind::any: {
        appendField(out, expr.kind == FilterExpr::Kind::all ? "all" : "any");
        // Operands are order-free: each text is built alone, then the texts are sorted.
        std::vector<QByteArray> operands;
        operands.reserve(expr.members.size());
        for (const FilterExpr& member : expr.members) {
            QByteArray text;
            appendExprText(text, member, rules);
            operands.push_back(std::move(text));
        }
        sortInTextOrder(operands);
        for (const QByteArray& text : operands)
            appendField(out, text);
        return;
    }
    case FilterExpr::Kind::not_:
        appendField(out, "not");
        if (!expr.members.empty())
            appendExprText(out, expr.operand(), rules);
        return;
    }
}

void appendFilterText(QByteArray& out, const std::optional<FilterExpr>& expr, const CleanupRuleSet& rules)
{
    if (!expr) {
        appendField(out, "no-filter");
        return;
    }
    appendExprText(out, *expr, rules);
}

QByteArray pathText(const RulePath& path, const CleanupRuleSet& rules)
{
    QByteArray out;
    appendField(out, path.type == PathKind::special ? "special" : "abs");
    appendField(out, path.value);
    appendField(out, path.specialKind.value_or(QString()));
    appendField(out, path.specialScope.value_or(QString()));
    appendField(out, path.value1.value_or(QString()));
    appendField(out, QByteArray::number(path.level));
    appendField(out, path.filenameRegex.value_or(QString()));
    appendFilterText(out, path.filters, rules);
    return out;
}

void appendActionText(QByteArray& out, const RuleItem& item, const RuleAction& action, const CleanupRuleSet& rules)
{
    appendField(out, action.id);
    appendField(out, rawValue(action.type));
    appendField(out, rawValue(item.effectiveTier(action)));
    appendField(out, action.cleanEmptyFolder.value_or(false) ? "1" : "0");
    appendField(out, action.cleanHiddenFile.value_or(false) ? "1" : "0");
    appendField(out, action.minOS.value_or(QString()));
    appendField(out, action.maxOS.value_or(QString()));

    std::vector<QByteArray> paths;
    paths.reserve(action.paths.size());
    for (const RulePath& path : action.paths)
        paths.push_back(pathText(path, rules));
    sortInTextOrder(paths);
    for (const QByteArray& text : paths)
        appendField(out, text);

    appendFilterText(out, action.filters, rules);

    if (action.type == ActionType::language || action.keepLanguages) {
        appendField(out, "keep-languages");
        appendSortedFields(out, action.keepLanguages.value_or(QStringList()));
    } else {
        appendField(out, "all-languages");
    }
    appendSortedFields(out, action.excludedNames.value_or(QStringList()));
}

}  // namespace

ComparisonSignature::Texts ComparisonSignature::canonicalTexts(const QList<PlanEntry>& plan,
                                                               const CleanupRuleSet& rules, DistributionChannel channel,
                                                               bool fdaGranted, bool helperReady,
                                                               const std::optional<QString>& home)
{
    // Canonical plan order: item id, then action id, in text order; stable for equal pairs.
    struct Keyed {
        QByteArray itemKey;
        QByteArray actionKey;
        const PlanEntry* entry;
    };
    std::vector<Keyed> ordered;
    ordered.reserve(plan.size());
    for (const PlanEntry& entry : plan)
        ordered.push_back({orderKey(entry.first.id), orderKey(entry.second.id), &entry});
    std::stable_sort(ordered.begin(), ordered.end(), [](const Keyed& a, const Keyed& b) {
        if (a.itemKey != b.itemKey)
            return a.itemKey < b.itemKey;
        return a.actionKey < b.actionKey;
    });

    Texts texts;
    appendField(texts.semantics, "scan-semantics-v1");
    bool anyFda = false;
    bool anySystem = false;
    for (const Keyed& k : ordered) {
        const RuleItem& item = k.entry->first;
        const RuleAction& action = k.entry->second;
        appendField(texts.scope, item.id);
        appendField(texts.scope, action.id);
        appendField(texts.semantics, item.id);
        appendActionText(texts.semantics, item, action, rules);
        const PermissionTier tier = item.effectiveTier(action);
        anyFda = anyFda || tier == PermissionTier::fda;
        anySystem = anySystem || tier == PermissionTier::system;
    }

    appendField(texts.environment, channel == DistributionChannel::direct ? "direct" : "mas");
    // A flag enters only when the plan holds an action that needs it, so unrelated grants start no new baseline.
    if (anyFda)
        appendField(texts.environment, fdaGranted ? "1" : "0");
    if (anySystem)
        appendField(texts.environment, helperReady ? "1" : "0");
    if (!home) {
        appendField(texts.environment, "no-home");
    } else {
        QString standardized = QDir::cleanPath(*home);
        QByteArray homeText;
        appendField(homeText, "history-home-v1");
        appendField(homeText, standardized);
        appendField(texts.environment, digest(homeText));
    }
    return texts;
}

ComparisonSignature ComparisonSignature::make(const QList<PlanEntry>& plan, const CleanupRuleSet& rules,
                                              DistributionChannel channel, bool fdaGranted, bool helperReady,
                                              const std::optional<QString>& home)
{
    const Texts texts = canonicalTexts(plan, rules, channel, fdaGranted, helperReady, home);
    return {QString::fromLatin1(digest(texts.scope)), QString::fromLatin1(digest(texts.semantics)),
            QString::fromLatin1(digest(texts.environment))};
}

size_t qHash(const ComparisonSignature& signature, size_t seed) noexcept
{
    return qHashMulti(seed, signature.scopeHash, signature.semanticsHash, signature.environmentHash);
}

}  // namespace tarnwick
