#pragma once
#include "rules/CleanupRuleSet.h"
#include "rules/RuleSetError.h"
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <expected>
#include <functional>
#include <optional>

namespace tarnwick {

class Defaults;

// The installed (downloaded) rule set and the baseline shipped inside the application. No state of its
// own: two files in the rules folder and one defaults key.
namespace RuleStore {

inline constexpr qsizetype maxFileSize = 524288;
inline constexpr qsizetype maxCategories = 64;
inline constexpr qsizetype maxLanguages = 21;
inline constexpr qsizetype maxItems = 1024;
inline constexpr int rollbackAfterFailures = 3;

// Content of "rules.metadata.json".
struct DownloadedRuleMetadata {
    QString sha256;     // 64 lowercase hex digits of "rules.json"
    QString signature;  // Base64 Ed25519 signature over "rules.json", as the manifest gave it

    QByteArray encoded() const;  // compact JSON
    static std::optional<DownloadedRuleMetadata> decode(const QByteArray& json);
    bool operator==(const DownloadedRuleMetadata&) const = default;
};

// Where the store keeps its files and whom it tells; the defaults are the production ones.
struct Context {
    QString rulesDirectory;        // empty: "rules" in the application's data folder
    Defaults* defaults = nullptr;  // null: the standard defaults
    QString publicKeyBase64;       // empty: the built-in key
    QString baselinePath = QStringLiteral(":/rules-baseline.json");
    // Receives operation-log lines (category, message); null: posted to the shared operation log on the
    // main thread.
    std::function<void(const QString&, const QString&)> log;

    // The production context: the data folder's rules, the standard defaults, the built-in key.
    static const Context& standard();
};

// The rules folder, created (with its parents) on every call; a failure to create it is ignored.
QString rulesDirectory(const Context& context = Context::standard());

// The installed rule set after its integrity checks and validation, or none. A failing load counts.
std::optional<CleanupRuleSet> loadActive(const Context& context = Context::standard());

// The baseline shipped with the application (not validated), or the empty rule set.
CleanupRuleSet loadBaseline(const Context& context = Context::standard());

// Validates, checks the signature, and puts "rules.json" and its metadata in place.
std::expected<CleanupRuleSet, RuleSetError> install(const QByteArray& bytes, const QString& signatureBase64,
                                                    const Context& context = Context::standard());

// Counts one failure in a row; the third removes the installed rule set.
void recordParseFailure(const Context& context = Context::standard());

// Validation of a rule-set file that did not ship with the application. Pure.
std::expected<CleanupRuleSet, RuleSetError> validate(const QByteArray& bytes);
// Refuses a pattern ICU cannot compile, or one with back-references or look-around.
std::expected<void, RuleSetError> checkRegex(const QString& pattern);
// Refuses a path that is not absolute or under "~/", climbs with "..", reaches a dangerous folder, has an
// unsafe wildcard shape or names a mixed IDE cache; residue paths only the Caches and Logs roots.
std::expected<void, RuleSetError> checkPath(const RulePath& path, const RuleAction& action);
// Folders no rule may name or reach into, as rule texts ("/etc", "~/.ssh", "~/Documents"), in checking
// order: the fixed list, then the user's own folders that ~/.config/user-dirs.dirs names in the home
// (Downloads excepted).
QStringList dangerousFolders();
// True for "/", "~", "$HOME" and any text that is, or lies below, one of `dangerousFolders()`. Texts are
// compared as written: "~/" entries match only "~/" texts, so a resolved path below the home is tested
// in its "~/" form.
bool isDangerousPath(const QString& value);
// Refuses an expression naming a filter the rule set does not define.
std::expected<void, RuleSetError> checkFilterReferences(const std::optional<FilterExpr>& expression,
                                                        const QMap<QString, RuleFilter>& filters);

}  // namespace RuleStore
}  // namespace tarnwick
