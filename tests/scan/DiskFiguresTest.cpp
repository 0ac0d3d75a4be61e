#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/fs/MountInfo.h"
#include "platform/system/PlatformInfo.h"
#include "platform/system/Workers.h"
#include "scan/DiskSpace.h"
#include "scan/SizeAccountant.h"
#include "scan/StorageBreakdown.h"
#include "scan/SystemCategoriesLoader.h"

#include "ScanFixtures.h"
#include "support/DeepTree.h"
#include "support/FileFixtures.h"
#include "support/LoopDisk.h"
#include "support/RunAsUnprivileged.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

using Kind = StorageBreakdown::Kind;

struct BreakdownCase {
    const char* name;
    qint64 available, important, total, cleanable;
    StorageBreakdown expected;  // total, used, cleanable, purgeable, free
    QList<StorageBreakdown::Segment> segments;
};

StorageBreakdown figures(qint64 total, qint64 used, qint64 cleanable, qint64 purgeable, qint64 free)
{
    StorageBreakdown b;
    b.totalBytes = total;
    b.usedBytes = used;
    b.cleanableBytes = cleanable;
    b.purgeableBytes = purgeable;
    b.freeBytes = free;
    return b;
}

TEST(StorageBreakdown, SplitsTheVolume)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    const BreakdownCase cases[] = {
        {"typical",
         100,
         150,
         1000,
         400,
         figures(1000, 850, 400, 50, 100),
         {{Kind::cleanable, 400}, {Kind::used, 450}, {Kind::purgeable, 50}, {Kind::free, 100}}},
        {"important below available",
         300,
         200,
         1000,
         100,
         figures(1000, 800, 100, 0, 200),
         {{Kind::cleanable, 100}, {Kind::used, 700}, {Kind::free, 200}}},
        {"important above total",
         1200,
         1500,
         1000,
         400,
         figures(1000, 0, 0, 300, 700),
         {{Kind::purgeable, 300}, {Kind::free, 700}}},
        {"cleanable above used",
         100,
         100,
         1000,
         5000,
         figures(1000, 900, 900, 0, 100),
         {{Kind::cleanable, 900}, {Kind::free, 100}}},
        {"negative cleanable",
         100,
         100,
         1000,
         -7,
         figures(1000, 900, 0, 0, 100),
         {{Kind::used, 900}, {Kind::free, 100}}},
        {"negative total", 100, 150, -1, 400, figures(0, 0, 0, 0, 0), {}},
        {"purgeable bounded by what is available",
         -500,
         150,
         1000,
         0,
         figures(1000, 850, 0, 150, 0),
         {{Kind::used, 850}, {Kind::purgeable, 150}}},
        {"extreme capacities do not overflow",
         kMin,
         kMax,
         1000,
         0,
         figures(1000, 0, 0, 1000, 0),
         {{Kind::purgeable, 1000}}},
    };
    for (const BreakdownCase& c : cases) {
        const StorageBreakdown b(c.available, c.important, c.total, c.cleanable);
        EXPECT_EQ(b, c.expected) << c.name;
        EXPECT_EQ(b.segments(), c.segments) << c.name;
        EXPECT_EQ(b.usedBytes + b.purgeableBytes + b.freeBytes, b.totalBytes) << c.name;
    }
}

TEST(StorageBreakdown, KindsByRawValue)
{
    QStringList raw;
    for (Kind kind : StorageBreakdown::allKinds) {
        raw.append(StorageBreakdown::rawValue(kind));
        EXPECT_EQ(StorageBreakdown::kindFromRawValue(raw.last()), kind);
    }
    EXPECT_EQ(raw, (QStringList{"cleanable", "used", "purgeable", "free"}));
    EXPECT_EQ(StorageBreakdown::kindFromRawValue(QStringLiteral("Free")), std::nullopt);
    EXPECT_EQ((StorageBreakdown::Segment{Kind::used, 5}).id(), QStringLiteral("used"));
}

TEST(DiskSpace, SnapshotOfAnExistingFolderOnly)
{
    QTemporaryDir dir;
    const auto snapshot = DiskSpace::snapshot(dir.path());
    ASSERT_TRUE(snapshot);
    EXPECT_GT(snapshot->totalBytes, 0);
    EXPECT_GE(snapshot->availableBytes, 0);
    EXPECT_LE(snapshot->availableBytes, snapshot->totalBytes);
    EXPECT_EQ(snapshot->importantUsageBytes, snapshot->availableBytes);
    EXPECT_EQ(DiskSpace::snapshot(dir.path() + QStringLiteral("/missing")), std::nullopt);
}

