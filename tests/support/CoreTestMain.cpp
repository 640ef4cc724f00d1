#include "model/PoolShutdown.h"
#include "sound/AudioSystem.h"
#include "support/CrashTrace.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    orvane::test::installCrashTrace();
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
        // As at the program's end: no worker a test left behind outlives the application.
        orvane::stopGlobalPoolWork();
    }
    // As at the program's end.
    return orvane::leaveProcess(result);
}
