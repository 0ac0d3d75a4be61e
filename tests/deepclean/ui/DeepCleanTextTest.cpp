/*
 * Compares the short texts and symbols of the deep-clean window with exact expected strings.
 * Inputs sit in tables beside the text they must give, with the awkward neighbours of a rule next
 * to its ordinary cases. The fixture selects English before a test body runs, so that the expected
 * wording holds. Volumes come from a fake mount table, which keeps the destination labels
 * independent of the disks of the machine.
 */
#include "core/LanguageStore.h"
#include "core/ui/ElidedLabel.h"
#include "deepclean/ui/DeepCleanText.h"
#include "platform/fs/MountInfo.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

namespace tarnwick::test {
namespace {

class DeepCleanText : public ::testing::Test {
protected:
    void SetUp() override { LanguageStore::shared().setSelectedLanguage(QStringLiteral("en")); }
};

// Sizes are decimal and cut down, not rounded: 999'999'999 bytes stay "999 MB" and 2'500'000'000
// read "2 GB". The unit changes at exactly 1'000'000'000.
TEST_F(DeepCleanText, SizeOptionsReadInWholeMegabytesOrGigabytes)
{
    const struct {
        qint64 bytes;
        const char* shown;
    } cases[] = {
        {10'000'000, "10 MB"},   {500'000'000, "500 MB"}, {999'999'999, "999 MB"},
        {1'000'000'000, "1 GB"}, {2'500'000'000, "2 GB"}, {10'000'000'000, "10 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sizeOptionLabel(c.bytes), QLatin1String(c.shown)) << c.bytes;
}

TEST_F(DeepCleanText, FolderLineAndSymbolOfAFile)
{
    TempHome temp;
    const QString home = temp.home();
    // The letter case of an extension does not count, as MKV, GZ and Sketch show. A file straight
    // under the home gives "~" and one straight under the root gives "/", not an empty line.
    const struct {
        QString path;
        QString folder;
        const char* symbol;
    } cases[] = {
        {home + "/x.mov", "~", "film"},
        {home + "/Movies/Clips/x.MKV", "~/Movies/Clips", "film"},
        {"/Volumes/Disk/x.iso", "/Volumes/Disk", "shippingbox"},
        {home + "/Documents/notes", "~/Documents", "doc"},
        {home + "/Downloads/a.tar.GZ", "~/Downloads", "archivebox"},
        {home + "/Design/cover.Sketch", "~/Design", "paintpalette"},
        {home + "/Design.psd/readme", "~/Design.psd", "doc"},  // a dot in a folder is no extension
        {home + "/.hidden", "~", "doc"},                       // a leading dot starts no extension
        {home + "x/y.mp4", home + "x", "film"},                // a sibling folder sharing the prefix
        {"/x.zip", "/", "archivebox"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folderDisplayPath(c.path, home), c.folder) << c.path.toStdString();
        // Cutting a home that ends in a slash as a plain prefix would turn "~/Movies/Clips" into
        // "~Movies/Clips", so both spellings must agree.
        EXPECT_EQ(folderDisplayPath(c.path, home + "/"), c.folder) << "home given with a slash";
        EXPECT_EQ(fileSymbol(c.path), QLatin1String(c.symbol)) << c.path.toStdString();
    }
}

TEST_F(DeepCleanText, DestinationShowsAPathAtAVolumeTopAndTheVolumeNameInside)
{
    TempHome temp;
    FakeMountInfo mounts;
    mounts.addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1);
    const QString backup = temp.root() + QStringLiteral("/Backup");
    mounts.addMount(backup, QStringLiteral("ext4"), 8, 33);
    const QString labelled = temp.root() + QStringLiteral("/sdc1");
    mounts.addMount(labelled, QStringLiteral("ext4"), 8, 49).label = QStringLiteral("Archive");

    EXPECT_EQ(destinationLabel(std::nullopt, mounts), LanguageStore::shared().bundle().text("deepclean.noDestination"));
    // The whole path appears when its last part equals the volume's name, as for Backup here and
    // for the Archive folder below; otherwise the name stands alone. At the top of the labelled
    // volume the two differ, sdc1 against Archive, so the name is shown.
    EXPECT_EQ(destinationLabel(backup, mounts), backup);
    EXPECT_EQ(destinationLabel(backup + QStringLiteral("/Old"), mounts), QStringLiteral("Backup"));
    EXPECT_EQ(destinationLabel(labelled, mounts), QStringLiteral("Archive"));
    EXPECT_EQ(destinationLabel(labelled + QStringLiteral("/Archive"), mounts), labelled + QStringLiteral("/Archive"));
}

// Prefix and suffix are removed independently, and just at the ends: with an x in front the prefix
// stays while .local still goes. A name made of the two alone leaves an empty text. A snapper name
// without its number is left unchanged.
TEST_F(DeepCleanText, SnapshotNamesLoseTheToolsPrefixAndSuffix)
{
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"com.apple.TimeMachine.2024-05-01-101500.local", "2024-05-01-101500"},
        {"com.apple.TimeMachine.2024-05-01-101500", "2024-05-01-101500"},
        {"2024-05-01-101500.local", "2024-05-01-101500"},
        {"custom-snapshot", "custom-snapshot"},
        {"com.apple.TimeMachine..local", ""},
        {"xcom.apple.TimeMachine.a.local", "xcom.apple.TimeMachine.a"},
        {"snapper:root:12", "root #12"},
        {"snapper:root", "snapper:root"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(snapshotDisplayName(QLatin1String(c.name)), QLatin1String(c.shown)) << c.name;
}

TEST_F(DeepCleanText, DatesAreFormattedOnceWithAndWithoutTime)
{
    const QDateTime when(QDate(2024, 5, 1), QTime(10, 15));
    const QString date = modifiedDateFormatter().string(when);
    const QString dateTime = snapshotDateFormatter().string(when);
    EXPECT_TRUE(date.contains(QStringLiteral("2024"))) << date.toStdString();
    EXPECT_TRUE(dateTime.startsWith(date) || dateTime.contains(date)) << dateTime.toStdString();
    EXPECT_GT(dateTime.size(), date.size()) << "the snapshot date carries the time";
    // Equal addresses show that the formatter is one shared object, not a new one for each call.
    EXPECT_EQ(&modifiedDateFormatter(), &modifiedDateFormatter());
    EXPECT_TRUE(modifiedDateFormatter().string(QDateTime()).isEmpty());
}

TEST_F(DeepCleanText, NamesFromDiskStayOnOneLine)
{
    // Carriage return, line feed and U+2028 each become their own U+23CE, so \r\n gives two marks.
    // A tab becomes U+FFFD, while Chinese and Hebrew text passes through unchanged.
    const struct {
        QString text;
        QString line;
    } cases[] = {
        {"a\nb", QString("a") + QChar(0x23CE) + "b"},
        {"a\r\nb", QString("a") + QChar(0x23CE) + QChar(0x23CE) + "b"},
        {QString("a") + QChar(0x2028) + "b", QString("a") + QChar(0x23CE) + "b"},
        {QString("tab\there"), QString("tab") + QChar(0xFFFD) + "here"},
        {QString::fromUtf8("报告.pdf"), QString::fromUtf8("报告.pdf")},
        {QString::fromUtf8("שלום.txt"), QString::fromUtf8("שלום.txt")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ElidedLabel::singleLine(c.text), c.line);
}

}  // namespace
}  // namespace tarnwick::test