TEST(DiskSpace, VolumeNameIsTheLabelElseTheMountPointElseTheSystemDisk)
{
    FakeMountInfo mounts;
    mounts.addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1);
    mounts.addMount(QStringLiteral("/media/u/Backup"), QStringLiteral("ext4"), 8, 17).label =
        QStringLiteral("Backup 数据");
    mounts.addMount(QStringLiteral("/media/u/Stick"), QStringLiteral("vfat"), 8, 33);
    mounts.addMount(QStringLiteral("/srv/data"), QStringLiteral("ext4"), 8, 49).label = QString();

    const struct {
        const char* language;
        const char* path;
        QString expected;
    } cases[] = {
        {"en", "/media/u/Backup/x", QStringLiteral("Backup 数据")},
        {"en", "/media/u/Stick/photos/a.jpg", QStringLiteral("Stick")},
        {"en", "/srv/data", QStringLiteral("data")},  // an empty label counts as none
        {"en", "/home/u", QStringLiteral("System Disk")},
        {"zh-Hans", "/home/u", QStringLiteral("系统磁盘")},
        {"zh-Hans", "/", QStringLiteral("系统磁盘")},
    };
    for (const auto& c : cases) {
        MemoryDefaults defaults;
        defaults.set(LanguageStore::appLanguageKey, QString::fromLatin1(c.language));
        FakePlatformInfo platform;
        LanguageStore::Configuration config;
        config.tablesFolder = QStringLiteral(TARNWICK_SOURCE_DIR "/resources/i18n");
        config.defaults = &defaults;
        config.platform = &platform;
        const LanguageStore languages(config);
        EXPECT_EQ(DiskSpace::volumeName(QString::fromUtf8(c.path), mounts, languages), c.expected)
            << c.language << " " << c.path;
    }

    // A home reached through a link lies on the volume of the link's target.
    QTemporaryDir dir;
    const QString data = makeFixtureDir(dir.path() + QStringLiteral("/data"));
    makeFixtureDir(data + QStringLiteral("/home/u"));
    const QString linked = dir.path() + QStringLiteral("/home");
    ASSERT_EQ(
        ::symlink(QFile::encodeName(data + QStringLiteral("/home")).constData(), QFile::encodeName(linked).constData()),
        0);
    mounts.addMount(QDir(data).canonicalPath(), QStringLiteral("ext4"), 8, 65).label = QStringLiteral("Data");
    EXPECT_EQ(DiskSpace::volumeName(linked + QStringLiteral("/u"), mounts), QStringLiteral("Data"));
}

TEST(SystemCategories, MeasuresTheFoldersThatExist)
{
    QTemporaryDir dir;
    SystemCategoryRoots roots;
    roots.applications = dir.path() + QStringLiteral("/Applications");
    roots.home = dir.path() + QStringLiteral("/home");
    roots.system = {dir.path() + QStringLiteral("/usr"), dir.path() + QStringLiteral("/boot")};
    roots.rootFileSystem = dir.path();
    EXPECT_EQ(measureSystemCategories(roots), SystemCategories{});

    const QByteArray block(8192, 'x');
    writeFixtureFile(roots.applications + QStringLiteral("/A.app/Contents/MacOS/a"), block);
    writeFixtureFile(roots.home + QStringLiteral("/Applications/B.app/b"), block);
    writeFixtureFile(roots.home + QStringLiteral("/Library/Developer/Xcode/d"), block);
    // Rust's crates and toolchains are developer data too.
    writeFixtureFile(roots.home + QStringLiteral("/.cargo/registry/cache/index/c"), block);
    writeFixtureFile(roots.home + QStringLiteral("/.rustup/toolchains/stable/lib/r"), block);
    writeFixtureFile(roots.system[0] + QStringLiteral("/lib/s"), block);
    writeFixtureFile(roots.system[1] + QStringLiteral("/vmlinuz"), QByteArray(3 * 8192, 'k'));
    // A link out of the system folders counts as the link, never as its target.
    writeFixtureFile(dir.path() + QStringLiteral("/elsewhere/huge"), QByteArray(65536, 'x'));
    ASSERT_EQ(::symlink(QFile::encodeName(dir.path() + QStringLiteral("/elsewhere")).constData(),
                        QFile::encodeName(roots.system[0] + QStringLiteral("/link")).constData()),
              0);

    const SystemCategories measured = measureSystemCategories(roots);
    EXPECT_GE(measured.applicationsBytes, 2 * 8192);
    EXPECT_EQ(measured.developerBytes,
              allocatedBytesOf({roots.home + QStringLiteral("/Library/Developer"),
                                roots.home + QStringLiteral("/.cargo"), roots.home + QStringLiteral("/.rustup")}));
    EXPECT_GE(measured.developerBytes, 3 * 8192);
    const qint64 usr = SizeAccountant::measure(roots.system[0]).allocatedBytes;
    const qint64 boot = SizeAccountant::measure(roots.system[1]).allocatedBytes;
    EXPECT_GE(boot, 3 * 8192);
    EXPECT_EQ(measured.macOSBytes, usr + boot);
    EXPECT_LT(measured.macOSBytes, 65536);

    // The apps measured by whoever knows every kind of them, in place of the bundle folders.
    roots.applicationsBytes = [] { return qint64(123456); };
    EXPECT_EQ(measureSystemCategories(roots).applicationsBytes, 123456);
}

