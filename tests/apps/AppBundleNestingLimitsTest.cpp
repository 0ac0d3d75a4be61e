#include "apps/AppBundle.h"
#include "support/FixtureApp.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnwick;

// Binary property lists whose object graph is deep or whose references repeat: libplist follows
// them as they are, taking seconds for 60,000 levels and forever for 40 levels of doubled
// references. Only a parser that bounds depth and counted nodes before handing the bytes to
// libplist passes these; they stay disabled until the property-list reader does.
namespace {

TEST(AppBundleNestingLimits, DeepAndRepeatedReferencesAreRefused)
{
    QList<QByteArray> chain;  // 60,000 arrays, each holding the next
    for (int i = 0; i < 59'999; ++i)
        chain << QByteArray("\xA1") + test::bigEndian(quint64(i + 1), 2);
    chain << QByteArray("\xA0");
    QList<QByteArray> doubling;  // 2^40 nodes when expanded
    for (int i = 0; i < 40; ++i)
        doubling << QByteArray("\xA2") + test::bigEndian(quint64(i + 1), 2) + test::bigEndian(quint64(i + 1), 2);
    doubling << QByteArray("\xA0");
    // {"CFBundleIdentifier": "ok", "Nested": 513 arrays deep}: beyond the depth limit as a whole.
    QList<QByteArray> deep513;
    deep513 << QByteArray("\xD2") + test::bigEndian(1, 2) + test::bigEndian(2, 2) + test::bigEndian(3, 2) +
                   test::bigEndian(4, 2);
    deep513 << QByteArray("\x5F\x10\x12"
                          "CFBundleIdentifier")
            << QByteArray("\x56"
                          "Nested")
            << QByteArray("\x52"
                          "ok");
    for (int i = 0; i < 513; ++i)
        deep513 << QByteArray("\xA1") + test::bigEndian(quint64(deep513.size() + 1), 2);
    deep513 << QByteArray("\xA0");

    QTemporaryDir temp;
    const QString app = temp.path() + "/Editor.app";
    for (const QByteArray& bytes :
         {test::rawBinaryPlist(chain, 2), test::rawBinaryPlist(doubling, 2), test::rawBinaryPlist(deep513, 2)}) {
        QDir(app).removeRecursively();
        test::writeFixtureFile(app + "/Contents/Info.plist", bytes);
        const auto bundle = AppBundle::open(app);
        ASSERT_TRUE(bundle);
        EXPECT_TRUE(bundle->info().isEmpty());
    }
}

}  // namespace
