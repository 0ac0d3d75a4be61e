/*
 * Builds a throwaway home with ELF files and symbolic links, runs AppImages::find over it and
 * compares the files found and the links that reach them, then checks how a file stem splits into
 * a name and a version. The targets outside the home are real, marked images, so it is the search
 * that has to leave them out.
 */
#include "uninstaller/AppImages.h"
#include "support/FileFixtures.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tarnwick;

namespace {

void executableAt(const QString& path, const QByteArray& content)
{
    QFile(test::writeFileAt(path, content)).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void link(const QString& target, const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
}

}  // namespace

TEST(AppImages, FindsMarkedFilesFollowingOnlyLinksThatStayHome)
{
    QTemporaryDir dir;
    const QString home = dir.filePath("home");
    QByteArray image(64, '\0');
    image.replace(0, 4,
                  "\x7f"
                  "ELF");
    image[8] = 'A';
    image[9] = 'I';
    image[10] = 2;
    QByteArray plainElf = image;
    plainElf[8] = 0;
    executableAt(home + "/Applications/Notes-1.2.3-x86_64.AppImage", image);
    executableAt(home + "/Applications/tool", plainElf);  // an ELF program, no AppImage
    executableAt(home + "/Downloads/Paint.appimage", image);
    executableAt(dir.filePath("outside/Evil.AppImage"), image);
    link(home + "/Downloads/Paint.appimage", home + "/.local/bin/paint");
    link(home + "/Applications/Notes-1.2.3-x86_64.AppImage", home + "/.local/bin/notes");
    link(dir.filePath("outside/Evil.AppImage"), home + "/.local/bin/evil");
    executableAt(dir.filePath("elsewhere/Other.AppImage"), image);
    link(dir.filePath("elsewhere"), home + "/AppImages");  // a folder link leaving the home is not followed

    QStringList found;
    for (const AppImageFile& file : AppImages::find(home))
        found << file.stem + " <- " + QStringList(file.links).join(',');
    found.sort();
    EXPECT_EQ(found, (QStringList{"Notes-1.2.3-x86_64 <- " + home + "/.local/bin/notes",
                                  "Paint <- " + home + "/.local/bin/paint"}));

    // The architecture belongs to neither part, while beta1 stays in the version. The stem -1 has
    // nothing before its hyphen, so it stays whole as the name and gives no version.
    const struct {
        const char* stem;
        const char* name;
        const char* version;
    } names[] = {{"Notes-1.2.3-x86_64", "Notes", "1.2.3"},     {"MyApp_2.0", "MyApp", "2.0"},
                 {"appimagetool-x86_64", "appimagetool", ""}, {"tool_x86_64", "tool", ""},
                 {"7zip-1.0", "7zip", "1.0"},                 {"Krita-5.2.0-beta1-x86_64", "Krita", "5.2.0-beta1"},
                 {"-1", "-1", ""}};
    for (const auto& n : names) {
        EXPECT_EQ(AppImages::nameFromStem(n.stem), QString(n.name)) << n.stem;
        EXPECT_EQ(AppImages::versionFromStem(n.stem), QString(n.version)) << n.stem;
    }
}
