#include "support/FixtureApp.h"
#include "support/TempHome.h"
#include "uninstaller/AppFootprint.h"
#include "uninstaller/FootprintReadings.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace tarnwick;
using AppInventory::AppRecord;

namespace {

AppRecord program(const QString& id, const QString& name, const QString& executable)
{
    AppRecord r;
    r.bundleID = id;
    r.rawNames = {name};
    r.normalizedNames = {name.toLower()};
    r.source.kind = AppInventory::AppKind::homeProgram;
    r.source.identifiers = {id};
    r.source.executable = executable;
    return r;
}

QStringList sharedOnes(const AppFootprint& footprint, const QString& home)
{
    QStringList out;
    for (const FootprintEntry& e : footprint.entries)
        if (e.shared)
            out << AppInventory::displayPath(e.path, home);
    return out;
}

}  // namespace

// The scans of one pass read each launcher entry and unit once, however many listed apps are asked whether
// they share it; a file that changes is read again.
TEST(FootprintPass, EachLauncherEntryAndUnitIsReadOncePerPass)
{
    test::TempHome home;
    const QString ledgerProgram = home.writeFile("Programs/Ledger/ledger", "#!/bin/sh\n");
    QFile::setPermissions(ledgerProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray exec = QFile::encodeName(ledgerProgram);
    const QString books = home.writeFile(".local/share/applications/books.desktop",
                                         "[Desktop Entry]\nType=Application\nName=Books\nExec=" + exec + " %f\n");
    home.writeFile(".config/autostart/sync.desktop",
                   "[Desktop Entry]\nType=Application\nName=Sync\nExec=" + exec + " --sync\n");
    home.writeFile(".config/systemd/user/sync.service", "[Service]\nExecStart=" + exec + " --sync\n");

    AppRecord ledger = program("ledger", "Ledger", ledgerProgram);
    ledger.url = home.path("Programs/Ledger");
    AppFootprint::Roots roots{home.home(), home.root() + "/system"};
    roots.searchPath = {"/usr/bin", "/bin"};
    roots.listedApps = {ledger};
    for (int i = 0; i < 200; ++i)
        roots.listedApps << program(QStringLiteral("tool%1").arg(i), QStringLiteral("Tool %1").arg(i),
                                    QStringLiteral("/usr/bin/tool%1").arg(i));
    // A second launcher of the same program: what the program's entries start is its too.
    roots.listedApps << program("ledger-cli", "Ledger Command Line", ledgerProgram);
    auto readings = std::make_shared<FootprintReadings>();
    roots.readings = readings;

    const AppFootprint found = AppFootprint::scan(ledger, roots);
    EXPECT_EQ(sharedOnes(found, home.home()).join(u'|').toStdString(),
              "~/.local/share/applications/books.desktop|~/.config/autostart/sync.desktop|"
              "~/.config/systemd/user/sync.service");
    EXPECT_EQ(readings->fileReads(), 3);

    // Another app of the same pass asks about the same files without reading them.
    const AppFootprint other = AppFootprint::scan(roots.listedApps[5], roots);
    EXPECT_EQ(other.entries.size(), 1);
    EXPECT_EQ(readings->fileReads(), 3);

    test::writeFixtureFile(books, "[Desktop Entry]\nType=Application\nName=Books\nExec=/usr/bin/books\n");
    const AppFootprint again = AppFootprint::scan(ledger, roots);
    EXPECT_EQ(readings->fileReads(), 4);
    for (const FootprintEntry& e : again.entries)
        EXPECT_NE(e.path, books) << "an entry that starts another program is not the app's";
}
