#include "platform/fs/Recycler.h"

#include "platform/fs/Trash.h"
#include "RecyclerFixtures.h"
#include "support/TempHome.h"
#include "support/TrashCli.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

using test::listed;
using test::recycleAll;
using test::TempHome;

bool isFolder(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a batch left, told without the home's own path: each outcome (the name in files/, or the error), the
// records' original paths by record name, and what trash-list shows.
struct Result {
    QStringList outcomes;
    QStringList records;
    QStringList listed;
};

Result resultOf(const TempHome& home, const QList<TrashRecycler::Outcome>& outcomes)
{
    Result result;
    for (const auto& outcome : outcomes)
        result.outcomes
            << (outcome ? QStringLiteral("in ") + outcome->mid(outcome->lastIndexOf(u'/') + 1)
                        : QStringLiteral("stayed: %1 %2").arg(int(outcome.error().code)).arg(outcome.error().text));
    const QString info = Trash::userTrashInfoFolder(home.home());
    for (const QString& name : QDir(info).entryList(QDir::Files, QDir::Name)) {
        QFile record(info + u'/' + name);
        EXPECT_TRUE(record.open(QIODevice::ReadOnly)) << name.toStdString();
        for (const QByteArray& line : record.readAll().split('\n'))
            if (line.startsWith("Path="))
                result.records << name + u' ' + QString::fromUtf8(line).replace(home.home(), QStringLiteral("~"));
    }
    for (const QString& original : test::trashListedOriginals(home.home()))
        result.listed << QString(original).replace(home.home(), QStringLiteral("~"));
    return result;
}

// Makes a layout's files in a home and returns its batch, in order.
using Layout = std::function<QList<TrashRecycler::Item>(TempHome&)>;

QString longName(qsizetype bytes)
{
    return QString(bytes - 4, u'a') + QStringLiteral(".txt");
}

// Files enough for the batch to move in lanes.
void addFillers(TempHome& home, QList<TrashRecycler::Item>& items)
{
    for (int i = 0; i < 20; ++i)
        items << listed(home.writeFile(QStringLiteral("fill/z%1.dat").arg(i)));
}

// A batch moved in lanes leaves what the same batch moved one item after another leaves: the same outcome for
// each item in its place, the same names in files/, the same records, and trash-list sees the same.
TEST(TrashRecyclerLanes, LeaveWhatOneAfterAnotherLeaves)
{
    struct Case {
        const char* what;
        Layout layout;
    };
    const std::vector<Case> cases = {
        {"names that take each other's numbered names, beside names already taken",
         [](TempHome& home) {
             EXPECT_TRUE(Trash::ensureUserTrash(home.home()));
             home.writeFile(QStringLiteral(".local/share/Trash/files/n0.log.3"), "old");
             home.writeFile(QStringLiteral(".local/share/Trash/info/n1.log.3.trashinfo"), "[Trash Info]\n");
             QList<TrashRecycler::Item> items;
             for (const char* folder : {"a", "c", "b"})
                 for (int g = 0; g < 30; ++g)
                     items << listed(home.writeFile(QStringLiteral("%1/n%2.log%3")
                                                        .arg(folder)
                                                        .arg(g)
                                                        .arg(QLatin1String(*folder == 'c' ? ".2" : ""))));
             // Names too long for their record, shortened, and one that is already what the first becomes.
             for (const char* folder : {"l1", "l2", "l3"})
                 items << listed(home.writeFile(QLatin1String(folder) + u'/' + longName(254)));
             items << listed(home.writeFile(QStringLiteral("l4/") + QString(241, u'a') + ".txt"));
             return items;
         }},
        {"the same file twice, a file changed since it was listed, two links to one file",
         [](TempHome& home) {
             QList<TrashRecycler::Item> items;
             addFillers(home, items);
             const QString twice = home.writeFile(QStringLiteral("t/twice.txt"));
             const QString changed = home.writeFile(QStringLiteral("t/changed.txt"), "before");
             const QString linked = home.writeFile(QStringLiteral("t/one.txt"));
             const QString other = home.makeDir(QStringLiteral("u")) + QStringLiteral("/other.txt");
             EXPECT_EQ(::link(QFile::encodeName(linked).constData(), QFile::encodeName(other).constData()), 0);
             items.insert(3, listed(twice));
             items.insert(5, listed(changed));
             items.insert(8, listed(linked));
             items.insert(9, listed(other));
             items.insert(12, listed(twice));
             // Another file takes the name: a new inode, put in place before the listed one goes.
             const QString next = home.writeFile(QStringLiteral("t/next.txt"), "after");
             EXPECT_EQ(::rename(QFile::encodeName(next).constData(), QFile::encodeName(changed).constData()), 0);
             return items;
         }},
        {"links moved before files reached through them",
         [](TempHome& home) {
             QList<TrashRecycler::Item> items;
             for (int i = 0; i < 20; ++i) {
                 home.writeFile(QStringLiteral("real%1/sub/f%1.txt").arg(i));
                 const QString link = home.path(QStringLiteral("ln%1").arg(i));
                 EXPECT_EQ(::symlink(qPrintable(QStringLiteral("real%1").arg(i)), QFile::encodeName(link).constData()),
                           0);
                 items << listed(link) << listed(link + QStringLiteral("/sub/f%1.txt").arg(i));
             }
             return items;
         }},
        {"folders moved before files inside them",
         [](TempHome& home) {
             QList<TrashRecycler::Item> items;
             for (int i = 0; i < 20; ++i)
                 items << listed(home.makeDir(QStringLiteral("tree%1").arg(i)))
                       << listed(home.writeFile(QStringLiteral("tree%1/inner%1.txt").arg(i)));
             return items;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome oneByOne;
        TempHome lanes;
        QList<TrashRecycler::Item> ordered = c.layout(oneByOne);
        QList<TrashRecycler::Item> batch = c.layout(lanes);
        // Told to be folders, the items keep their order; told as they are, files may go in lanes.
        for (TrashRecycler::Item& item : ordered)
            item.folder = true;
        for (TrashRecycler::Item& item : batch)
            item.folder = isFolder(item.path);
        TrashRecycler first(oneByOne.home());
        TrashRecycler second(lanes.home());
        const Result expected = resultOf(oneByOne, recycleAll(first, ordered));
        const Result got = resultOf(lanes, recycleAll(second, batch));
        EXPECT_EQ(got.outcomes.join(u'\n').toStdString(), expected.outcomes.join(u'\n').toStdString());
        EXPECT_EQ(got.records.join(u'\n').toStdString(), expected.records.join(u'\n').toStdString());
        EXPECT_EQ(got.listed.join(u'\n').toStdString(), expected.listed.join(u'\n').toStdString());
        EXPECT_FALSE(expected.records.isEmpty());
    }
}

}  // namespace
}  // namespace tarnwick
