/*
 * Checks the package client at two levels: against a real daemon with packages installed for the
 * test, and by feeding PackageKitReply hand-made D-Bus signals with no daemon at all. With the
 * daemon, owners comes first, because the package ids it returns are what files, requiredBy and
 * remove are then called with. Results are tested for success before their value or error is read.
 * The tests that need the daemon are skipped where it cannot start.
 */
#include "uninstaller/PackageKitReply.h"
#include "uninstaller/SystemPackages.h"
#include "support/PackageKitFixture.h"

#include <QDBusMessage>

#include <gtest/gtest.h>

using namespace tarnwick;
using test::PackageKitFixture;

// A real packagekitd on a private system bus, acting on packages this test installed with dpkg.
TEST(PackageKitClient, OwnersFilesDependentsAndRemovalOfOnePackageAlone)
{
    auto fixture = PackageKitFixture::start();
    if (!fixture)
        GTEST_SKIP() << "no PackageKit to test against: " << fixture.error().toStdString();
    const QString viewer = PackageKitFixture::packageName("viewer");
    const QString base = PackageKitFixture::packageName("base");
    const QString plugin = PackageKitFixture::packageName("plugin");
    const QString core = PackageKitFixture::packageName("core");
    const QString desktop = "/usr/share/applications/" + viewer + ".desktop";
    const QString baseFile = "/usr/share/" + base + "/data";
    const QString coreFile = "/usr/share/" + core + "/data";
    // Three situations in four packages: viewer can be removed freely, base is needed by plugin,
    // and core is marked essential. The base stands before the plugin because each is installed by
    // a call of its own.
    for (const PackageKitFixture::Deb& deb :
         {PackageKitFixture::Deb{.name = viewer,
         .files = {{"/usr/bin/" + viewer, "#!/bin/sh\nexit 0\n"},
                   {desktop, "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + viewer.toUtf8() + "\n"}}},
          PackageKitFixture::Deb{.name = base, .files = {{baseFile, "base"}}},
          PackageKitFixture::Deb{.name = plugin, .files = {{"/usr/share/" + plugin + "/data", "p"}}, .depends = {base}},
          PackageKitFixture::Deb{.name = core, .files = {{coreFile, "core"}}, .essential = true}}) {
        const auto installed = (*fixture)->install(deb);
        ASSERT_TRUE(installed) << installed.error().toStdString();
    }
    const PackageKitClient client({.busAddress = (*fixture)->busAddress()});

    // The last path belongs to no package. It must simply be missing from the answer, not make the
    // whole query fail.
    const auto owners = client.owners({desktop, baseFile, coreFile, "/usr/share/no-such-file"});
    ASSERT_TRUE(owners) << owners.error().detail.toStdString();
    QMap<QString, SystemPackages::Owner> byName;
    for (const SystemPackages::Owner& owner : *owners)
        byName.insert(SystemPackages::nameOf(owner.id), owner);
    // QMap gives its keys in sorted order, so the comparison does not depend on the order of the
    // daemon's answer.
    ASSERT_EQ(byName.keys(), (QStringList{base, core, viewer}));
    // owned holds just those of the requested paths that belong to the package, while files is its
    // full list, including the program that was not asked for.
    EXPECT_EQ(byName[viewer].owned, QStringList{desktop});
    EXPECT_TRUE(byName[viewer].files.contains("/usr/bin/" + viewer));
    const QString viewerId = byName[viewer].id, baseId = byName[base].id, coreId = byName[core].id;
    // A failed query turns into an empty list here, which cannot equal the files just shown to
    // contain the program, so it fails the check instead of crashing the test.
    EXPECT_EQ(client.files(viewerId).value_or(QStringList()), byName[viewer].files);

    const auto dependents = client.requiredBy(baseId);
    ASSERT_TRUE(dependents);
    // The dependents come back as plain package names, not as the ids that remove takes.
    EXPECT_EQ(*dependents, QStringList{plugin});

    // Never with its dependents: removing what another package needs is refused and changes nothing.
    const auto needed = client.remove(baseId, true);
    ASSERT_FALSE(needed);
    EXPECT_EQ(needed.error().kind, SystemPackages::Error::Kind::neededByOthers) << needed.error().detail.toStdString();
    // No other package here depends on core, so its refusal rests on the essential mark alone.
    const auto essential = client.remove(coreId, true);
    ASSERT_FALSE(essential);
    EXPECT_EQ(essential.error().kind, SystemPackages::Error::Kind::essential) << essential.error().detail.toStdString();
    EXPECT_TRUE(PackageKitFixture::isInstalled(base));
    EXPECT_TRUE(PackageKitFixture::isInstalled(core));

    ASSERT_TRUE(client.remove(viewerId, true));
    EXPECT_TRUE(PackageKitFixture::isInstalled(viewer));  // only asked
    // The second argument decides: true asks whether the removal would go through, false carries
    // it out.
    const auto removed = client.remove(viewerId, false);
    ASSERT_TRUE(removed) << removed.error().detail.toStdString();
    EXPECT_FALSE(PackageKitFixture::isInstalled(viewer));
    // The other packages must not be touched by the removal of the viewer.
    EXPECT_TRUE(PackageKitFixture::isInstalled(base));
    EXPECT_TRUE(PackageKitFixture::isInstalled(plugin));
}

// A run killed before its fixture ended leaves its packages installed: the next fixture purges them, the one
// another needs as well.
TEST(PackageKitFixture, PackagesAKilledRunLeftArePurgedByTheNextRun)
{
    const QString base = PackageKitFixture::packageName("left-base");
    const QString plugin = PackageKitFixture::packageName("left-plugin");
    const QString file = "/usr/share/" + base + "/data";
    {
        auto killed = PackageKitFixture::start();
        if (!killed)
            GTEST_SKIP() << "no PackageKit to test against: " << killed.error().toStdString();
        // Each package is abandoned right after its installation, so the end of this fixture
        // leaves both on the system, as a killed run would.
        for (const PackageKitFixture::Deb& deb : {PackageKitFixture::Deb{.name = base, .files = {{file, "b"}}},
                                                  PackageKitFixture::Deb{.name = plugin, .depends = {base}}}) {
            const auto installed = (*killed)->install(deb);
            ASSERT_TRUE(installed) << installed.error().toStdString();
            (*killed)->abandon(deb.name);
        }
        // Asked while the lock is held: once it is let go, a fixture of a test beside this one may sweep them first.
        ASSERT_TRUE(PackageKitFixture::isInstalled(base));
        ASSERT_TRUE(PackageKitFixture::isInstalled(plugin));
    }
    // The first fixture ended with the block above, so its lock is free again. Starting the next
    // one has to purge the leftovers before it returns, as they are checked right away.
    auto next = PackageKitFixture::start();
    // A failure and not a skip: the first fixture did start, so PackageKit is known to run here.
    ASSERT_TRUE(next) << next.error().toStdString();
    EXPECT_FALSE(PackageKitFixture::isInstalled(base));
    EXPECT_FALSE(PackageKitFixture::isInstalled(plugin));
    EXPECT_FALSE(QFile::exists(file));
}

// Needs no daemon: the address names a socket that does not exist. The failure has to come back as
// an error of its own kind, because an empty list of owners would read as if no package owned the
// file.
TEST(PackageKitClient, NoDaemonIsSaidSo)
{
    const PackageKitClient client(
        {.busAddress = "unix:path=/nonexistent/bus", .queryTimeout = std::chrono::seconds(5)});
    const auto owners = client.owners({"/usr/bin/true"});
    ASSERT_FALSE(owners);
    EXPECT_EQ(owners.error().kind, SystemPackages::Error::Kind::unavailable);
}

// Signals whose arguments are not of PackageKit's types are passed over: a text where the exit code belongs must
// not finish the transaction as a success, nor a code given as text make an error of nothing.
TEST(PackageKitReply, TakesOnlySignalsOfPackageKitsOwnTypes)
{
    // The signals go straight into take without a bus. What tells them apart is the member name
    // and the types of the arguments.
    const auto signal = [](const char* member, const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createSignal(QStringLiteral("/t"), QStringLiteral("pk.Transaction"),
                                                          QString::fromLatin1(member));
        message.setArguments(arguments);
        return message;
    };
    PackageKitReply reply;
    // Only this Package signal is well formed. The next one has a number where the id belongs, and
    // the one after it lacks the id.
    reply.take(signal("Package", {1u, QStringLiteral("viewer;1.0;amd64;installed")}));
    reply.take(signal("Package", {1u, 7u}));
    reply.take(signal("Package", {1u}));
    // The first Files signal carries a list of paths and counts; the second has a single text in
    // its place and must not add to or replace that list.
    reply.take(signal("Files", {QStringLiteral("viewer;1.0;amd64;installed"), QStringList{"/usr/bin/viewer"}}));
    reply.take(signal("Files", {QStringLiteral("viewer;1.0;amd64;installed"), QStringLiteral("/etc/shadow")}));
    reply.take(signal("Packages", {QStringLiteral("viewer;2.0;amd64;installed")}));
    reply.take(signal("ErrorCode", {QStringLiteral("13"), QStringLiteral("needed")}));
    reply.take(signal("Finished", {QStringLiteral("1"), 0u}));
    EXPECT_EQ(reply.packages, QStringList{"viewer;1.0;amd64;installed"});
    EXPECT_EQ(reply.files.value("viewer;1.0;amd64;installed"), QStringList{"/usr/bin/viewer"});
    EXPECT_FALSE(reply.error);
    // An exit left unset means the transaction has not finished, which is different from any exit
    // code.
    EXPECT_FALSE(reply.exit);

    // The first error is the one kept: 13 stays although 20 follows. Its text of 8000 characters
    // is cut to 4096.
    reply.take(signal("ErrorCode", {13u, QString(8000, u'x')}));
    reply.take(signal("ErrorCode", {20u, QStringLiteral("later")}));
    reply.take(signal("Finished", {2u, 10u}));
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->first, 13u);
    EXPECT_EQ(reply.error->second.size(), 4096);
    EXPECT_EQ(reply.exit, 2u);

    // A file is owned by the first installed package that lists it.
    reply.files["editor;3;all;installed"] = {"/usr/bin/viewer", "/usr/bin/editor"};
    // The editor package is asked first and lists both programs, so it gets both, although the
    // viewer's list arrived earlier. That leaves the viewer with nothing, and it drops out of the
    // result. The third id has no file list in the reply, and nobody lists /nowhere, so one owner
    // remains.
    const auto owners = reply.owners({"editor;3;all;installed", "viewer;1.0;amd64;installed", "gone;1;all;x"},
                                     {"/usr/bin/viewer", "/usr/bin/editor", "/nowhere"});
    ASSERT_EQ(owners.size(), 1);
    EXPECT_EQ(owners[0].id, "editor;3;all;installed");
    EXPECT_EQ(owners[0].owned, (QStringList{"/usr/bin/viewer", "/usr/bin/editor"}));
}
