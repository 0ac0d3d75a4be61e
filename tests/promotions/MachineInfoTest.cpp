/*
 * Checks how facts about a Linux machine are read from system files. Most tests write a small fake
 * root into a temporary folder and point a LinuxMachineInfo at it, so blank, malformed, special
 * and unreadable files can be staged without touching the host. The permission test does its read
 * in a child process without root rights and compares the text the child returns. The last test
 * asks the real system object instead. Throughout, a fact that cannot be read is expected as
 * nullopt, not as an error.
 */
#include "promotions/MachineInfo.h"

#include "support/RunAsUnprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>

namespace tarnwick {
namespace {

// A fixture machine: /etc, /var/lib, /sys and /proc below one temporary folder.
struct MachineTree {
    QTemporaryDir dir;
    QString root() const { return dir.path(); }
    // Creates the parent folders first, so a case can name a deep path directly. The ASSERT leaves
    // only this function: on a failed open the calling test carries on with the file missing.
    void write(const QString& relative, const QByteArray& content)
    {
        const QString path = root() + u'/' + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    LinuxMachineInfo info() const { return infoAt(root()); }
    // Static because the child process receives only the root path; making a MachineTree there
    // would create a second, empty folder.
    static LinuxMachineInfo infoAt(const QString& root)
    {
        return LinuxMachineInfo({root + "/etc", root + "/var/lib", root + "/sys", root + "/proc"});
    }
};

// Two processors with different names: a reader that kept the last match would return "Second CPU"
// and fail the "complete" case.
const QByteArray kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz\n"
    "\nprocessor\t: 1\nmodel name\t: Second CPU\n";

TEST(MachineInfo, ReadsTheFixtureTree)
{
    struct Case {
        const char* name;
        std::vector<std::pair<QString, QByteArray>> files;
        std::optional<QString> uuid, serial, model, cpu;
    };
    // Id and serial are expected with their line end as stored, while the product name is trimmed:
    // "  ThinkPad X1 Carbon\n" becomes "ThinkPad X1 Carbon". A product name of only "\n" therefore
    // counts as missing.
    const std::vector<Case> cases = {
        {"complete",
         {{"etc/machine-id", "4c4c4544004a3510804cb4c04f4d3632\n"},
          {"sys/class/dmi/id/product_serial", "PF1ABCDE\n"},
          {"sys/class/dmi/id/product_name", "  ThinkPad X1 Carbon\n"},
          {"proc/cpuinfo", kCpuinfo}},
         "4c4c4544004a3510804cb4c04f4d3632\n",
         "PF1ABCDE\n",
         "ThinkPad X1 Carbon",
         "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz"},
        // A blank /etc copy gives way to the dbus one.
        {"blank id, dbus copy",
         {{"etc/machine-id", " \n\t"}, {"var/lib/dbus/machine-id", "feedface\n"}},
         "feedface\n",
         std::nullopt,
         std::nullopt,
         std::nullopt},
        // Blank and nothing else: the blank text is handed on, and the caller's trim makes it missing.
        {"blank id only", {{"etc/machine-id", "  \n"}}, "  \n", std::nullopt, std::nullopt, std::nullopt},
        {"no DMI, cpuinfo without model name",
         {{"etc/machine-id", "abc"}, {"proc/cpuinfo", "processor : 0\n"}},
         "abc",
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"id not UTF-8", {{"etc/machine-id", "\xff\xfe"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"empty product name",
         {{"sys/class/dmi/id/product_name", "\n"}},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"nothing at all", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so no file of an earlier case can fill in for one that should
        // be missing.
        MachineTree tree;
        for (const auto& [path, content] : c.files)
            tree.write(path, content);
        const LinuxMachineInfo info = tree.info();
        EXPECT_EQ(info.platformUUID(), c.uuid);
        EXPECT_EQ(info.serialNumber(), c.serial);
        EXPECT_EQ(info.model(), c.model);
        EXPECT_EQ(info.cpuBrand(), c.cpu);
    }
}

TEST(MachineInfo, AFifoOrFolderInPlaceOfAFileReadsAsMissingWithoutBlocking)
{
    MachineTree tree;
    QDir().mkpath(tree.root() + "/etc");
    // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree.root() + "/etc/machine-id").constData(), 0600), 0);
    QDir().mkpath(tree.root() + "/sys/class/dmi/id/product_name");
    EXPECT_EQ(tree.info().platformUUID(), std::nullopt);
    EXPECT_EQ(tree.info().model(), std::nullopt);
}

TEST_CHILD(serialAndModel)
{
    // Only the presence of the serial is reported, while the model is returned by value.
    const LinuxMachineInfo info = MachineTree::infoAt(args.at(0));
    return std::string(info.serialNumber() ? "serial" : "no serial") + "," +
           info.model().value_or("no model").toStdString();
}

TEST(MachineInfo, AnUnreadableSerialIsMissingWhileTheRestReads)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root to make a file another user cannot read";
    MachineTree tree;
    tree.write("sys/class/dmi/id/product_serial", "SECRET\n");
    tree.write("sys/class/dmi/id/product_name", "Box\n");
    // The way down is open to everyone; the serial is root's alone, as on a real machine.
    for (const QString& folder : {QString(), QStringLiteral("/sys"), QStringLiteral("/sys/class"),
                                  QStringLiteral("/sys/class/dmi"), QStringLiteral("/sys/class/dmi/id")})
        ::chmod(QFile::encodeName(tree.root() + folder).constData(), 0755);
    ::chmod(QFile::encodeName(tree.root() + "/sys/class/dmi/id/product_name").constData(), 0444);
    ::chmod(QFile::encodeName(tree.root() + "/sys/class/dmi/id/product_serial").constData(), 0400);
    // Temporary folders are created for their owner alone. Without the permissions set above, the
    // child could not reach the product name either, and would answer "no model".
    const auto result = test::runAsUnprivileged("serialAndModel", {tree.root()});
    ASSERT_TRUE(result.ran);
    EXPECT_EQ(result.output, "no serial,Box");
}

TEST(MachineInfo, TheRealMachine)
{
    const MachineInfo& info = MachineInfo::system();
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(info.machine(), QString::fromLatin1(names.machine));
    EXPECT_GT(info.physicalMemory(), 0);
    // The id is demanded only where the file exists, as minimal containers may have none.
    if (QFileInfo::exists("/etc/machine-id")) {
        const auto id = info.platformUUID();
        ASSERT_TRUE(id.has_value());
        EXPECT_FALSE(id->trimmed().isEmpty());
    }
    // On some architectures the kernel lists no "model name", so the brand is required only when
    // that text is there.
    QFile cpuinfo("/proc/cpuinfo");
    if (cpuinfo.open(QIODevice::ReadOnly) && cpuinfo.readAll().contains("model name")) {
        EXPECT_TRUE(info.cpuBrand().has_value());
    }
}

}  // namespace
}  // namespace tarnwick