// The same total found by reading each tree on its own, by descriptor so that depth is no limit.
qint64 independentAllocated(const QStringList& paths, std::optional<std::int64_t> device)
{
    std::set<std::pair<dev_t, ino_t>> linked;
    qint64 total = 0;
    const std::function<void(int, const char*)> add = [&](int at, const char* name) {
        struct stat st {};
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || (device && std::int64_t(st.st_dev) != *device))
            return;
        if (!S_ISDIR(st.st_mode)) {
            if (st.st_nlink < 2 || linked.insert({st.st_dev, st.st_ino}).second)
                total += qint64(st.st_blocks) * 512;
            return;
        }
        total += qint64(st.st_blocks) * 512;  // a folder's own blocks, as du counts them
        const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        DIR* dir = ::fdopendir(fd);
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        for (const std::string& child : names)
            add(::dirfd(dir), child.c_str());
        ::closedir(dir);
    };
    for (const QString& path : paths)
        add(AT_FDCWD, QFile::encodeName(path).constData());
    return total;
}

// Totals of fixture trees against the independent count, with and without a device: hard links within and
// across trees, links, sparse and empty files, a chain deeper than PATH_MAX, a bind mount below a tree.
TEST(SystemCategories, TotalsOfFixtureTreesMatchAnIndependentCount)
{
    QTemporaryDir dir;
    const auto at = [&](const QString& relative) { return dir.path() + u'/' + relative; };
    const auto raw = [&](const QString& relative) { return QFile::encodeName(at(relative)); };
    for (int a = 0; a < 20; ++a)
        for (int f = 0; f < a * 7; ++f)
            writeFixtureFile(at(QStringLiteral("wide/a%1/b%2/f%3").arg(a).arg(f % 5).arg(f)),
                             QByteArray(a * 1500 + f * 37, 'w'));
    writeFixtureFile(at(QStringLiteral("links/big")), QByteArray(40000, 'l'));
    ASSERT_EQ(::link(raw("links/big"), raw("links/again")), 0);
    ASSERT_EQ(::link(raw("links/big"), raw("wide/a3/linked")), 0);
    ASSERT_EQ(::symlink(raw("wide").constData(), raw("links/to-wide")), 0);
    ASSERT_EQ(::mkfifo(raw("links/fifo"), 0600), 0);
    writeFixtureFile(at(QStringLiteral("odd/empty")), {});
    QDir().mkpath(at(QStringLiteral("odd/empty-folder")));
    writeFixtureFile(at(QStringLiteral("odd/sparse")), {});
    ASSERT_EQ(::truncate(raw("odd/sparse"), 1 << 24), 0);
    QDir().mkpath(at(QStringLiteral("deep")));
    struct RemoveDeep {
        QString path;
        ~RemoveDeep() { removeTree(path); }  // beyond PATH_MAX, which QTemporaryDir cannot remove
    } removeDeep{at(QStringLiteral("deep"))};
    ASSERT_TRUE(makeDeepChain(at(QStringLiteral("deep")), 80, QString(60, u'd'), QByteArray(9000, 'd')));
    writeFixtureFile(at(QStringLiteral("bound-source/inside")), QByteArray(70000, 'b'));
    QDir().mkpath(at(QStringLiteral("mounted/bound")));
    writeFixtureFile(at(QStringLiteral("mounted/own")), QByteArray(5000, 'o'));
    struct Unmount {
        QByteArray at;
        ~Unmount()
        {
            if (!at.isEmpty())
                ::umount2(at.constData(), MNT_DETACH);
        }
    } unmount;
    if (isRoot() && ::mount(raw("bound-source"), raw("mounted/bound"), nullptr, MS_BIND, nullptr) == 0)
        unmount.at = raw("mounted/bound");

    struct stat top {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.path()).constData(), &top), 0);
    ASSERT_TRUE(test::writeOutFileSystem(dir.path()));
    const QStringList cases[] = {
        {at("wide")},
        {at("wide"), at("links")},
        {at("links"), at("links/big"), at("missing")},
        {at("odd"), at("odd/sparse"), at("links/to-wide")},
        {at("deep")},
        {at("mounted")},
        {at("wide"), at("links"), at("odd"), at("deep"), at("mounted")},
    };
    for (const QStringList& paths : cases) {
        for (const std::optional<std::int64_t> device :
             {std::optional<std::int64_t>(), std::optional(std::int64_t(top.st_dev))}) {
            const qint64 expected = independentAllocated(paths, device);
            for (int round = 0; round < 3; ++round)
                EXPECT_EQ(allocatedBytesOf(paths, device), expected)
                    << paths.join(u',').toStdString() << (device ? " on the device" : "") << " round " << round;
        }
    }
    EXPECT_GT(independentAllocated(cases[std::size(cases) - 1], std::nullopt), 1'000'000);
    if (unmount.at.isEmpty())
        GTEST_SKIP() << "bind mounts are not available here: the rest was checked";
    EXPECT_GE(allocatedBytesOf({at("mounted")}, std::int64_t(top.st_dev)), 70000)
        << "a bind mount of the device counts";
}

