/*
 * Exercises the comparison of two directory trees, largely by building a source and a copy,
 * confirming that they compare equal, changing one thing and expecting the exact localized text
 * that names it. An empty optional from verify means equal; a text stands for a difference, a stop
 * or a tree that could not be walked. Expected texts are looked up by key, so their wording can
 * change without touching the cases. Changes are not undone, so a copy is rebuilt before the next
 * one. Cases that need a mounted image or root skip themselves when they cannot have it.
 */
#include "relocation/DirectoryVerifier.h"

#include "core/LanguageStore.h"
#include "platform/data/Format.h"
#include "platform/fs/UniqueFd.h"
#include "relocation/RelocationFixtures.h"
#include "support/LoopDisk.h"
#include "support/RunAsUnprivileged.h"

#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace tarnwick::test {
namespace {

using DirectoryVerifier::verify;

// Arguments are filled in only if there are some; without them the raw text comes back,
// placeholders included. Results are matched as whole strings, so the order of the arguments
// matters.
QString text(const char* key, const QVariantList& args = {})
{
    const QString raw = LanguageStore::shared().bundle().text(QString::fromLatin1(key));
    return args.isEmpty() ? raw : formatLocalized(raw, args);
}

const auto never = [] { return false; };
const auto quiet = [](std::int64_t, std::int64_t) {};

std::optional<QString> verifyQuietly(const QString& source, const QString& destination)
{
    return verify(source, destination, never, quiet);
}

// The target is stored as given and need not exist, which is how the broken links are made.
// symlink fails if the name is already taken, so cases remove the old link first.
bool makeLink(const QString& target, const QString& at)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
}

bool makeSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    if (fd < 0 || size_t(native.size()) >= sizeof address.sun_path)
        return false;
    // The struct starts zeroed and the length check leaves at least one byte after the name, so
    // the path stays terminated.
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    // bind creates the socket's entry in the file system, and that entry stays after the
    // descriptor is closed.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// As an offset, this is the first byte past an exactly 64 MiB file and the last byte of a file one
// byte longer.
constexpr qint64 k64MiB = 64LL << 20;

// The same tree is built on each side, so the two are equal before a case changes one of them.
void buildTree(const QString& root)
{
    // Nothing here makes docs or media beforehand, so the fixture writers are relied on to make
    // missing parent folders. The tree comes to 16 entries below the root, folders included;
    // adding one here changes the numbers in the count case.
    writeFile(root + QStringLiteral("/docs/readme.txt"), "hello relocation\n");
    writeFile(root + QStringLiteral("/docs/empty.txt"), "");
    writeFile(root + QStringLiteral("/docs/deep/er/note.md"), QByteArray(3000, 'n'));
    QDir().mkpath(root + QStringLiteral("/empty-folder"));
    QDir().mkpath(root + QStringLiteral("/links"));
    // The three links cover a target that resolves, one that does not and a folder. Their texts do
    // not contain the root, so they are the same on both sides.
    makeLink(QStringLiteral("../docs/readme.txt"), root + QStringLiteral("/links/relative"));
    makeLink(QStringLiteral("/nonexistent/target"), root + QStringLiteral("/links/broken"));
    makeLink(QStringLiteral("docs"), root + QStringLiteral("/folder-link"));
    ::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe")).constData(), 0600);
    // Like the pipe above, a socket has a type to compare but no stored bytes. Opening the pipe as
    // if it were a file would wait for a writer.
    makeSocket(root + QStringLiteral("/sock"));
    writeSparseFile(root + QStringLiteral("/media/exact.bin"), k64MiB);
    writeSparseFile(root + QStringLiteral("/media/onemore.bin"), k64MiB + 1);
    pokeByte(root + QStringLiteral("/media/onemore.bin"), k64MiB, 'z');
}

// Trees on the local file system and on the loop-mounted image, in both directions.
class VerifierAcrossDisks : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        QString why;
        // The two media files have a nominal size of 128 MiB together, so the image has room for
        // the tree even if they are written out in full.
        disk_ = LoopDisk::create({.sizeBytes = 256LL << 20, .uuid = {}, .label = {}, .mountOptions = {}}, &why);
        if (!disk_)
            GTEST_SKIP() << why.toStdString();
        const QString local = temp_.filePath(QStringLiteral("tree"));
        const QString onDisk = disk_->mountPoint() + QStringLiteral("/tree");
        // The parameter chooses the side that lies on the image: false puts the destination there,
        // true the source. The suite names further down depend on this.
        source_ = GetParam() ? onDisk : local;
        destination_ = GetParam() ? local : onDisk;
        buildTree(source_);
        buildTree(destination_);
    }
    QTemporaryDir temp_;
    std::unique_ptr<LoopDisk> disk_;
    QString source_, destination_;
};

