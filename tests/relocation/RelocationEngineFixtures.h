#pragma once
#include "platform/data/Crypto.h"
#include "relocation/RelocationEngine.h"
#include "relocation/RelocationFixtures.h"
#include "support/LoopDisk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::test {

inline const RelocationRule& catalogueRule(const char* id)
{
    for (const RelocationRule& rule : RelocationCatalog::apps())
        if (rule.id == QLatin1String(id))
            return rule;
    std::abort();
}

// What a tree holds: per relative path its kind, size, link text and SHA-256, taken without following links.
using Manifest = std::map<std::string, std::string>;

inline Manifest manifest(const QString& root)
{
    namespace fs = std::filesystem;
    Manifest result;
    std::error_code ec;
    const fs::path base(QFile::encodeName(root).toStdString());
    if (!fs::is_directory(fs::symlink_status(base, ec)))
        return {{"<root>", "not a folder"}};
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string relative = p.lexically_relative(base).string();
        const fs::file_status st = fs::symlink_status(p, ec);
        std::string line;
        if (fs::is_symlink(st)) {
            line = "link " + fs::read_symlink(p, ec).string();
        } else if (fs::is_directory(st)) {
            line = "dir";
        } else if (fs::is_regular_file(st)) {
            const auto hash = sha256File(QFile::decodeName(QByteArray::fromStdString(p.string())));
            line = "file " + std::to_string(fs::file_size(p, ec)) + ' ' +
                   (hash ? hash->toHex().toStdString() : std::string("unreadable"));
        } else {
            line = "other";
        }
        result[relative] = line;
    }
    if (ec)
        result["<error>"] = ec.message();
    return result;
}

inline void makeSymlink(const QString& text, const QString& at)
{
    QDir().mkpath(QFileInfo(at).absolutePath());
    ASSERT_EQ(::symlink(QFile::encodeName(text).constData(), QFile::encodeName(at).constData()), 0) << at.toStdString();
}

// Bound in a short folder and moved into place: socket paths are limited to 108 bytes.
inline void bindSocket(const QString& path)
{
    QTemporaryDir shortDir(QStringLiteral("/tmp/sockXXXXXX"));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray raw = QFile::encodeName(shortDir.path() + QStringLiteral("/s"));
    std::memcpy(address.sun_path, raw.constData(), std::min<size_t>(raw.size(), sizeof address.sun_path - 1));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_EQ(::rename(raw.constData(), QFile::encodeName(path).constData()), 0);
}

// A small tree with every kind the copy keeps: nested folders, an empty one, a private one, links (one
// dangling), a sparse file and files of several sizes.
inline void buildDataTree(const QString& root, int extraFiles = 0, bool sparse = true)
{
    QDir().mkpath(root);
    writeFile(root + QStringLiteral("/Msg/chat.db"), QByteArray(5000, 'c'));
    QByteArray blob;
    for (int i = 0; i < 70 * 1024; ++i)
        blob.append(char(i * 31 + 7));
    writeFile(root + QStringLiteral("/Msg/deep/er/attach.bin"), blob);
    writeFile(root + QStringLiteral("/empty.txt"), "");
    QDir().mkpath(root + QStringLiteral("/Cache/empty"));
    writeFile(root + QStringLiteral("/private/key"), "secret");
    ::chmod(QFile::encodeName(root + QStringLiteral("/private")).constData(), 0750);
    ::chmod(QFile::encodeName(root + QStringLiteral("/private/key")).constData(), 0600);
    makeSymlink(QStringLiteral("../Msg/chat.db"), root + QStringLiteral("/links/relative"));
    makeSymlink(QStringLiteral("/nonexistent/target"), root + QStringLiteral("/links/dangling"));
    if (sparse) {
        writeSparseFile(root + QStringLiteral("/media/sparse.img"), 8LL << 20);
        pokeByte(root + QStringLiteral("/media/sparse.img"), 3LL << 20, 'q');
    }
    for (int i = 0; i < extraFiles; ++i)
        writeFile(root + QStringLiteral("/bulk/%1/f%2").arg(i % 17).arg(i),
                  QByteArray(1000 + i * 37 % 20000, char('a' + i % 26)));
}

// The production operations, with any chosen call failing and a hook before each call.
class FaultyOps final : public PosixRelocationFileOps {
public:
    enum Op {
        CreateFolders,
        CreateFolderAt,
        CopyFileAt,
        MakeLinkAt,
        MakeLink,
        Rename,
        RemoveTree,
        RemoveEmptyFolder,
        SyncFileSystem
    };
    static const char* name(Op op)
    {
        static const char* names[] = {"createFolders", "createFolderAt",    "copyFileAt",
                                      "makeLinkAt",    "makeLink",          "rename",
                                      "removeTree",    "removeEmptyFolder", "syncFileSystem"};
        return names[op];
    }

    std::map<Op, int> calls;
    std::set<std::pair<Op, int>> failing;  // (operation, 1-based call number)
    int error = EIO;
    std::function<void(Op, int)> before;

    void reset()
    {
        calls.clear();
        failing.clear();
        before = nullptr;
    }

