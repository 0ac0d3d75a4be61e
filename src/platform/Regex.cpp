#include "platform/Regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace tarnwick {
namespace {

icu::UnicodeString toUnicode(const QString& s) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(s.utf16()), static_cast<int32_t>(s.size()));
}

}  // namespace

std::expected<Regex, QString> Regex::compile(const QString& pattern, bool caseInsensitive) {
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

bool Regex::search(const QString& text) const {
    if (!compiled_) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = toUnicode(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return false;
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

bool Regex::matchesWhole(const QString& text) const {
    if (!compiled_) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = toUnicode(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return false;
    const bool found = matcher->matches(status);
    return U_SUCCESS(status) && found;
}

}  // namespace tarnwick
