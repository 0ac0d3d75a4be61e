#include "platform/fs/Recycler.h"
#include "platform/fs/Trash.h"
#include "platform/fs/TrashPlacement.h"
#include "RecyclerFixtures.h"
#include "support/FileFixtures.h"
#include "support/TempHome.h"
#include "support/TrashCli.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <future>
#include <vector>
#include <sys/stat.h>

namespace tarnwick {
namespace {

using test::listed;
using test::recycleAll;
using test::TempHome;
using test::trashTool;

// A name's record adds ".trashinfo" and must fit the 255-byte limit too: a longer name is cut between
// characters, keeping a short extension and the number that makes it unique.
TEST(TrashPlacement, LongNamesAreCutKeepingExtensionAndNumber)
{
    const QString han = QString::fromUtf8("\xe7\x85\xa7");  // three bytes in UTF-8
    struct Case {
        const char* what;
        QString name;
        qint64 n;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"short names keep the number after the extension", QStringLiteral("short.txt"), 3,
         QStringLiteral("short.txt.3")},
        {"245 bytes fit as they are", QString(245, u'a'), 1, QString(245, u'a')},
        {"the stem gives way to the extension", QString(250, u'a') + ".txt", 1, QString(241, u'a') + ".txt"},
        {"and to the number, before the extension", QString(250, u'a') + ".txt", 12, QString(238, u'a') + ".12.txt"},
        {"never half a character", han.repeated(90), 1, han.repeated(81)},
        {"a long tail after the dot is no extension", QString(200, u'a') + u'.' + QString(54, u'e'), 1,
         QString(200, u'a') + u'.' + QString(44, u'e')},
    };
    for (const Case& c : cases) {
        const QString got = Trash::candidateName(c.name, c.n);
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_LE(QFile::encodeName(got + ".trashinfo").size(), 255) << c.what;
    }
}

// Names of 246 to 255 bytes, which "File name too long" used to keep out of the Trash: each goes in under a
// shortened name, two of one name apart, and trash-cli lists every one with its whole path and restores it.
TEST(TrashRecycler, NamesTooLongForTheirRecordComeBackWhole)
{
    TempHome home;
    const QString han = QString::fromUtf8("\xe7\x85\xa7");
    const QString longest = QString(250, u'p') + ".jpeg";
    const QStringList names = {QString(246, u'n'), longest, longest, han.repeated(83) + ".txt"};
    QList<TrashRecycler::Item> items;
    QStringList originals;
    for (int i = 0; i < names.size(); ++i) {
        ASSERT_GE(QFile::encodeName(names[i]).size(), 246);
        ASSERT_LE(QFile::encodeName(names[i]).size(), 255);
        originals << test::writeFileAt(home.path(QStringLiteral("docs%1/").arg(i) + names[i]),
                                       "content " + QByteArray::number(i));
        items << listed(originals.last());
    }
    TrashRecycler recycler(home.home());
    const auto outcomes = recycleAll(recycler, items);
    ASSERT_EQ(outcomes.size(), names.size());
    const QString files = Trash::userTrashFolder(home.home());
    QStringList inTrash;
    for (int i = 0; i < outcomes.size(); ++i) {
        ASSERT_TRUE(outcomes[i].has_value()) << outcomes[i].error().text.toStdString();
        const QString name = QFileInfo(*outcomes[i]).fileName();
        inTrash << name;
        EXPECT_EQ(test::contentOf(*outcomes[i]), "content " + QByteArray::number(i));
        EXPECT_TRUE(test::entryExists(Trash::userTrashInfoFolder(home.home()) + u'/' + name + ".trashinfo"));
        EXPECT_EQ(QFileInfo(name).suffix(), QFileInfo(names[i]).suffix());
        EXPECT_FALSE(test::entryExists(originals[i]));
    }
    EXPECT_NE(inTrash[1], inTrash[2]);
    EXPECT_EQ(QDir(files).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), names.size());

    originals.sort();
    EXPECT_EQ(test::trashListedOriginals(home.home()), originals);
    const QString multibyte = home.path(QStringLiteral("docs3/") + names[3]);
    trashTool(QStringLiteral("trash-restore"), home.home(), {home.path(QStringLiteral("docs3"))}, "0\n", home.home());
    EXPECT_EQ(test::contentOf(multibyte), "content 3");
}

}  // namespace
}  // namespace tarnwick
