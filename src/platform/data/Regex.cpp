#include "platform/data/Regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace tarnwick {
namespace {

icu::UnicodeString toUnicode(const QString& s)
{
    return icu::UnicodeString(reinterpret_cast<const UChar*>(s.utf16()), static_cast<int32_t>(s.size()));
}

}  // namespace

std::expected<Regex, QString> Regex::compile(const QString& pattern, bool caseInsensitive)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    const uint32_t flags = caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(toUnicode(pattern), flags, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        return std::unexpected(QStringLiteral("invalid regular expression (%1 at offset %2)")
                                   .arg(QString::fromLatin1(u_errorName(status)))
                                   .arg(parseError.offset));
    }
    Regex regex;
    regex.pattern_ = pattern;
    regex.compiled_ = std::move(compiled);
    return regex;
}

namespace {

Regex::Outcome run(const icu::RegexPattern* compiled, const QString& text, bool whole)
{
    if (!compiled)
        return Regex::Outcome::noMatch;
    if (text.size() > Regex::maxTextLength)
        return Regex::Outcome::undetermined;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = toUnicode(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status) || !matcher)
        return Regex::Outcome::undetermined;
    matcher->setTimeLimit(Regex::timeLimitSteps, status);
    if (U_FAILURE(status))
        return Regex::Outcome::undetermined;
    const bool found = whole ? matcher->matches(status) : matcher->find(status);
    // A time-out, a backtracking stack overflow or any other failure decides nothing.
    if (U_FAILURE(status))
        return Regex::Outcome::undetermined;
    return found ? Regex::Outcome::match : Regex::Outcome::noMatch;
}

}  // namespace

Regex::Outcome Regex::find(const QString& text) const
{
    return run(compiled_.get(), text, false);
}

Regex::Outcome Regex::matchWhole(const QString& text) const
{
    return run(compiled_.get(), text, true);
}

}  // namespace tarnwick
