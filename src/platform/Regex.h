#pragma once
#include <QString>

#include <expected>
#include <memory>

#include <unicode/uversion.h>
U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace tarnwick {

// A compiled ICU regular expression. Copies share the compiled pattern; const use is thread-safe.
class Regex {
public:
    static std::expected<Regex, QString> compile(const QString& pattern, bool caseInsensitive = false);

    bool search(const QString& text) const;        // a match anywhere in the text
    bool matchesWhole(const QString& text) const;  // the whole text matches
    const QString& pattern() const { return pattern_; }

private:
    Regex() = default;
    QString pattern_;
    std::shared_ptr<const icu::RegexPattern> compiled_;
};

}  // namespace tarnwick