TEST_P(VerifierAcrossDisks, EqualTreesPassAndEachKindOfDifferenceIsNamed)
{
    // If the untouched trees already differed, the cases below would report that difference
    // instead of their own.
    ASSERT_EQ(verifyQuietly(source_, destination_), std::nullopt);

    struct Case {
        const char* name;
        std::function<void(const QString& destination)> change;
        QString expected;
    };
    const QString d = destination_;
    const std::vector<Case> cases = {
        {"link text relative vs absolute",
         [](const QString& root) {
             // Both texts lead to the same readme, so a comparison that followed the link would
             // see no difference.
             QFile::remove(root + QStringLiteral("/links/relative"));
             makeLink(root + QStringLiteral("/docs/readme.txt"), root + QStringLiteral("/links/relative"));
         },
         text("relocation.verify.contentMismatch", {QStringLiteral("links/relative")})},
        {"broken link with other text",
         [](const QString& root) {
             QFile::remove(root + QStringLiteral("/links/broken"));
             makeLink(QStringLiteral("/nonexistent/other"), root + QStringLiteral("/links/broken"));
         },
         text("relocation.verify.contentMismatch", {QStringLiteral("links/broken")})},
        {"one entry more", [](const QString& root) { writeFile(root + QStringLiteral("/docs/extra"), "e"); },
         text("relocation.verify.countMismatch", {qint64(16), qint64(17)})},
        {"file replaced by a folder",
         [](const QString& root) {
             // The folder takes over the file's name, so the count stays at 16 and the type is
             // what differs.
             QFile::remove(root + QStringLiteral("/docs/empty.txt"));
             QDir().mkpath(root + QStringLiteral("/docs/empty.txt"));
         },
         text("relocation.verify.typeMismatch", {QStringLiteral("docs/empty.txt")})},
        {"pipe replaced by a file",
         [](const QString& root) {
             QFile::remove(root + QStringLiteral("/pipe"));
             writeFile(root + QStringLiteral("/pipe"), "");
         },
         text("relocation.verify.typeMismatch", {QStringLiteral("pipe")})},
        {"renamed entry",
         [](const QString& root) {
             // Only the case of the name changes, so the counts still agree. The entry named is
             // the one in the source that has no partner. The relative link now leads nowhere, but
             // links are compared by their text.
             QFile::rename(root + QStringLiteral("/docs/readme.txt"), root + QStringLiteral("/docs/README.txt"));
         },
         text("relocation.verify.missingEntry", {QStringLiteral("docs/readme.txt")})},
        {"shorter file", [](const QString& root) { writeFile(root + QStringLiteral("/docs/deep/er/note.md"), "n"); },
         text("relocation.verify.sizeMismatch", {QStringLiteral("docs/deep/er/note.md")})},
        {"same size, other bytes",
         [](const QString& root) { pokeByte(root + QStringLiteral("/docs/readme.txt"), 3, 'L'); },
         text("relocation.verify.contentMismatch", {QStringLiteral("docs/readme.txt")})},
        {"byte changed between sample windows of a large file",
         [](const QString& root) { pokeByte(root + QStringLiteral("/media/onemore.bin"), 10LL << 20, 1); },
         text("relocation.verify.contentMismatch", {QStringLiteral("media/onemore.bin")})},
        {"last byte of an exactly 64 MiB file",
         [](const QString& root) { pokeByte(root + QStringLiteral("/media/exact.bin"), k64MiB - 1, 1); },
         text("relocation.verify.contentMismatch", {QStringLiteral("media/exact.bin")})},
    };
    for (const Case& c : cases) {
        // Changes would add up if the destination were kept. The source stays as SetUp made it.
        QDir(d).removeRecursively();
        buildTree(d);
        c.change(d);
        EXPECT_EQ(verifyQuietly(source_, d), c.expected) << c.name;
        // A percent sign would mean a placeholder without an argument. The verifier could leave
        // the same gap, and the equality above would still hold.
        EXPECT_FALSE(c.expected.contains(u'%')) << c.name << ": every argument is filled in";
    }
    // Index 2 is the case with one entry more, picked by position, so a case inserted before it
    // breaks this line.
    EXPECT_TRUE(cases[2].expected.contains(QStringLiteral("16")) && cases[2].expected.contains(QStringLiteral("17")));
}

