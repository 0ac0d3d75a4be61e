#include "scan/FilterEvaluator.h"

#include <gtest/gtest.h>

using namespace tarnwick;

namespace {

RuleFilter filter(FilterColumn column, FilterRelation relation, const char* value,
                  FilterDisposition action = FilterDisposition::include)
{
    return RuleFilter{column, relation, QString::fromUtf8(value), action};
}

FileCandidate candidate()
{
    FileCandidate c;
    c.name = QStringLiteral("Report.LOG");
    c.path = QStringLiteral("/home/u/Library/Logs/Report.LOG");
    c.sizeKB = 1025;
    c.subfileCount = 3;
    c.fileAgeDays = 31;
    return c;
}

const char* text(FilterOutcome outcome)
{
    switch (outcome) {
    case FilterOutcome::yes: return "true";
    case FilterOutcome::no: return "false";
    case FilterOutcome::undetermined: return "undetermined";
    }
    return "?";
}

TEST(FilterEvaluatorTest, ExpressionsAreThreeValued)
{
    const QMap<QString, RuleFilter> filters = {
        {QStringLiteral("yes"), filter(FilterColumn::filename, FilterRelation::end, ".log")},
        {QStringLiteral("no"), filter(FilterColumn::filename, FilterRelation::begin, "zzz")},
        {QStringLiteral("badRegex"), filter(FilterColumn::filename, FilterRelation::match, "(")},
    };
    const FilterEvaluator evaluator(filters, QStringLiteral("/home/u"));
    const auto ref = [](const char* name) { return FilterExpr::ref(QString::fromLatin1(name)); };
    struct Case {
        const char* label;
        FilterExpr expr;
        FilterOutcome expected;
    };
    const Case cases[] = {
        {"ref true", ref("yes"), FilterOutcome::yes},
        {"ref missing", ref("missing"), FilterOutcome::undetermined},
        {"all empty", FilterExpr::all({}), FilterOutcome::yes},
        {"any empty", FilterExpr::any({}), FilterOutcome::no},
        {"all true,false", FilterExpr::all({ref("yes"), ref("no")}), FilterOutcome::no},
        {"all false,missing", FilterExpr::all({ref("no"), ref("missing")}), FilterOutcome::undetermined},
        {"any true,missing", FilterExpr::any({ref("yes"), ref("missing")}), FilterOutcome::undetermined},
        {"any false,true", FilterExpr::any({ref("no"), ref("yes")}), FilterOutcome::yes},
        {"not true", FilterExpr::not_(ref("yes")), FilterOutcome::no},
        {"not missing", FilterExpr::not_(ref("missing")), FilterOutcome::undetermined},
        {"bad regex", ref("badRegex"), FilterOutcome::undetermined},
        {"not bad regex", FilterExpr::not_(ref("badRegex")), FilterOutcome::undetermined},
        {"nested", FilterExpr::all({ref("yes"), FilterExpr::not_(FilterExpr::any({ref("no")}))}), FilterOutcome::yes},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(text(evaluator.evaluate(c.expr, candidate())), text(c.expected)) << c.label;

    const FilterEvaluator empty({}, std::nullopt);
    EXPECT_EQ(empty.evaluate(ref("yes"), candidate()), FilterOutcome::undetermined);
}

TEST(FilterEvaluatorTest, ColumnsRelationsAndDispositions)
{
    FileCandidate folder = candidate();
    folder.name = QStringLiteral("Caches");
    folder.path = QStringLiteral("/home/u/Library/Caches");
    folder.isDirectory = true;
    FileCandidate lproj = candidate();
    lproj.languageKey = QStringLiteral("fr");
    FileCandidate exactly1024 = candidate();
    exactly1024.sizeKB = 1024;
    FileCandidate app = candidate();
    app.bundleId = QStringLiteral("com.Example.App");

    using C = FilterColumn;
    using R = FilterRelation;
    const auto exclude = FilterDisposition::exclude;
    struct Case {
        const char* label;
        RuleFilter filter;
        FileCandidate file;
        FilterOutcome expected;
    };
    const Case cases[] = {
        {"is ignores case", filter(C::filename, R::equals, "report.log"), candidate(), FilterOutcome::yes},
        {"exclude is", filter(C::filename, R::equals, "REPORT.log", exclude), candidate(), FilterOutcome::no},
        {"exclude miss", filter(C::filename, R::equals, "other", exclude), candidate(), FilterOutcome::yes},
        {"begin", filter(C::filename, R::begin, "rep"), candidate(), FilterOutcome::yes},
        {"begin empty", filter(C::filename, R::begin, ""), candidate(), FilterOutcome::no},
        {"contains empty", filter(C::filename, R::contains, ""), candidate(), FilterOutcome::no},
        {"end empty", filter(C::filename, R::end, ""), candidate(), FilterOutcome::yes},
        {"contains", filter(C::filename, R::contains, "ORT.l"), candidate(), FilterOutcome::yes},
        {"match anywhere ci", filter(C::filename, R::match, "rt\\.lo"), candidate(), FilterOutcome::yes},
        {"match anchored", filter(C::filename, R::match, "^log"), candidate(), FilterOutcome::no},
        {"greater on text", filter(C::filename, R::greater, "1"), candidate(), FilterOutcome::no},
        {"size greater", filter(C::filesize, R::greater, "1024"), candidate(), FilterOutcome::yes},
        {"size greater equal", filter(C::filesize, R::greater, "1024"), exactly1024, FilterOutcome::no},
        {"size with space", filter(C::filesize, R::greater, "10 24"), candidate(), FilterOutcome::no},
        {"size with unit", filter(C::filesize, R::smaller, "2048KB"), candidate(), FilterOutcome::no},
        {"size signed", filter(C::filesize, R::greater, "+1000"), candidate(), FilterOutcome::yes},
        {"size negative", filter(C::filesize, R::greater, "-1"), candidate(), FilterOutcome::yes},
        {"size overflow", filter(C::filesize, R::smaller, "99999999999999999999"), candidate(), FilterOutcome::no},
        {"size begin", filter(C::filesize, R::begin, "1"), candidate(), FilterOutcome::no},
        {"count is", filter(C::subfilecount, R::equals, "3"), candidate(), FilterOutcome::yes},
        {"time greater", filter(C::time, R::greater, "30"), candidate(), FilterOutcome::yes},
        {"time smaller", filter(C::time, R::smaller, "31"), candidate(), FilterOutcome::no},
        {"bundleid empty is", filter(C::bundleid, R::equals, ""), candidate(), FilterOutcome::yes},
        {"bundleid is", filter(C::bundleid, R::equals, "com.example.app"), app, FilterOutcome::yes},
        {"app column", filter(C::app, R::begin, "com.example"), app, FilterOutcome::yes},
        {"languagekey", filter(C::languagekey, R::equals, "FR"), lproj, FilterOutcome::yes},
        {"path begin home", filter(C::filepath, R::begin, "~/library"), candidate(), FilterOutcome::yes},
        {"path begin other home", filter(C::filepath, R::begin, "~/Music"), candidate(), FilterOutcome::no},
        {"folder trailing slash", filter(C::filepath, R::contains, "~/Library/Caches/"), folder, FilterOutcome::yes},
        {"below folder", filter(C::subfilepath, R::contains, "/Library/"), candidate(), FilterOutcome::yes},
        {"file no trailing", filter(C::filepath, R::contains, "Report.LOG/"), candidate(), FilterOutcome::no},
        {"path is home", filter(C::filepath, R::equals, "~"), folder, FilterOutcome::no},
    };
    const FilterEvaluator evaluator({}, QStringLiteral("/home/u"));
    for (const Case& c : cases) {
        QMap<QString, RuleFilter> one{{QStringLiteral("f"), c.filter}};
        const FilterEvaluator withFilter(one, QStringLiteral("/home/u"));
        EXPECT_STREQ(text(withFilter.evaluate(FilterExpr::ref(QStringLiteral("f")), c.file)), text(c.expected))
            << c.label;
    }
}

TEST(FilterEvaluatorTest, NeedsSizesOnlyForSizeAndCountColumns)
{
    const QMap<QString, RuleFilter> filters = {
        {QStringLiteral("size"), filter(FilterColumn::filesize, FilterRelation::greater, "1")},
        {QStringLiteral("count"), filter(FilterColumn::subfilecount, FilterRelation::greater, "1")},
        {QStringLiteral("name"), filter(FilterColumn::filename, FilterRelation::equals, "x")},
        {QStringLiteral("age"), filter(FilterColumn::time, FilterRelation::greater, "1")},
    };
    const FilterEvaluator evaluator(filters, std::nullopt);
    const auto ref = [](const char* name) { return FilterExpr::ref(QString::fromLatin1(name)); };
    EXPECT_FALSE(evaluator.needsSizes(std::nullopt));
    EXPECT_TRUE(evaluator.needsSizes(ref("size")));
    EXPECT_TRUE(evaluator.needsSizes(ref("count")));
    EXPECT_FALSE(evaluator.needsSizes(ref("name")));
    EXPECT_FALSE(evaluator.needsSizes(ref("age")));
    EXPECT_FALSE(evaluator.needsSizes(ref("missing")));
    EXPECT_TRUE(evaluator.needsSizes(FilterExpr::not_(ref("size"))));
    EXPECT_TRUE(evaluator.needsSizes(FilterExpr::any({ref("name"), FilterExpr::all({ref("count")})})));
    EXPECT_FALSE(evaluator.needsSizes(FilterExpr::all({ref("name"), ref("age")})));
}

TEST(FilterEvaluatorTest, PatternsAreCachedOnlyWhenTheyCompile)
{
    const FilterEvaluator evaluator({}, std::nullopt);
    EXPECT_FALSE(evaluator.regex(QStringLiteral("(")).has_value());
    EXPECT_FALSE(evaluator.regex(QStringLiteral("(")).has_value());
    const auto first = evaluator.regex(QStringLiteral("ab+c"));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->search(QStringLiteral("xABBCx")));  // case-insensitive
}

}  // namespace
