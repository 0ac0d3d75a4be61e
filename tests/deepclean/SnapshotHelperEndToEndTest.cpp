#include "QtPrinters.h"
#include "core/LanguageStore.h"
#include "platform/Format.h"
#include "support/HelperHarness.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Linux has no local snapshots: the real helper answers every name "snapshot not found", so the store
// reports one failure and keeps its list.
TEST(SnapshotHelperEndToEnd, EveryNameFailsAndTheListStays)
{
    if (const auto missing = HelperHarness::missingPrerequisite())
        GTEST_SKIP() << missing->toStdString();
    auto harness = HelperHarness::start(QStringLiteral(TARNWICK_ITEST_HELPER), QStringLiteral(TARNWICK_POLKIT_POLICY));
    ASSERT_TRUE(harness) << harness.error().toStdString();
    auto& h = *harness;
    ASSERT_TRUE(h->grantUser(QStringLiteral("com.hollisk.quorvane.authhelper.manage")));
    ASSERT_TRUE(h->listen());
    ASSERT_TRUE(h->startActivator());

    const QString tool = h->base() + QStringLiteral("/tmutil");
    {
        QFile script(tool);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho com.apple.TimeMachine.2024-01-01-120000.local\n");
    }
    ASSERT_TRUE(QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                | QFile::ExeOther));
    const auto run = h->runAsUser(TARNWICK_ITEST_STORE, {QFile::encodeName(h->socketPath()), QFile::encodeName(tool)});
    const QString failed = formatLocalized(LanguageStore::shared().bundle().text(QStringLiteral("snapshot.failed")), {1});
    EXPECT_EQ(run.output, QStringLiteral("listed 1\nerror %1\nmessage none\nleft 1").arg(failed));
}

}  // namespace