// The developer category holds every home folder the baseline rule set's developer items clean.
TEST(SystemCategories, DeveloperFoldersHoldTheBaselineDeveloperItems)
{
    QFile file(QStringLiteral(TARNWICK_SOURCE_DIR "/resources/rules-baseline.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject rules = QJsonDocument::fromJson(file.readAll()).object();
    QStringList homePaths;
    for (const QJsonValue& category : rules.value(QStringLiteral("categories")).toArray()) {
        if (category.toObject().value(QStringLiteral("id")).toString() != QStringLiteral("dev"))
            continue;
        for (const QJsonValue& item : category.toObject().value(QStringLiteral("items")).toArray())
            for (const QJsonValue& action : item.toObject().value(QStringLiteral("actions")).toArray())
                for (const QJsonValue& path : action.toObject().value(QStringLiteral("paths")).toArray())
                    homePaths << path.toObject().value(QStringLiteral("value")).toString();
    }
    ASSERT_GE(homePaths.size(), 6);
    for (const QString& path : homePaths) {
        ASSERT_TRUE(path.startsWith(QStringLiteral("~/"))) << path.toStdString();
        const QString relative = path.mid(2);
        const bool held = std::any_of(developerFolders().begin(), developerFolders().end(), [&](const QString& folder) {
            return relative == folder || relative.startsWith(folder + u'/');
        });
        EXPECT_TRUE(held) << path.toStdString();
    }
    // No developer folder lies inside another, so nothing is counted twice.
    for (const QString& a : developerFolders())
        for (const QString& b : developerFolders())
            EXPECT_FALSE(a != b && b.startsWith(a + u'/')) << b.toStdString();
}

// The system category is what /usr and /boot take on the root file system's volume, and it belongs to the home's
// bar only when the home lies on that volume.
TEST(SystemCategories, SystemCountsOnlyTheRootVolumeAndOnlyForAHomeThere)
{
    QString why;
    auto disk = LoopDisk::create({.sizeBytes = 16LL << 20, .uuid = {}, .label = {}, .mountOptions = {}}, &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir dir;
    SystemCategoryRoots roots;
    roots.applications = dir.path() + QStringLiteral("/Applications");
    roots.home = dir.path() + QStringLiteral("/home");
    roots.rootFileSystem = dir.path();
    roots.system = {dir.path() + QStringLiteral("/usr"), dir.path() + QStringLiteral("/boot")};
    writeFixtureFile(roots.system[0] + QStringLiteral("/lib/s"), QByteArray(8192, 's'));
    writeFixtureFile(roots.system[1] + QStringLiteral("/vmlinuz"), QByteArray(8192, 'k'));
    QDir().mkpath(roots.home);
    const qint64 own = allocatedBytesOf(roots.system);
    ASSERT_GE(own, 2 * 8192);

    // A file system mounted inside /boot (an EFI partition) is another volume: left out.
    ASSERT_TRUE(disk->unmount());
    ASSERT_TRUE(disk->mountAgain(roots.system[1] + QStringLiteral("/efi")));
    writeFixtureFile(roots.system[1] + QStringLiteral("/efi/EFI/big"), QByteArray(256 * 1024, 'e'));
    SystemCategories measured = measureSystemCategories(roots);
    EXPECT_TRUE(measured.systemOnHomeVolume);
    EXPECT_EQ(measured.macOSBytes, own);
    EXPECT_GT(allocatedBytesOf(roots.system), own) << "the walk without a device enters the mount";

    // A home on that other disk shows no system category.
    roots.home = roots.system[1] + QStringLiteral("/efi");
    measured = measureSystemCategories(roots);
    EXPECT_FALSE(measured.systemOnHomeVolume);
    EXPECT_EQ(measured.macOSBytes, 0);
    ASSERT_TRUE(disk->unmount());
}

TEST(SystemCategories, SameVolumeIsTheSameDeviceOrTheSameBlockDeviceMountedAgain)
{
    FakeMountInfo mounts;
    mounts.addMount(QStringLiteral("/"), QStringLiteral("btrfs"), 0, 31).entry.source = QStringLiteral("/dev/sda2");
    mounts.addMount(QStringLiteral("/home"), QStringLiteral("btrfs"), 0, 33).entry.source = QStringLiteral("/dev/sda2");
    mounts.addMount(QStringLiteral("/srv"), QStringLiteral("ext4"), 8, 17).entry.source = QStringLiteral("/dev/sdb1");
    mounts.addMount(QStringLiteral("/tmp"), QStringLiteral("tmpfs"), 0, 40).entry.source = QStringLiteral("tmpfs");
    mounts.addMount(QStringLiteral("/run"), QStringLiteral("tmpfs"), 0, 41).entry.source = QStringLiteral("tmpfs");
    EXPECT_TRUE(onSameVolume(QStringLiteral("/home/u"), QStringLiteral("/"), mounts));  // a btrfs subvolume
    EXPECT_TRUE(onSameVolume(QStringLiteral("/etc"), QStringLiteral("/"), mounts));
    EXPECT_FALSE(onSameVolume(QStringLiteral("/srv/u"), QStringLiteral("/"), mounts));
    EXPECT_FALSE(onSameVolume(QStringLiteral("/tmp/u"), QStringLiteral("/run"), mounts));  // two memory file systems
}

TEST(SystemCategoriesLoader, ConcurrentCallersShareOneComputation)
{
    std::atomic<int> computations{0};
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    SystemCategoriesLoader loader([&] {
        ++computations;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return SystemCategories{1, 2, 3};
    });

    // Callers on several threads while the one computation is held back.
    QList<QFuture<QFuture<SystemCategories>>> callers;
    for (int i = 0; i < 6; ++i)
        callers.append(Workers::compute([&loader] { return loader.load(); }));
    QList<QFuture<SystemCategories>> loads;
    for (auto& caller : callers)
        loads.append(caller.result());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    for (auto& load : loads)
        EXPECT_EQ(load.result(), (SystemCategories{1, 2, 3}));
    EXPECT_EQ(computations.load(), 1);

    // Later callers get the cached value without measuring again.
    const QFuture<SystemCategories> later = loader.load();
    EXPECT_TRUE(later.isFinished());
    EXPECT_EQ(later.result(), (SystemCategories{1, 2, 3}));
    EXPECT_EQ(computations.load(), 1);
}

// Forgotten figures are measured again at the next load; a measurement that was under way when they were
// forgotten is handed to its callers but not kept. Whoever shows them hears of it.
TEST(SystemCategoriesLoader, InvalidatedFiguresAreMeasuredAgain)
{
    std::atomic<int> computations{0};
    std::mutex mutex;
    std::condition_variable released;
    bool release = true;
    SystemCategoriesLoader loader([&] {
        const int n = ++computations;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return SystemCategories{n, 0, 0};
    });
    QSignalSpy heard(&loader, &SystemCategoriesLoader::invalidated);
    EXPECT_EQ(loader.load().result().applicationsBytes, 1);
    EXPECT_EQ(loader.load().result().applicationsBytes, 1);
    loader.invalidate();
    EXPECT_EQ(heard.count(), 1);
    EXPECT_EQ(loader.load().result().applicationsBytes, 2);

    // Forgotten while it measured: its callers get it, the next load measures anew.
    loader.invalidate();
    {
        std::lock_guard lock(mutex);
        release = false;
    }
    const QFuture<SystemCategories> running = loader.load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return computations.load() == 3; }, 5000));
    loader.invalidate();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_EQ(running.result().applicationsBytes, 3);
    EXPECT_EQ(loader.load().result().applicationsBytes, 4);
    EXPECT_EQ(loader.load().result().applicationsBytes, 4);
    EXPECT_EQ(heard.count(), 3);
}

}  // namespace
