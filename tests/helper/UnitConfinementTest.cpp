/*
 * Checks that the confinement written in the helper's systemd unit is read correctly and really
 * applied when the test harness starts the helper. The first test feeds small unit texts to the
 * parser and compares the resulting setpriv arguments and capability mask. The second reads the
 * installed unit, starts the activator through the harness, and compares the kernel's view of that
 * process in /proc with the parsed values. Both rest on the same parser, so the first test is what
 * gives the second its meaning.
 */
#include "support/HelperHarness.h"
#include "support/UnitConfinement.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

TEST(UnitConfinement, ReadsTheServiceSectionsBoundingSetAndNoNewPrivileges)
{
    struct Case {
        const char* name;
        QByteArray unit;
        QStringList arguments;  // empty when the unit is refused
    };
    // Names are accepted in either case, duplicates collapse and the order is fixed: CAP_SETUID
    // followed by "cap_chown CAP_SETUID" gives +chown,+setuid. An empty assignment drops what was
    // collected before it, as in systemd. Inverted sets, unknown names and bad booleans are
    // refused, since guessing could test the helper with more rights than the unit grants.
    const Case cases[] = {
        {"one line",
         "[Service]\nCapabilityBoundingSet=CAP_CHOWN CAP_SYS_ADMIN\nNoNewPrivileges=yes\n",
         {"--bounding-set=-all,+chown,+sys_admin", "--no-new-privs"}},
        {"lines add up",
         "[Service]\nCapabilityBoundingSet=CAP_SETUID\nCapabilityBoundingSet=cap_chown CAP_SETUID\n",
         {"--bounding-set=-all,+chown,+setuid"}},
        {"an empty line starts afresh",
         "[Service]\nCapabilityBoundingSet=CAP_KILL\nCapabilityBoundingSet=\n"
         "CapabilityBoundingSet=CAP_FOWNER\nNoNewPrivileges=true\n",
         {"--bounding-set=-all,+fowner", "--no-new-privs"}},
        {"empty set", "[Service]\nCapabilityBoundingSet=\n", {"--bounding-set=-all"}},
        {"continued line",
         "[Service]\nCapabilityBoundingSet=CAP_CHOWN \\\n  CAP_FOWNER\n",
         {"--bounding-set=-all,+chown,+fowner"}},
        {"other sections and comments do not count",
         "[Unit]\nCapabilityBoundingSet=CAP_KILL\n[Service]\n# CapabilityBoundingSet=CAP_SYS_MODULE\n"
         "CapabilityBoundingSet=CAP_CHOWN\nNoNewPrivileges=no\n[Install]\nNoNewPrivileges=yes\n",
         {"--bounding-set=-all,+chown"}},
        {"inverted", "[Service]\nCapabilityBoundingSet=~CAP_SYS_MODULE\n", {}},
        {"unknown name", "[Service]\nCapabilityBoundingSet=CAP_CHOWN CAP_MAKE_COFFEE\n", {}},
        {"bad boolean", "[Service]\nCapabilityBoundingSet=CAP_CHOWN\nNoNewPrivileges=maybe\n", {}},
    };
    for (const Case& c : cases) {
        const auto confinement = readUnitConfinement(c.unit);
        if (c.arguments.isEmpty()) {
            EXPECT_FALSE(confinement) << c.name;
            continue;
        }
        ASSERT_TRUE(confinement) << c.name << ": " << confinement.error().toStdString();
        EXPECT_EQ(confinement->setprivArguments(), c.arguments) << c.name;
    }
    const auto unit = readUnitConfinement("[Service]\nCapabilityBoundingSet=CAP_CHOWN CAP_SYS_ADMIN CAP_SETUID\n");
    ASSERT_TRUE(unit);
    // Linux numbers CAP_CHOWN 0, CAP_SETUID 7 and CAP_SYS_ADMIN 21, so the mask is 0x200081.
    EXPECT_EQ(unit->boundingMask(), (1ULL << 0) | (1ULL << 21) | (1ULL << 7));
}

// Reads one number from a process's status file. All bits set means that the process or the field
// was not found, a value neither check below expects. The colon is part of the match, so a field
// whose name merely begins the same way is not taken.
quint64 statusField(pid_t pid, const QByteArray& field, bool hex)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return ~0ULL;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().toULongLong(nullptr, hex ? 16 : 10);
    return ~0ULL;
}

// The end-to-end tests run the helper with no more of root than the installed unit leaves it, so one that
// asks for what the unit withholds fails there. This checks that they do.
TEST(UnitConfinement, TheHarnessStartsTheHelperUnderTheUnitsBoundingSet)
{
    if (const auto missing = HelperHarness::missingPrerequisite())
        GTEST_SKIP() << missing->toStdString();
    const auto unit = readUnitConfinementFile(helperUnitFile());
    ASSERT_TRUE(unit) << unit.error().toStdString();
    // If the unit gave no bounding set, comparing masks below would say nothing about it.
    ASSERT_TRUE(unit->boundingSetGiven);
    EXPECT_TRUE(unit->noNewPrivileges);
    auto harness = HelperHarness::start(QStringLiteral(TARNWICK_ITEST_HELPER), QStringLiteral(TARNWICK_POLKIT_POLICY));
    ASSERT_TRUE(harness) << harness.error().toStdString();
    auto& h = *harness;
    ASSERT_TRUE(h->listen());
    ASSERT_TRUE(h->startActivator());
    // setpriv has done its work once it has handed over to the activator.
    const pid_t pid = h->activatorPid();
    // The exe link in /proc names the real file, so links on the way to the program must be
    // resolved before comparing.
    const QString activator =
        QFileInfo(QStandardPaths::findExecutable(QStringLiteral("systemd-socket-activate"))).canonicalFilePath();
    // An exec keeps the process ID, so the same pid shows setpriv first and the activator later.
    // Reading the status too early would show limits not yet applied.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != activator &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    // The loop also ends on timeout, so the result has to be checked again.
    ASSERT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath(), activator);
    // A bounding set can only shrink from parent to child. Where the test itself runs with a
    // reduced set, as in a container, the activator cannot have more than the overlap of both.
    const quint64 ours = statusField(::getpid(), "CapBnd", true);
    EXPECT_EQ(statusField(pid, "CapBnd", true), unit->boundingMask() & ours);
    EXPECT_EQ(statusField(pid, "NoNewPrivs", false), 1u);
}

}  // namespace
