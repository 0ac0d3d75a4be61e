#include "scan/ScanEngine.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarnwick {
namespace {

using MatchedFile = ScanEngine::MatchedFile;
using ActionResult = ScanEngine::ActionResult;

struct MatchSpec {
    QString path;
    bool isDirectory = false;
    qint64 bytes = 100;
    std::optional<MatchedFile::FileIdentity> identity;
};

struct ResultSpec {
    QString actionId;
    std::vector<MatchSpec> matches;
    bool incomplete = false;
};

struct PairSpec {
    QString itemId;
    QString actionId;
    ActionType type = ActionType::file;
};

// What survives: per result, each path with its reclaimable bytes.
struct Expected {
    QString actionId;
    std::vector<std::pair<QString, qint64>> matches;
    bool incomplete = false;
};

struct Case {
    const char* name;
    std::vector<PairSpec> plan;
    std::vector<ResultSpec> input;
    std::vector<Expected> expected;
};

MatchSpec dir(const QString& path, qint64 bytes = 100)
{
    return {path, true, bytes, std::nullopt};
}
MatchSpec file(const QString& path, qint64 bytes = 100, std::optional<MatchedFile::FileIdentity> id = std::nullopt)
{
    return {path, false, bytes, id};
}

QList<ActionResult> build(const std::vector<ResultSpec>& specs)
{
    QList<ActionResult> results;
    for (const ResultSpec& spec : specs) {
        ActionResult result;
        result.id = spec.actionId;
        result.itemId = QStringLiteral("item.") + spec.actionId;
        result.isIncomplete = spec.incomplete;
        for (const MatchSpec& m : spec.matches) {
            MatchedFile match;
            match.url = QUrl::fromLocalFile(m.path);
            match.path = m.path;
            match.sizeBytes = m.bytes;
            match.logicalBytes = m.bytes;
            match.reclaimableBytes = m.bytes;
            match.isDirectory = m.isDirectory;
            match.fileIdentity = m.identity;
            result.matches.append(match);
        }
        results.append(result);
    }
    return results;
}

ScanEngine::Plan plan(const std::vector<PairSpec>& specs)
{
    ScanEngine::Plan pairs;
    for (const PairSpec& spec : specs) {
        RuleItem item;
        item.id = spec.itemId;
        RuleAction action;
        action.id = spec.actionId;
        action.type = spec.type;
        pairs.append({item, action});
    }
    return pairs;
}

const QString kCaches = QStringLiteral("/Users/u/Library/Caches");

class DeduplicationTest : public ::testing::TestWithParam<Case> {};

TEST_P(DeduplicationTest, KeepsEachFileOnce)
{
    const Case& c = GetParam();
    const QList<ActionResult> input = build(c.input);
    const QList<ActionResult> output = ScanEngine::deduplicate(input, plan(c.plan));

    ASSERT_EQ(output.size(), static_cast<qsizetype>(c.expected.size()));
    for (size_t r = 0; r < c.expected.size(); ++r) {
        const ActionResult& got = output[static_cast<qsizetype>(r)];
        const Expected& want = c.expected[r];
        EXPECT_EQ(got.id, want.actionId) << "result " << r;
        EXPECT_EQ(got.isIncomplete, want.incomplete) << "result " << r;
        ASSERT_EQ(got.matches.size(), static_cast<qsizetype>(want.matches.size())) << "result " << r;
        for (size_t m = 0; m < want.matches.size(); ++m) {
            const MatchedFile& match = got.matches[static_cast<qsizetype>(m)];
            EXPECT_EQ(match.path, want.matches[m].first);
            EXPECT_EQ(match.reclaimableBytes, want.matches[m].second) << match.path.toStdString();
            // Nothing but the reclaimable bytes may change.
            const auto original = std::find_if(input[static_cast<qsizetype>(r)].matches.begin(),
                                               input[static_cast<qsizetype>(r)].matches.end(),
                                               [&](const MatchedFile& f) { return f.path == match.path; });
            if (original != input[static_cast<qsizetype>(r)].matches.end()) {
                MatchedFile expectedMatch = *original;
                expectedMatch.reclaimableBytes = match.reclaimableBytes;
                EXPECT_EQ(match, expectedMatch);
            }
        }
    }
}

const MatchedFile::FileIdentity kInode{5, 77};

INSTANTIATE_TEST_SUITE_P(
    Table, DeduplicationTest,
    ::testing::Values(
        Case{"SpecificBeatsOtherCachesOnTheSamePath",
             {{"sys.caches", "a.other", ActionType::othercaches}, {"app.tool", "b.tool", ActionType::dir}},
             {{"a.other", {dir(kCaches + "/com.example.tool"), dir(kCaches + "/com.example.misc")}},
              {"b.tool", {dir(kCaches + "/com.example.tool")}}},
             {{"a.other", {{kCaches + "/com.example.misc", 100}}}, {"b.tool", {{kCaches + "/com.example.tool", 100}}}}},
        Case{"EqualPriorityFirstResultKeeps",
             {{"i.a", "a", ActionType::file}, {"i.b", "b", ActionType::file}},
             {{"a", {file("/x/log.txt")}}, {"b", {file("/x/log.txt"), file("/x/other.txt")}}},
             {{"a", {{"/x/log.txt", 100}}}, {"b", {{"/x/other.txt", 100}}}}},
        Case{"DotComponentsAreOneClaim",
             {{"i.a", "a", ActionType::dir}, {"i.b", "b", ActionType::dir}},
             {{"a", {dir("/a/./b")}}, {"b", {dir("/a/b")}}},
             {{"a", {{"/a/./b", 100}}}}},
        Case{"BroadFolderGivesWayToFileInside",
             {{"sys.caches", "a.other", ActionType::othercaches}, {"app.tool", "b.db", ActionType::file}},
             {{"a.other", {dir(kCaches + "/com.example.tool")}},
              {"b.db", {file(kCaches + "/com.example.tool/Cache.db")}}},
             {{"b.db", {{kCaches + "/com.example.tool/Cache.db", 100}}}}},
        Case{"DetectedFolderGivesWayToOrdinaryRule",
             {{"app.detected.com.example", "a.det", ActionType::appcache}, {"app.tool", "b.db", ActionType::file}},
             {{"a.det", {dir(kCaches + "/com.example")}}, {"b.db", {file(kCaches + "/com.example/Cache.db")}}},
             {{"b.db", {{kCaches + "/com.example/Cache.db", 100}}}}},
        Case{"DetectedFolderSwallowsOtherCachesInside",
             {{"app.detected.com.example", "a.det", ActionType::appcache},
              {"sys.caches", "b.other", ActionType::othercaches}},
             {{"a.det", {dir(kCaches + "/com.example")}}, {"b.other", {dir(kCaches + "/com.example/sub")}}},
             {{"a.det", {{kCaches + "/com.example", 100}}}}},
        Case{"ResidueIsBroadToo",
             {{"sys.residue", "a.res", ActionType::uninstallresidue}, {"app.tool", "b.db", ActionType::file}},
             {{"a.res", {dir(kCaches + "/com.gone.app")}}, {"b.db", {file(kCaches + "/com.gone.app/x")}}},
             {{"b.db", {{kCaches + "/com.gone.app/x", 100}}}}},
        Case{"ShallowerFolderOfEqualPriorityKeepsItsContents",
             {{"i.a", "a", ActionType::file}, {"i.b", "b", ActionType::dir}},
             {{"a", {file("/Users/u/Library/Logs/Example/run.log")}}, {"b", {dir("/Users/u/Library/Logs/Example")}}},
             {{"b", {{"/Users/u/Library/Logs/Example", 100}}}}},
        Case{"NestingNeedsAFolderNotAPrefix",
             {{"i.a", "a", ActionType::file}, {"i.b", "b", ActionType::file}},
             {{"a", {file("/x/Example")}}, {"b", {file("/x/Example/inner"), file("/x/Examples")}}},
             {{"a", {{"/x/Example", 100}}}, {"b", {{"/x/Example/inner", 100}, {"/x/Examples", 100}}}}},
        Case{"HardLinkedFilesCountOnce",
             {{"i.a", "a", ActionType::file}, {"i.b", "b", ActionType::file}},
             {{"a", {file("/x/one", 4096, kInode)}}, {"b", {file("/y/two", 4096, kInode)}}},
             {{"a", {{"/x/one", 4096}}}, {"b", {{"/y/two", 0}}}}},
        Case{"DeviceNumbersAreSixtyFourBit",
             {{"i.a", "a", ActionType::file}},
             {{"a",
               {file("/x/one", 4096, MatchedFile::FileIdentity{5, 77}),
                file("/x/two", 4096, MatchedFile::FileIdentity{(qint64(1) << 32) + 5, 77})}}},
             {{"a", {{"/x/one", 4096}, {"/x/two", 4096}}}}},
        Case{"FoldersWithOneIdentityStay",
             {{"i.a", "a", ActionType::dir}},
             {{"a", {{"/x/d1", true, 300, kInode}, {"/x/d2", true, 300, kInode}}}},
             {{"a", {{"/x/d1", 300}, {"/x/d2", 300}}}}},
        Case{"EmptiedResultGoesIncompleteStays",
             {{"i.a", "a", ActionType::file}, {"i.b", "b", ActionType::file}, {"i.c", "c", ActionType::file}},
             {{"a", {file("/x/f")}}, {"b", {file("/x/f")}}, {"c", {file("/x/f")}, true}, {"d", {}, true}, {"e", {}}},
             {{"a", {{"/x/f", 100}}}, {"c", {}, true}, {"d", {}, true}}},
        Case{"UnplannedActionIsBroad",
             {{"i.b", "b", ActionType::file}},
             {{"a", {dir("/x/folder")}}, {"b", {file("/x/folder/f")}}},
             {{"b", {{"/x/folder/f", 100}}}}},
        Case{"LaterPairWithSameIdCounts",
             {{"i.a", "a", ActionType::file}, {"i.a", "a", ActionType::othercaches}, {"i.b", "b", ActionType::file}},
             {{"a", {dir("/x/folder")}}, {"b", {file("/x/folder/f")}}},
             {{"b", {{"/x/folder/f", 100}}}}},
        Case{"InputOrderIsKept",
             {{"i.z", "z", ActionType::file}, {"i.a", "a", ActionType::file}},
             {{"z", {file("/q/3"), file("/q/1"), file("/q/2")}}, {"a", {file("/p/b"), file("/p/a")}}},
             {{"z", {{"/q/3", 100}, {"/q/1", 100}, {"/q/2", 100}}}, {"a", {{"/p/b", 100}, {"/p/a", 100}}}}},
        Case{"RootLevelFolderIsAnAncestor",
             {{"sys.caches", "a.other", ActionType::othercaches}, {"i.b", "b", ActionType::file}},
             {{"a.other", {dir("/top")}}, {"b", {file("/top/f")}}},
             {{"b", {{"/top/f", 100}}}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Deduplication, EmptyInputGivesEmptyOutput)
{
    EXPECT_TRUE(ScanEngine::deduplicate({}, {}).isEmpty());
}

}  // namespace
}  // namespace tarnwick
