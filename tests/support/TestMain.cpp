// The one main of every test program: a private environment, a Qt application object on the
// offscreen platform (so widget tests run without a display), then GoogleTest. Programs of the
// application library and above also link support/TestChecks.cpp, which fails a test on any
// message box or worker error it did not announce.
#include "TestEnv.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testenv::prepare();
    int result = 0;
    {
        QApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("voxtrail-test"));
        ::testing::InitGoogleTest(&argc, argv);
        testenv::runStartSteps();
        result = RUN_ALL_TESTS();
    }
    testenv::cleanup();
    return result;
}
