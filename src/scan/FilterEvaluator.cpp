/*
 * Decides whether a listed candidate satisfies a filter expression, with a third answer for cases
 * that cannot be decided. evaluate() walks the expression tree and looks up each named filter,
 * test() picks the candidate property for the filter's column, and compareText() or
 * compareNumber() does the comparing. An undetermined result passes unchanged through negation and
 * grouping, so a pattern that failed cannot become an acceptance by being inverted. The const
 * methods share a pattern cache and one remembered undecided pattern, both reached only under
 * cacheLock_.
 */
#include "scan/FilterEvaluator.h"

#include "platform/home/AppPaths.h"
#include "scan/ScanPaths.h"
#include "scan/XdgBaseFolders.h"

namespace tarnwick {

FilterEvaluator::FilterEvaluator(QMap<QString, RuleFilter> filters, std::optional<QString> home,
                                 std::shared_ptr<const XdgBaseFolders> bases)
    : filters_(std::move(filters)), home_(std::move(home)), bases_(std::move(bases))
{
}

// Recurses until it meets one filter on sizes or entry counts. An unknown filter name needs no
// measuring, because evaluate() answers undetermined for it whatever the sizes are. Without
// measuring, such filters would compare against the 0 that an unmeasured candidate holds.
bool FilterEvaluator::needsSizes(const std::optional<FilterExpr>& expr) const
{
    if (!expr)
        return false;
    switch (expr->kind) {
    case FilterExpr::Kind::ref: {
        const auto found = filters_.constFind(expr->name);
        return found != filters_.constEnd() &&
               (found->column == FilterColumn::filesize || found->column == FilterColumn::subfilecount);
    }
    case FilterExpr::Kind::not_:
    case FilterExpr::Kind::all:
    case FilterExpr::Kind::any:
        for (const FilterExpr& member : expr->members) {
            if (needsSizes(member))
                return true;
        }
        return false;
    }
    return false;
}

FilterOutcome FilterEvaluator::evaluate(const FilterExpr& expr, const FileCandidate& candidate) const
{
    switch (expr.kind) {
    case FilterExpr::Kind::ref: {
        const auto found = filters_.constFind(expr.name);
        if (found == filters_.constEnd())
            return FilterOutcome::undetermined;
        const FilterOutcome outcome = test(*found, candidate);
        // Undetermined leaves before the inversion below. A filter that does not include is turned
        // round: one that excludes the name "a.log" gives no for "a.log" and yes for "b.log".
        if (outcome == FilterOutcome::undetermined || found->action == FilterDisposition::include)
            return outcome;
        return outcome == FilterOutcome::yes ? FilterOutcome::no : FilterOutcome::yes;
    }
    case FilterExpr::Kind::all:
    case FilterExpr::Kind::any: {
        // Every member is evaluated, so a later undetermined member still decides.
        const bool isAll = expr.kind == FilterExpr::Kind::all;
        // Starts from the neutral value of the operation, so an empty `all` gives yes and an empty
        // `any` gives no.
        bool result = isAll;
        for (const FilterExpr& member : expr.members) {
            const FilterOutcome outcome = evaluate(member, candidate);
            if (outcome == FilterOutcome::undetermined)
                return FilterOutcome::undetermined;
            result = isAll ? result && outcome == FilterOutcome::yes : result || outcome == FilterOutcome::yes;
        }
        return result ? FilterOutcome::yes : FilterOutcome::no;
    }
    case FilterExpr::Kind::not_: {
        // Tested before operand() is asked for, since a negation without members has nothing to
        // negate.
        if (expr.members.empty())
            return FilterOutcome::undetermined;
        const FilterOutcome outcome = evaluate(expr.operand(), candidate);
        if (outcome == FilterOutcome::undetermined)
            return outcome;
        return outcome == FilterOutcome::yes ? FilterOutcome::no : FilterOutcome::yes;
    }
    }
    return FilterOutcome::undetermined;
}

QString FilterEvaluator::expandHome(const QString& value) const
{
    // The tilde goes first, so that bases_ is handed the expanded path. The process's home is
    // looked up even when home_ is set, because value_or() evaluates its argument either way.
    const QString expanded = ScanPaths::expandTilde(value, home_.value_or(AppPaths::homeFolder()));
    return bases_ ? bases_->followed(expanded) : expanded;
}

FilterOutcome FilterEvaluator::test(const RuleFilter& filter, const FileCandidate& candidate) const
{
    const auto number = [&](qint64 property) {
        return compareNumber(property, filter.relation, filter.value) ? FilterOutcome::yes : FilterOutcome::no;
    };
    switch (filter.column) {
    case FilterColumn::filename: return compareText(candidate.name, filter.relation, filter.value);
    case FilterColumn::filesize: return number(candidate.sizeKB);
    case FilterColumn::subfilecount: return number(candidate.subfileCount);
    case FilterColumn::time: return number(candidate.fileAgeDays);
    // A candidate without a bundle id is compared as empty text. It therefore gets a definite no
    // from an `equals` with a non-empty value, not undetermined, and an excluding filter turns
    // that into yes.
    case FilterColumn::bundleid:
    case FilterColumn::app: return compareText(candidate.bundleId.value_or(QString()), filter.relation, filter.value);
    case FilterColumn::languagekey:
        return compareText(candidate.languageKey.value_or(QString()), filter.relation, filter.value);
    case FilterColumn::filepath:
    case FilterColumn::subfilepath: {
        // With home "/home/u" and no bases_, "~/Logs/" becomes "/home/u/Logs/". The folder's own
        // path "/home/u/Logs" lacks the final slash and would not contain that text, so one is
        // added for the comparison. Other relations compare the path as it stands.
        const QString value = expandHome(filter.value);
        // A value naming a folder with a trailing "/" also finds that folder itself.
        if (filter.relation == FilterRelation::contains && value.endsWith(u'/') && candidate.isDirectory &&
            !candidate.path.endsWith(u'/'))
            return compareText(candidate.path + u'/', filter.relation, value);
        return compareText(candidate.path, filter.relation, value);
    }
    }
    return FilterOutcome::undetermined;
}

FilterOutcome FilterEvaluator::compareText(const QString& text, FilterRelation relation, const QString& value) const
{
    const auto toOutcome = [](bool b) { return b ? FilterOutcome::yes : FilterOutcome::no; };
    switch (relation) {
    case FilterRelation::equals: return toOutcome(text.compare(value, Qt::CaseInsensitive) == 0);
    // An empty value is refused, because an ordinary text starts with the empty string and the
    // filter would then accept nearly everything.
    case FilterRelation::begin: return toOutcome(!value.isEmpty() && text.startsWith(value, Qt::CaseInsensitive));
    case FilterRelation::end: return toOutcome(text.toLower().endsWith(value.toLower()));
    case FilterRelation::contains: return toOutcome(!value.isEmpty() && text.contains(value, Qt::CaseInsensitive));
    case FilterRelation::match: {
        // A pattern that does not compile is undetermined but is not noted. Only one that ran
        // without reaching a decision goes to noteUndecided().
        const auto compiled = regex(value);
        if (!compiled)
            return FilterOutcome::undetermined;
        switch (compiled->find(text)) {
        case Regex::Outcome::match: return FilterOutcome::yes;
        case Regex::Outcome::noMatch: return FilterOutcome::no;
        case Regex::Outcome::undetermined: noteUndecided(value); return FilterOutcome::undetermined;
        }
        return FilterOutcome::undetermined;
    }
    // Ordering relations have no meaning for text and give a plain no, which evaluate() turns into
    // yes for an excluding filter.
    case FilterRelation::greater:
    case FilterRelation::smaller: return FilterOutcome::no;
    }
    return FilterOutcome::no;
}

bool FilterEvaluator::compareNumber(qint64 property, FilterRelation relation, const QString& value)
{
    // Strictly an optional sign and decimal digits: no spaces, units or separators.
    qsizetype start = 0;
    if (!value.isEmpty() && (value.front() == u'+' || value.front() == u'-'))
        start = 1;
    // Catches both the empty value (0 == 0) and a lone sign (1 == 1), neither of which has digits.
    if (value.size() == start)
        return false;
    // The digits are checked by hand because toLongLong() by itself would accept surrounding
    // whitespace.
    for (qsizetype i = start; i < value.size(); ++i) {
        if (value[i] < u'0' || value[i] > u'9')
            return false;
    }
    bool ok = false;
    const qint64 number = value.toLongLong(&ok, 10);
    // Only overflow is left to fail here: 9223372036854775808 is all digits but one more than a
    // qint64 holds.
    if (!ok)
        return false;
    switch (relation) {
    case FilterRelation::equals: return property == number;
    // Strict on both sides: an age of exactly 30 days is neither greater nor smaller than "30".
    case FilterRelation::greater: return property > number;
    case FilterRelation::smaller: return property < number;
    default: return false;
    }
}

std::optional<Regex> FilterEvaluator::regex(const QString& pattern) const
{
    // Held during compilation too, so two threads asking for the same new pattern do not both
    // compile it. The result is returned as a copy, which a later insertion into the hash cannot
    // invalidate.
    std::lock_guard lock(cacheLock_);
    if (const auto found = regexCache_.constFind(pattern); found != regexCache_.constEnd())
        return *found;
    auto compiled = Regex::compile(pattern, true);
    if (!compiled)
        return std::nullopt;
    regexCache_.insert(pattern, *compiled);
    return *compiled;
}

// Takes cacheLock_ itself, and std::mutex is not recursive, so it must not be called with that
// lock held. compareText() calls it after regex() has returned and released the lock.
void FilterEvaluator::noteUndecided(const QString& pattern) const
{
    std::lock_guard lock(cacheLock_);
    if (!undecidedPattern_)
        undecidedPattern_ = pattern;
}

std::optional<QString> FilterEvaluator::takeUndecidedPattern() const
{
    std::lock_guard lock(cacheLock_);
    // Reads and clears under one lock, so a pattern noted by another thread in between cannot be
    // lost.
    return std::exchange(undecidedPattern_, std::nullopt);
}

}  // namespace tarnwick