    int createFolders(const QString& path) override
    {
        return run(Op::CreateFolders, [&] { return PosixRelocationFileOps::createFolders(path); });
    }
    int createFolderAt(int fd, const QByteArray& n, mode_t mode) override
    {
        return run(Op::CreateFolderAt, [&] { return PosixRelocationFileOps::createFolderAt(fd, n, mode); });
    }
    int copyFileAt(int s, const QByteArray& n, int d, std::uint64_t mount, RelocationCopyState& state,
                   std::int64_t* copied) override
    {
        return run(Op::CopyFileAt, [&] { return PosixRelocationFileOps::copyFileAt(s, n, d, mount, state, copied); });
    }
    int makeLinkAt(const QByteArray& text, int fd, const QByteArray& n) override
    {
        return run(Op::MakeLinkAt, [&] { return PosixRelocationFileOps::makeLinkAt(text, fd, n); });
    }
    int makeLink(const QByteArray& text, const QString& path) override
    {
        return run(Op::MakeLink, [&] { return PosixRelocationFileOps::makeLink(text, path); });
    }
    int rename(const QString& from, const QString& to) override
    {
        return run(Op::Rename, [&] { return PosixRelocationFileOps::rename(from, to); });
    }
    int removeTree(const QString& path) override
    {
        return run(Op::RemoveTree, [&] { return PosixRelocationFileOps::removeTree(path); });
    }
    int removeEmptyFolder(const QString& path) override
    {
        return run(Op::RemoveEmptyFolder, [&] { return PosixRelocationFileOps::removeEmptyFolder(path); });
    }
    int syncFileSystem(const QString& path) override
    {
        return run(Op::SyncFileSystem, [&] { return PosixRelocationFileOps::syncFileSystem(path); });
    }

private:
    // Files are copied on several threads: the count and the hook take turns, the calls themselves do not.
    int run(Op op, const std::function<int()>& real)
    {
        bool fails = false;
        {
            const std::lock_guard lock(mutex_);
            const int n = ++calls[op];
            if (before)
                before(op, n);
            fails = failing.count({op, n}) > 0;
        }
        return fails ? error : real();
    }
    std::mutex mutex_;
};

inline const QString kDiskUuid = QStringLiteral("7D3C1E42-90AB-4C5D-8E1F-23456789ABCD");

// The mount at `mountPoint` declared the scene's external disk.
inline void declareSceneDisk(DeclaredMountInfo& mounts, const QString& mountPoint)
{
    mounts.mountPoint = mountPoint;
    mounts.declaredUuid = kDiskUuid;
    mounts.declaredLabel = QStringLiteral("Backup");
}

// The scene's environment, as a child process of it builds it again.
inline RelocationEnvironment sceneEnvironment(const QString& mountPoint)
{
    auto mounts = std::make_shared<DeclaredMountInfo>();
    declareSceneDisk(*mounts, mountPoint);
    RelocationEnvironment env;
    env.mounts = mounts;
    env.runningApps = std::make_shared<FakeRunningApps>();
    return env;
}

// One loop-mounted ext4 image declared an external disk, shared by the cases of a test; each case gets a
// fresh home on the other file system and its own destination folder on the image.
class EngineScene : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString why;
        disk_ = LoopDisk::create({.sizeBytes = 192LL << 20, .uuid = {}, .label = {}, .mountOptions = {}}, &why);
        if (!disk_)
            GTEST_SKIP() << why.toStdString();
        declareSceneDisk(*mounts_, disk_->mountPoint());
        env_.mounts = mounts_;
        env_.runningApps = apps_;
        env_.fileOps = ops_;
    }

    struct Case {
        QString home, data, destination;
        QString target() const { return destination + u'/' + RelocationEngine::migrationFolderName + targetTail; }
        QString targetTail;
    };

    Case newCase(const RelocationRule& rule = catalogueRule("qq"), int candidate = 0)
    {
        homes_.push_back(std::make_unique<QTemporaryDir>());
        Case c;
        c.home = homes_.back()->path() + QStringLiteral("/home");
        c.data = c.home + u'/' + rule.dataPathCandidates.at(candidate);
        c.destination = disk_->mountPoint() + QStringLiteral("/dest-%1").arg(homes_.size());
        QDir().mkpath(c.destination);
        c.targetTail = u'/' + rule.id + u'/' + QFileInfo(c.data).fileName();
        return c;
    }

    std::expected<RelocationRecord, RelocationError> migrate(const Case& c, const RelocationProgress& progress = {},
                                                             const RelocationRule& rule = catalogueRule("qq"))
    {
        return RelocationEngine::migrate(rule, c.data, c.destination, c.home, flag_, progress, env_);
    }

    // Nothing of a staging folder on the image, nothing hidden left beside the data folder.
    void expectNoLeftovers(const Case& c, bool besideToo = true)
    {
        const QString migration = c.destination + u'/' + RelocationEngine::migrationFolderName;
        for (const QString& name :
             QDir(migration).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            EXPECT_FALSE(name.startsWith(QStringLiteral(".staging-"))) << name.toStdString();
        if (!besideToo)
            return;
        const QFileInfo data(c.data);
        for (const QString& name :
             QDir(data.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            EXPECT_FALSE(name.startsWith(u'.' + data.fileName() + QStringLiteral(".hollisk-"))) << name.toStdString();
    }

    QStringList hiddenSiblings(const Case& c, const char* tag)
    {
        const QFileInfo data(c.data);
        QStringList found;
        for (const QString& name :
             QDir(data.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            if (name.startsWith(u'.' + data.fileName() + QLatin1String(tag)))
                found << data.path() + u'/' + name;
        return found;
    }

    static QString linkText(const QString& path)
    {
        char buffer[4096];
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
        return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(n)));
    }

    std::vector<std::unique_ptr<QTemporaryDir>> homes_;  // outlives the mount, which may lie inside one
    std::unique_ptr<LoopDisk> disk_;
    std::shared_ptr<DeclaredMountInfo> mounts_ = std::make_shared<DeclaredMountInfo>();
    std::shared_ptr<FakeRunningApps> apps_ = std::make_shared<FakeRunningApps>();
    std::shared_ptr<FaultyOps> ops_ = std::make_shared<FaultyOps>();
    RelocationEnvironment env_;
    CancellationFlag flag_;
};

}  // namespace tarnwick::test