INSTANTIATE_TEST_SUITE_P(Directions, VerifierAcrossDisks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ImageToLocal" : "LocalToImage"; });

TEST(DirectoryVerifier, EmptyTreesAndEmptyFilesMatchAndBadRootsReadAsCancelled)
{
    QTemporaryDir temp;
    const QString a = temp.filePath(QStringLiteral("a")), b = temp.filePath(QStringLiteral("b"));
    QDir().mkpath(a);
    QDir().mkpath(b);
    EXPECT_EQ(verifyQuietly(a, b), std::nullopt);
    writeFile(a + QStringLiteral("/empty"), "");
    writeFile(b + QStringLiteral("/empty"), "");
    EXPECT_EQ(verifyQuietly(a, b), std::nullopt);

    const QString cancelled = text("relocation.verify.cancelled");
    // If the lookup merely gave the key back, the comparisons below would say little about the
    // text a user gets.
    EXPECT_NE(cancelled, QStringLiteral("relocation.verify.cancelled"));
    const QString link = temp.filePath(QStringLiteral("link-to-a"));
    ASSERT_TRUE(makeLink(a, link));
    // The link leads to a tree equal to b, so it is the link as a root that is refused, not a
    // difference. This holds for either side.
    EXPECT_EQ(verifyQuietly(link, b), cancelled);
    EXPECT_EQ(verifyQuietly(a, link), cancelled);
    EXPECT_EQ(verifyQuietly(temp.filePath(QStringLiteral("missing")), b), cancelled);
    // These roots are two equal files, but neither is a folder that can be walked.
    EXPECT_EQ(verifyQuietly(a + QStringLiteral("/empty"), b + QStringLiteral("/empty")), cancelled);
    // The trees compared equal above, so this result comes from the callback alone, which says
    // stop from the first question on.
    EXPECT_EQ(verify(
                  a, b, [] { return true; }, quiet),
              cancelled);
}

TEST(DirectoryVerifier, OneByteChangedInTheMiddleOfA100MiBCopyIsFound)
{
    QTemporaryDir temp;
    const QString a = temp.filePath(QStringLiteral("a")), b = temp.filePath(QStringLiteral("b"));
    constexpr qint64 size = 100LL << 20;
    ASSERT_TRUE(writeSparseFile(a + QStringLiteral("/video.mov"), size));
    ASSERT_TRUE(writeSparseFile(b + QStringLiteral("/video.mov"), size));
    EXPECT_EQ(verifyQuietly(a, b), std::nullopt);
    // 30 MiB lies between windows a sampled comparison would read (0, 48 MiB and 96 MiB, 4 MiB each).
    ASSERT_TRUE(pokeByte(b + QStringLiteral("/video.mov"), 30LL << 20, 0x7f));
    EXPECT_EQ(verifyQuietly(a, b), text("relocation.verify.contentMismatch", {QStringLiteral("video.mov")}));
}

// Files are hashed in batches on several threads: every file is still compared with its own counterpart.
// Folders of many small files (more than one batch each), files between folders and a few large ones.
TEST(DirectoryVerifier, InAManyFileTreeTheOneChangedFileIsNamed)
{
    QTemporaryDir temp;
    const QString a = temp.filePath(QStringLiteral("a")), b = temp.filePath(QStringLiteral("b"));
    const auto build = [](const QString& root) {
        for (int folder = 0; folder < 6; ++folder) {
            const QString dir = root + QStringLiteral("/f%1").arg(folder);
            // Size and letter depend on the index, and the letter also on the folder: f3/n77 is
            // 100 + 7469 % 3000 = 1569 bytes of 'c', while f4/n77 is as long but made of 'd'. A
            // file compared with the wrong counterpart therefore shows up as a mismatch.
            for (int i = 0; i < 150; ++i)
                writeFile(dir + QStringLiteral("/n%1").arg(i),
                          QByteArray(100 + (i * 97) % 3000, char('a' + (i + folder) % 26)));
            // In name order, sub comes after the n files and before z-after-sub, so such a walk
            // has to come back from a folder to a file.
            writeFile(dir + QStringLiteral("/sub/only"), QByteArray(10, 's'));
            writeFile(dir + QStringLiteral("/z-after-sub"), QByteArray(50, 'z'));
        }
        writeSparseFile(root + QStringLiteral("/f2/large"), 20LL << 20);
        writeSparseFile(root + QStringLiteral("/top-large"), 9LL << 20);
    };
    build(a);
    build(b);
    ASSERT_EQ(verifyQuietly(a, b), std::nullopt);
    // The offsets lie inside their files and touch ends as well as middles: sub/only has 10 bytes,
    // so 9 is its last, and f2/large is changed in its final byte.
    const std::vector<std::pair<QString, qint64>> changes = {
        {QStringLiteral("f0/n0"), 0},
        {QStringLiteral("f3/n77"), 40},
        {QStringLiteral("f5/n149"), 99},
        {QStringLiteral("f4/sub/only"), 9},
        {QStringLiteral("f1/z-after-sub"), 3},
        {QStringLiteral("f2/large"), (20LL << 20) - 1},
        {QStringLiteral("top-large"), 5LL << 20},
    };
    for (const auto& [relative, offset] : changes) {
        SCOPED_TRACE(relative.toStdString());
        QDir(b).removeRecursively();
        build(b);
        ASSERT_TRUE(pokeByte(b + u'/' + relative, offset, '!'));
        EXPECT_EQ(verifyQuietly(a, b), text("relocation.verify.contentMismatch", {relative}));
        // With the sides swapped the same relative path must be named, whichever tree holds the
        // change.
        EXPECT_EQ(verifyQuietly(b, a), text("relocation.verify.contentMismatch", {relative}));
    }
}

// ---------------------------------------------------------------- deep trees
// Made and reached folder by folder: the whole path of the bottom may be longer than the system takes at once.

QByteArray levelName(int level)
{
    // The padding keeps names at 24 bytes for levels below 1000, so the length of a path follows
    // from its depth. Level 7 gives level-of-a-deep-tree-007.
    return "level-of-a-deep-tree-" + QByteArray::number(level).rightJustified(3, '0');
}

// The relative path of the folder `depth` levels down, "" for the top.
QByteArray chainPath(int depth)
{
    QByteArrayList parts;
    for (int level = 0; level < depth; ++level)
        parts << levelName(level);
    return parts.join('/');
}

// Builds the path the verifier is expected to name. At depth 0 that is the bare name, with no
// slash in front.
QString below(int depth, const char* name)
{
    const QByteArray folder = chainPath(depth);
    return QFile::decodeName(folder.isEmpty() ? QByteArray(name) : folder + '/' + name);
}

bool writeAt(int dirFd, const char* name, const QByteArray& content)
{
    // O_NOFOLLOW makes the open fail on a link instead of writing through it. A short write counts
    // as a failure too.
    const UniqueFd fd(::openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    return fd.isOpen() && ::write(fd.get(), content.constData(), size_t(content.size())) == content.size();
}

// The folder `depth` levels below `root`, open; with `make`, each level is made on the way, with a file
// "f" beside it.
UniqueFd openLevel(const QString& root, int depth, bool make = false)
{
    UniqueFd at(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < depth && at.isOpen(); ++level) {
        const QByteArray name = levelName(level);
        // mkdirat fails on a level that already exists, so an old chain must be removed before it
        // is built again. Each f holds its level in digits: the one 150 folders down reads 150.
        if (make &&
            (::mkdirat(at.get(), name.constData(), 0755) != 0 || !writeAt(at.get(), "f", QByteArray::number(level))))
            return UniqueFd();
        // The child is opened through the current descriptor before the assignment replaces it. If
        // that fails, the loop ends and the caller gets a descriptor that is not open.
        at = UniqueFd(::openat(at.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return at;
}

// A chain of `depth` folders, a file beside each; the bottom holds a file, an empty folder and a link.
bool buildChain(const QString& root, int depth)
{
    QDir().mkpath(root);
    const UniqueFd bottom = openLevel(root, depth, true);
    QByteArray content(5000, '\0');
    // The pattern repeats every 251 bytes, so it does not line up with blocks whose size is a
    // power of two. Byte 4321 is 133951 % 251 = 168.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 31 % 251);
    return bottom.isOpen() && writeAt(bottom.get(), "file", content) && ::mkdirat(bottom.get(), "leaf", 0755) == 0 &&
           ::symlinkat("file", bottom.get(), "link") == 0;
}

// Empties an open folder however deep, never following a link.
void emptyFolder(int dirFd)
{
    // fdopendir takes over its descriptor and closedir closes it, so it is given a copy and dirFd
    // stays usable for the removals below.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir)
        return;
    // Names are gathered first because removing entries during readdir can affect what it returns.
    // Closing the stream before going deeper also keeps the need at about one descriptor per
    // level, some 520 for the deepest chain rather than twice that.
    std::vector<QByteArray> names;
    while (const dirent* item = ::readdir(dir))
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
    ::closedir(dir);
    for (const QByteArray& name : names) {
        // Without flags, unlinkat removes files and links but fails on a folder, so what gets past
        // this line is treated as a folder: emptied, then removed. Failures are passed over; a
        // level left behind would make the next build fail in mkdirat.
        if (::unlinkat(dirFd, name.constData(), 0) == 0)
            continue;
        const UniqueFd inner(::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.isOpen())
            emptyFolder(inner.get());
        ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR);
    }
}

void removeChain(const QString& root)
{
    // A missing root is no error: the open and the rmdir both fail and nothing happens, so this
    // can be called before the first build.
    const UniqueFd fd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.isOpen())
        emptyFolder(fd.get());
    ::rmdir(QFile::encodeName(root).constData());
}

bool flipByte(int dirFd, const char* name, off_t offset)
{
    const UniqueFd file(::openat(dirFd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    char byte = 0;
    if (!file.isOpen() || ::pread(file.get(), &byte, 1, offset) != 1)
        return false;
    // Flipping the lowest bit changes any value, whereas a fixed byte might already be there: 168
    // becomes 169.
    byte = char(byte ^ 0x01);
    return ::pwrite(file.get(), &byte, 1, offset) == 1;
}

// Each difference at the bottom (or halfway down) of a shallow tree and of one whose paths are longer than
// the system takes at once; then a tree deeper than the verifier walks, which is never called equal.
TEST(DirectoryVerifier, EachDifferenceIsNamedAtAnyDepth)
{
    enum class At { bottom, halfway };
    struct Change {
        const char* name;
        At at;
        // Works on the open folder it is given and returns false if the change did not take, so a
        // failed setup is not mistaken for a result of the verifier.
        std::function<bool(int folder)> apply;
        const char* key;
        const char* entry;  // the entry named; none when the counts differ
        // Added to the source's count to give the copy's, and used only when entry is null.
        qint64 moreInCopy = 0;
    };
    // Some changes leave just one clue. The file that replaces the link contains the word file,
    // which was the link's own text, and the link to leaf has a text as long as the old one.
    // Following the links put in place of file and leaf would lead in circles, the first back to
    // itself through link, the second into its own folder.
    const std::vector<Change> changes = {
        {"a flipped byte", At::bottom, [](int d) { return flipByte(d, "file", 4321); },
         "relocation.verify.contentMismatch", "file"},
        {"a flipped byte halfway down", At::halfway, [](int d) { return flipByte(d, "f", 0); },
         "relocation.verify.contentMismatch", "f"},
        {"a missing file", At::bottom, [](int d) { return ::unlinkat(d, "file", 0) == 0; },
         "relocation.verify.countMismatch", nullptr, -1},
        {"an extra file", At::bottom, [](int d) { return writeAt(d, "extra", "e"); }, "relocation.verify.countMismatch",
         nullptr, 1},
        {"a file under another name", At::bottom, [](int d) { return ::renameat(d, "file", d, "File") == 0; },
         "relocation.verify.missingEntry", "file"},
        {"a link in place of a file", At::bottom,
         [](int d) { return ::unlinkat(d, "file", 0) == 0 && ::symlinkat("link", d, "file") == 0; },
         "relocation.verify.typeMismatch", "file"},
        {"a link in place of a folder", At::bottom,
         [](int d) { return ::unlinkat(d, "leaf", AT_REMOVEDIR) == 0 && ::symlinkat(".", d, "leaf") == 0; },
         "relocation.verify.typeMismatch", "leaf"},
        {"a file in place of a link", At::bottom,
         [](int d) { return ::unlinkat(d, "link", 0) == 0 && writeAt(d, "link", "file"); },
         "relocation.verify.typeMismatch", "link"},
        {"a link to elsewhere", At::bottom,
         [](int d) { return ::unlinkat(d, "link", 0) == 0 && ::symlinkat("leaf", d, "link") == 0; },
         "relocation.verify.contentMismatch", "link"},
    };

    QTemporaryDir temp;
    const QString source = temp.filePath(QStringLiteral("source")), copy = temp.filePath(QStringLiteral("copy"));
    for (const int depth : {1, 300}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        // At depth 300 the names and the slashes between them take 300 * 24 + 299 = 7499 bytes,
        // beyond the 4096 of PATH_MAX on Linux.
        ASSERT_GT(chainPath(depth).size(), depth > 1 ? PATH_MAX : 0);
        removeChain(source);
        ASSERT_TRUE(buildChain(source, depth));
        // Each level adds a folder and its f, and the bottom adds file, leaf and link: 5 entries
        // at depth 1, 603 at depth 300.
        const qint64 entries = 2 * qint64(depth) + 3;
        for (const Change& change : changes) {
            SCOPED_TRACE(change.name);
            removeChain(copy);
            ASSERT_TRUE(buildChain(copy, depth));
            ASSERT_EQ(verifyQuietly(source, copy), std::nullopt);
            // The division drops the remainder, so halfway at depth 1 is level 0, the root itself.
            const int level = change.at == At::bottom ? depth : depth / 2;
            // The temporary that owns the descriptor lives until the end of the full expression,
            // so the folder is still open while the change runs.
            ASSERT_TRUE(change.apply(openLevel(copy, level).get()));
            const QString expected = change.entry ? text(change.key, {below(level, change.entry)})
                                                  : text(change.key, {entries, entries + change.moreInCopy});
            EXPECT_EQ(verifyQuietly(source, copy), expected);
        }
    }

    // Deeper than the walk goes (and than a copy is ever made): refused, not passed.
    removeChain(source);
    removeChain(copy);
    // 300 levels are compared above and 520 are refused here, so the verifier's depth limit has to
    // stay between the two. The chains are equal, so the refusal can only come from their depth.
    ASSERT_TRUE(buildChain(source, 520));
    ASSERT_TRUE(buildChain(copy, 520));
    EXPECT_EQ(verifyQuietly(source, copy), text("relocation.verify.cancelled"));
    removeChain(source);
    removeChain(copy);
}

// Where the first byte of a file lies on its device, as the file system maps it.
std::optional<qint64> physicalOffset(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    // fiemap ends in an array of extents that takes no room in the struct itself, so the buffer
    // adds space for one. Zero-filling also sets fm_start to 0, the beginning of the file.
    alignas(fiemap) char buffer[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    auto* map = reinterpret_cast<fiemap*>(buffer);
    map->fm_length = ~0ULL;
    // Freshly written data may have no place on the device yet, so the flag has the file written
    // out before it is mapped.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    // With room for one extent, the first is returned even if the file has more. A file without
    // extents gives 0 and so no offset.
    const bool ok = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return qint64(map->fm_extents[0].fe_physical);
}

TEST(DirectoryVerifier, ACopyIsJudgedByWhatTheDiskHoldsNotByThePageCache)
{
    QString why;
    auto disk = LoopDisk::create({.sizeBytes = 16LL << 20, .uuid = {}, .label = {}, .mountOptions = {}}, &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir temp;
    const QByteArray content(256 * 1024, 'c');
    const QString source = temp.filePath(QStringLiteral("src"));
    const QString copy = disk->mountPoint() + QStringLiteral("/copy");
    writeFile(source + QStringLiteral("/data.bin"), content);
    writeFile(copy + QStringLiteral("/data.bin"), content);
    const auto offset = physicalOffset(copy + QStringLiteral("/data.bin"));
    ASSERT_TRUE(offset) << "no extent map";
    ASSERT_EQ(verifyQuietly(source, copy), std::nullopt);

    // The disk under the mounted file system loses a byte while the file's pages stay cached with the
    // old content: only a read from the disk can tell.
    const int image = ::open(QFile::encodeName(disk->imagePath()).constData(), O_RDWR);
    ASSERT_GE(image, 0);
    const char damaged = 'D';
    // This hits byte 4096 of the file as long as the first extent reaches that far, and turns a
    // 'c' into 'D'. The write goes to the image file, so the mounted file system is not told of
    // it.
    ASSERT_EQ(::pwrite(image, &damaged, 1, *offset + 4096), 1);
    ASSERT_EQ(::fdatasync(image), 0);
    ::close(image);
    QFile cached(copy + QStringLiteral("/data.bin"));
    // This read has to come after the damage: old bytes here show that a verifier reading through
    // the cache would find the trees equal.
    ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
    ASSERT_EQ(cached.readAll(), content) << "the cache still holds the copy as written";
    cached.close();

    EXPECT_EQ(verifyQuietly(source, copy), text("relocation.verify.contentMismatch", {QStringLiteral("data.bin")}));
}

TEST(DirectoryVerifier, CancellingWhileHashingGivesTheContentTextForThatFile)
{
    QTemporaryDir temp;
    const QString a = temp.filePath(QStringLiteral("a")), b = temp.filePath(QStringLiteral("b"));
    ASSERT_TRUE(writeSparseFile(a + QStringLiteral("/big.bin"), 40LL << 20));
    ASSERT_TRUE(writeSparseFile(b + QStringLiteral("/big.bin"), 40LL << 20));
    // Listing both one-entry trees and starting the comparison asks a handful of times; the hash of a
    // 40 MiB file asks once per MiB, so the stop arrives in the middle of hashing.
    std::atomic<int> asked{0};
    // The first 20 questions are answered no, the 21st and later ones yes. The counter is atomic
    // because files are hashed on several threads, which may ask at the same time.
    const auto stopLater = [&] { return ++asked > 20; };
    // A stop during hashing is reported as a mismatch of that file, not with the cancelled text,
    // so an unfinished hash does not pass as equal.
    EXPECT_EQ(verify(a, b, stopLater, quiet), text("relocation.verify.contentMismatch", {QStringLiteral("big.bin")}));
    EXPECT_GT(asked.load(), 20);
}

TEST(DirectoryVerifier, ProgressComesEvery200EntriesAndOnceAtTheEndOfEachTree)
{
    QTemporaryDir temp;
    const QString a = temp.filePath(QStringLiteral("a")), b = temp.filePath(QStringLiteral("b"));
    for (int i = 0; i < 450; ++i) {
        writeFile(a + QStringLiteral("/f%1").arg(i), "ab");
        writeFile(b + QStringLiteral("/f%1").arg(i), "ab");
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    EXPECT_EQ(verify(a, b, never, [&](std::int64_t n, std::int64_t bytes) { reports.emplace_back(n, bytes); }),
              std::nullopt);
    // The totals run up within one tree and start afresh for the second: 200 files of 2 bytes make
    // 400 bytes, and 450 make 900. The order is fixed too, so one tree's reports must end before
    // the other's begin.
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{200, 400}, {400, 800}, {450, 900},
                                                                         {200, 400}, {400, 800}, {450, 900}};
    EXPECT_EQ(reports, expected);
}

// The test below refers to this by its name in a string, so both must be renamed together. The
// word equal stands for a result without a text.
TEST_CHILD(verifyTwoTrees)
{
    const auto result = verifyQuietly(args.at(0), args.at(1));
    return result ? result->toStdString() : std::string("equal");
}

TEST(DirectoryVerifier, WhatAnUnprivilegedUserCannotReadIsNeverEqual)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to make folders another user cannot read";
    QTemporaryDir temp;
    // QTemporaryDir makes its folder accessible to the owner alone. Left that way, the other user
    // would be stopped here rather than at the folders under test.
    ASSERT_EQ(::chmod(QFile::encodeName(temp.path()).constData(), 0755), 0);
    const QString a = temp.filePath(QStringLiteral("a")), b = temp.filePath(QStringLiteral("b"));
    for (const QString& root : {a, b}) {
        writeFile(root + QStringLiteral("/open/file"), "data");
        writeFile(root + QStringLiteral("/locked/secret"), "s");
        // The modes are set outright so that the umask does not decide what the other user can
        // reach.
        for (const QString& folder : {root, root + QStringLiteral("/open")})
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        ::chmod(QFile::encodeName(root + QStringLiteral("/open/file")).constData(), 0644);
    }
    const QString cancelled = text("relocation.verify.cancelled");
    const QString lockedFile = text("relocation.verify.contentMismatch", {QStringLiteral("open/file")});
    ::chmod(QFile::encodeName(a + QStringLiteral("/locked")).constData(), 0700);
    ::chmod(QFile::encodeName(b + QStringLiteral("/locked")).constData(), 0700);
    // In the first round the other user cannot list locked on either side, and a tree that cannot
    // be walked in full gives the cancelled text.
    auto outcome = runAsUnprivileged("verifyTwoTrees", {a, b});
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.output, cancelled.toStdString());

    ::chmod(QFile::encodeName(a + QStringLiteral("/locked")).constData(), 0755);
    ::chmod(QFile::encodeName(b + QStringLiteral("/locked")).constData(), 0755);
    ::chmod(QFile::encodeName(a + QStringLiteral("/locked/secret")).constData(), 0644);
    ::chmod(QFile::encodeName(b + QStringLiteral("/locked/secret")).constData(), 0644);
    ::chmod(QFile::encodeName(b + QStringLiteral("/open/file")).constData(), 0600);
    // Now the folders can be listed, and only the copy's open/file stays unreadable. Its size is
    // visible and its bytes equal the source's, so the mismatch comes from the failed read alone.
    outcome = runAsUnprivileged("verifyTwoTrees", {a, b});
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.output, lockedFile.toStdString());
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

// link works only within one file system, so the file outside the source tree is kept in the same
// temporary folder.
bool hardLink(const QString& existing, const QString& name)
{
    return ::link(QFile::encodeName(existing).constData(), QFile::encodeName(name).constData()) == 0;
}

// Names of one file are one file in a faithful copy, unless the file has names outside the tree: then its
// names inside are separate files there. A copy that splits a link group, or links what the source does not,
// is named; each file of a group is read and counted once.
TEST(VerifierHardLinks, TheCopyKeepsTheSameLinkGroups)
{
    QTemporaryDir temp;
    const QString source = temp.filePath(QStringLiteral("source"));
    writeFile(source + QStringLiteral("/pair/a"), QByteArray(1000, 'p'));
    ASSERT_TRUE(hardLink(source + QStringLiteral("/pair/a"), source + QStringLiteral("/pair/b")));
    writeFile(source + QStringLiteral("/solo"), QByteArray(200, 's'));
    // The same bytes as solo but a separate file, so in the third case only the link groups can
    // tell the copy from the source.
    writeFile(source + QStringLiteral("/twin"), QByteArray(200, 's'));
    writeFile(temp.filePath(QStringLiteral("outside")), QByteArray(30, 'o'));
    // This raises the link count to 2 although the tree holds just one of the names, so the count
    // alone does not show that an entry has a partner inside.
    ASSERT_TRUE(hardLink(temp.filePath(QStringLiteral("outside")), source + QStringLiteral("/linked-out")));

    struct Case {
        const char* name;
        std::function<void(const QString& copy)> make;
        bool equal;
    } cases[] = {
        {"pair kept, the others alone",
         [](const QString& copy) {
             writeFile(copy + QStringLiteral("/pair/a"), QByteArray(1000, 'p'));
             hardLink(copy + QStringLiteral("/pair/a"), copy + QStringLiteral("/pair/b"));
             writeFile(copy + QStringLiteral("/solo"), QByteArray(200, 's'));
             writeFile(copy + QStringLiteral("/twin"), QByteArray(200, 's'));
             writeFile(copy + QStringLiteral("/linked-out"), QByteArray(30, 'o'));
         },
         true},
        {"pair split",
         [](const QString& copy) {
             writeFile(copy + QStringLiteral("/pair/a"), QByteArray(1000, 'p'));
             writeFile(copy + QStringLiteral("/pair/b"), QByteArray(1000, 'p'));
             writeFile(copy + QStringLiteral("/solo"), QByteArray(200, 's'));
             writeFile(copy + QStringLiteral("/twin"), QByteArray(200, 's'));
             writeFile(copy + QStringLiteral("/linked-out"), QByteArray(30, 'o'));
         },
         false},
        {"two equal files linked",
         [](const QString& copy) {
             writeFile(copy + QStringLiteral("/pair/a"), QByteArray(1000, 'p'));
             hardLink(copy + QStringLiteral("/pair/a"), copy + QStringLiteral("/pair/b"));
             writeFile(copy + QStringLiteral("/solo"), QByteArray(200, 's'));
             hardLink(copy + QStringLiteral("/solo"), copy + QStringLiteral("/twin"));
             writeFile(copy + QStringLiteral("/linked-out"), QByteArray(30, 'o'));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir copyFolder;
        const QString copy = copyFolder.filePath(QStringLiteral("copy"));
        c.make(copy);
        // Progress is a running total for each tree, so the highest value seen is a whole tree's
        // total. Here that is 1430; counting both names of the pair would give 2430.
        std::int64_t bytes = 0;
        const auto outcome =
            verify(source, copy, never, [&](std::int64_t, std::int64_t seen) { bytes = std::max(bytes, seen); });
        if (c.equal) {
            // The message is evaluated only when the check fails, and then outcome holds a text,
            // so dereferencing it is valid.
            EXPECT_EQ(outcome, std::nullopt) << outcome->toStdString();
            EXPECT_EQ(bytes, 1000 + 200 + 200 + 30) << "the pair counts once";
            continue;
        }
        ASSERT_TRUE(outcome);
        // The text is built with an empty entry name and matched as a prefix, which leaves open
        // which name of a group is reported. It works while the name comes last in the text.
        EXPECT_TRUE(outcome->startsWith(text("relocation.verify.linkMismatch", {QString()}))) << outcome->toStdString();
    }
}

}  // namespace
}  // namespace tarnwick::test
