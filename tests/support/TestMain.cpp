#include "support/TestProcess.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    tarnwick::test::isolateTestProcess();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return tarnwick::test::finishTestProcess(RUN_ALL_TESTS());
}
