#include "support/TestChild.h"
#include "support/TestProcess.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // A child the tests started runs its part before anything else, threads included, starts.
    if (const auto status = tarnwick::test::runChildRoleIfAsked(argc, argv))
        return *status;
    tarnwick::test::isolateTestProcess();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return tarnwick::test::finishTestProcess(RUN_ALL_TESTS());
}
