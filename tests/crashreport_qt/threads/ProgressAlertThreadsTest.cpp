// The "please wait" alert driven by a worker while its window lives on the GUI thread.
#include "crashreport/qt/vyxNVPrgrAlertView.h"
#include "support/EventWaits.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace vyx;

TEST(ProgressAlertThreadsTest, AWorkerDrivesTheWindowOfTheGuiThread)
{
    auto *view = new TQtProgressAlertView;  // owned by the alert
    auto alert = std::make_shared<TIProgressAlert>("Sending bug report...", "",
                                                   std::shared_ptr<IProgressAlertView>(view));
    std::atomic<bool> done{false};
    // Every alert call runs on this worker while the GUI thread only pumps events below, so
    // whatever the alert does to its window has to reach the GUI thread through the event queue.
    std::thread worker([&] {
        alert->AddStep("Connecting to server...", 1);
        alert->AddStep("Sending mail...", 3);
        alert->Show(false);
        for (int i = 0; i <= 100; ++i)
            alert->SetPosition(i * 10);
        alert->NextStep();
        alert->SetPosition(500);
        done = true;
    });
    QPointer<TProgressAlertDialog> dialog;
    // The QPointer is taken as soon as the view has a dialog; it reads null once that dialog is
    // destroyed, which the last check waits for.
    while (!done) {
        QCoreApplication::processEvents();
        if (view->Dialog())
            dialog = view->Dialog();
    }
    worker.join();
    // One more pump after join delivers what the worker's last calls queued, such as position 500
    // and the second step's name.
    QCoreApplication::processEvents();
    dialog = view->Dialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->Bar()->value(), 500);
    EXPECT_EQ(dialog->Bar()->accessibleName(), QStringLiteral("Sending mail..."));

    // Closed and dropped by the worker too.
    std::thread closer([&] { alert.reset(); });
    closer.join();
    // Dropping the last reference from another thread must still close and destroy the dialog;
    // qWaitFor pumps events until the QPointer reads null.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, testenv::kWaitMs));
}
