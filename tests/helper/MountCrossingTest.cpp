#include "LoopFixtures.h"

#include "helper/TrashRequest.h"
#include "helper/VolumeTrash.h"
#include "helper/allowlist/HelperProtocol.h"

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;

namespace {

// A folder of root's files elsewhere on the fixture's own file system: bound into a folder the helper
// walks, it has the folder's device number but is another mount, and nothing of it may be removed,
// copied or handed over.
class Elsewhere {
public:
    Elsewhere()
    {
        writeFile(path() + "/precious.txt", "precious");
        writeFile(path() + "/deeper/more.txt", "more");
    }
    QString path() const { return QFileInfo(dir_.path()).canonicalFilePath() + "/data"; }
    // Its files are all there, root's, with their contents.
    bool untouched() const
    {
        const auto st = lstatPath(path() + "/deeper/more.txt");
        return readAll(path() + "/precious.txt") == "precious" && st && st->st_uid == 0 &&
               lstatPath(path() + "/precious.txt")->st_uid == 0;
    }

private:
    QTemporaryDir dir_;
};

TEST(MountCrossing, aBindMountOfTheSameFileSystemInsideAFolderIsNeverMovedHandedOverOrCopied)
{
    SKIP_UNLESS_ROOT();
    HelperFixture f;
    HomeOnOtherDisk home;
    const struct {
        const char* name;
        bool toOtherDisk;  // the Trash on another file system: the folder would be copied, then removed
    } cases[] = {{"moved within the file system", false}, {"copied to another file system", true}};
    for (const auto& c : cases) {
        if (c.toOtherDisk && !home.ok())
            GTEST_SKIP() << home.whyNot().toStdString();
        Elsewhere elsewhere;
        const QString app = f.path(QStringLiteral("/Library/Caches/app-%1").arg(c.toOtherDisk));
        ASSERT_TRUE(writeFile(app + "/own.txt"));
        QDir().mkpath(app + "/sub/bound");
        BindMount bound(elsewhere.path(), app + "/sub/bound");
        ASSERT_TRUE(bound.ok()) << c.name;
        ASSERT_EQ(lstatPath(app + "/sub/bound")->st_dev, lstatPath(app)->st_dev) << c.name;
        const QString trashFiles = c.toOtherDisk ? home.trashFiles() : f.trashFiles();

        const auto failures =
            trashItems({payloadFor(app)}, trashFiles, c.toOtherDisk ? f.context(home.user()) : f.context());

        EXPECT_EQ(failures.value(app).toStdString(), HelperProtocol::kMountPointInItem) << c.name;
        EXPECT_TRUE(lstatPath(app + "/own.txt")) << c.name;
        EXPECT_TRUE(elsewhere.untouched()) << c.name;
        EXPECT_TRUE(trashIsEmpty(trashFiles)) << c.name;
        if (!lstatPath(app))
            bound.movedTo(trashFiles + "/" + QFileInfo(app).fileName() + "/sub/bound");
    }
}

TEST(MountCrossing, emptyingAVolumeTrashLeavesWhatIsBoundIntoItOrOverIt)
{
    SKIP_UNLESS_ROOT();
    HelperFixture users;
    DeclaredVolume volume;
    const QString files = volume.files();
    const HelperContext context = volume.context(users);

    // An entry with a bind mount of the same file system inside: the entry stays and says why, the rest goes.
    {
        Elsewhere elsewhere;
        ASSERT_TRUE(writeFile(files + "/old.txt"));
        ASSERT_TRUE(writeFile(files + "/album/photo.jpg"));
        QDir().mkpath(files + "/album/bound");
        BindMount bound(elsewhere.path(), files + "/album/bound");
        ASSERT_TRUE(bound.ok());

        const BatchResult result = emptyVolumeTrash(files, context);

        EXPECT_EQ(result.deleted, QStringList{files + "/old.txt"});
        EXPECT_EQ(result.failures.keys(), QStringList{files + "/album"});
        EXPECT_EQ(result.failures.value(files + "/album").toStdString(), HelperProtocol::kMountPointInItem);
        EXPECT_TRUE(elsewhere.untouched());
    }
    // The Trash folder itself bound over from elsewhere on the same device is no volume Trash at all.
    {
        Elsewhere elsewhere;
        BindMount bound(elsewhere.path(), files);
        ASSERT_TRUE(bound.ok());

        const BatchResult result = emptyVolumeTrash(files, context);

        EXPECT_TRUE(result.deleted.isEmpty());
        EXPECT_EQ(result.failures.keys(), QStringList{files});
        EXPECT_EQ(result.failures.value(files).toStdString(), HelperProtocol::kPathNotAllowed);
        EXPECT_TRUE(elsewhere.untouched());
    }
}

}  // namespace
