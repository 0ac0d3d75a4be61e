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
// Every match runs under a time limit and only on texts up to a length cap, so a pattern written
// to backtrack without end cannot hold a scan: such a match is undetermined.
class Regex {
public:
    enum class Outcome { noMatch, match, undetermined };

    // Longest text a pattern is run on (UTF-16 units).
    static constexpr qsizetype maxTextLength = 4096;
    // ICU's time limit in its match steps (each on the order of a millisecond).
    static constexpr int timeLimitSteps = 50;

    // An ICU pattern; the error names ICU's cause and its offset.
    static std::expected<Regex, QString> compile(const QString& pattern, bool caseInsensitive = false);

    Outcome find(const QString& text) const;        // a match anywhere in the text
    Outcome matchWhole(const QString& text) const;  // the whole text matches
    // The same, an undetermined outcome counting as no match.
    bool search(const QString& text) const { return find(text) == Outcome::match; }
    bool matchesWhole(const QString& text) const { return matchWhole(text) == Outcome::match; }
    const QString& pattern() const { return pattern_; }

private:
    Regex() = default;
    QString pattern_;
    std::shared_ptr<const icu::RegexPattern> compiled_;
};

}  // namespace tarnwick
