#include "uninstaller/FootprintSelection.h"

#include <gtest/gtest.h>

using namespace tarnwick;
using State = FootprintSelection::State;

namespace {

using Children = QHash<QString, QList<FootprintEntry>>;

QList<FootprintEntry> entries(const QStringList& paths)
{
    QList<FootprintEntry> out;
    for (const QString& p : paths)
        out.append(FootprintEntry{.path = p, .kind = FootprintKind::appSupport, .isDirectory = true});
    return out;
}

FootprintSelection of(const QStringList& paths)
{
    return {QSet<QString>(paths.begin(), paths.end())};
}

}  // namespace

TEST(FootprintSelectionTest, StatesFollowExactPrefixes)
{
    const FootprintSelection s = of({"/L/A"});
    const struct {
        const char* path;
        State state;
    } cases[] = {
        {"/L/A", State::selected}, {"/L/A/x/y", State::selected}, {"/L", State::partial},
        {"/L/AB", State::none},    {"/L/A.", State::none},        {"/M", State::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.state(c.path), c.state) << c.path;

    const FootprintSelection nested = of({"/L", "/L/A"});
    EXPECT_EQ(nested.selectedAncestor("/L/A/x"), QString("/L"));  // the top-most member
    EXPECT_EQ(nested.selectedAncestor("/L/A"), QString("/L/A"));
    EXPECT_EQ(nested.selectedAncestor("/Lx"), std::nullopt);
    EXPECT_EQ(nested.ancestors("/L/A/x"), (QSet<QString>{"/L", "/L/A"}));
    EXPECT_EQ(of({"/x/a", "/x/a/b", "/x/ab"}).removingSubtree("/x/a"), (QSet<QString>{"/x/ab"}));
}

TEST(FootprintSelectionTest, ToggleTable)
{
    const Children oneLevel{{"/L/A", entries({"/L/A/x", "/L/A/y", "/L/A/z"})}};
    const Children twoLevels{{"/A", entries({"/A/b", "/A/c"})}, {"/A/b", entries({"/A/b/d", "/A/b/e"})}};
    const Children upperOnly{{"/A", entries({"/A/b", "/A/c"})}};
    const struct {
        const char* name;
        QStringList start;
        const char* toggled;
        Children children;
        QStringList expected;
    } cases[] = {
        {"split one level", {"/L/A"}, "/L/A/x", oneLevel, {"/L/A/y", "/L/A/z"}},
        {"split two levels", {"/A"}, "/A/b/d", twoLevels, {"/A/c", "/A/b/e"}},
        {"lower level never loaded", {"/A"}, "/A/b/d", upperOnly, {}},
        {"nothing loaded", {"/A", "/B"}, "/A/b", {}, {"/B"}},
        {"partial folder merges", {"/L/A/y", "/L/A/z", "/M"}, "/L/A", {}, {"/L/A", "/M"}},
        {"none becomes selected", {"/x/ab"}, "/x/a", {}, {"/x/a", "/x/ab"}},
        {"member removed", {"/L/A", "/M"}, "/L/A", {}, {"/M"}},
    };
    for (const auto& c : cases) {
        FootprintSelection s = of(c.start);
        s.toggle(c.toggled, c.children);
        EXPECT_EQ(s, of(c.expected)) << c.name;
    }
}

TEST(FootprintSelectionTest, ToggleRoundTrips)
{
    const Children children{{"/L/A", entries({"/L/A/x", "/L/A/y", "/L/A/z"})}};
    FootprintSelection s = of({"/L/A"});
    s.toggle("/L/A/x", children);
    EXPECT_EQ(s.state("/L/A"), State::partial);
    EXPECT_EQ(s.state("/L/A/x"), State::none);

    s.toggle("/L/A", children);  // partial: the folder as a whole
    EXPECT_EQ(s, of({"/L/A"}));
    s.toggle("/L/A", children);  // and again: the branch is empty
    EXPECT_EQ(s, of({}));

    FootprintSelection twice = of({"/A", "/B"});
    twice.toggle("/A", {});
    twice.toggle("/A", {});
    EXPECT_EQ(twice, of({"/A", "/B"}));
}
