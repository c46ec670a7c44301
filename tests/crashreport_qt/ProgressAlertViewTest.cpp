// The "please wait" window: stays on top, cannot be closed by the user, names its bar by the
// step's text.
#include "crashreport/qt/vyxNVPrgrAlertView.h"

#include "WindowChecks.h"
#include "support/ShortcutCheck.h"
#include "support/EventWaits.h"

#include <QAccessible>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace vyx;

namespace {

// Returns the widget's accessible Name text, or an empty string when Qt offers no accessible
// interface for it.
QString NameOf(QWidget *W)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(W);
    return a ? a->text(QAccessible::Name) : QString();
}

} // namespace

TEST(ProgressAlertViewTest, ShowsTheStepsOnTopAndOnlyTheWorkClosesIt)
{
    auto view = std::make_shared<TQtProgressAlertView>();
    TIProgressAlert alert("Sending bug report...", "MEISEND32", view);
    alert.AddStep("Connecting to server...", 1000);
    alert.AddStep("Sending mail...", 3000);
    ASSERT_TRUE(alert.Show(true));
    // The QPointer turns null once the dialog is deleted, which is how the end of the test sees
    // that Close took effect.
    QPointer<TProgressAlertDialog> dialog = view->Dialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
    // Masking with Qt::WindowType_Mask drops the extra hints, so this compares only the window
    // type, which must be Tool.
    EXPECT_EQ(dialog->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Sending bug report..."));
    EXPECT_EQ(NameOf(dialog->Bar()), QStringLiteral("Connecting to server..."));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog->Bar())->role(), QAccessible::ProgressBar);

    alert.SetStep(1);
    alert.SetPosition(500);
    // 625 fits a 0..1000 bar split by the weights 1000 and 3000: step 1 begins at 250, and 500
    // takes it halfway through its 750, giving 250 + 375.
    EXPECT_EQ(dialog->Bar()->value(), 625);
    EXPECT_EQ(NameOf(dialog->Bar()), QStringLiteral("Sending mail..."));
    EXPECT_EQ(dialog->TextLabel()->text(), QStringLiteral("Sending mail..."));
    // A step past the last one fills the bar and keeps the last step's text.
    alert.SetStep(2);
    EXPECT_EQ(dialog->Bar()->value(), 1000);
    EXPECT_EQ(dialog->TextLabel()->text(), QStringLiteral("Sending mail..."));

    // Cleared while shown: the window stays, the bar empty.
    alert.ClearSteps();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->Bar()->value(), 0);
    // Even with no steps the bar keeps a name, so it stays accessible while shown.
    EXPECT_FALSE(NameOf(dialog->Bar()).isEmpty());

    // The close box and Escape do nothing.
    dialog->close();
    QTest::keyClick(dialog, Qt::Key_Escape);
    QCoreApplication::processEvents();
    // The pointer is checked first: if close or Escape had deleted the dialog, isVisible would
    // dereference null.
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());

    alert.Close();
    // Deletion may come later through the event loop, so the test waits up to kWaitMs for the
    // pointer to clear.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, testenv::kWaitMs));
}

TEST(ProgressAlertViewTest, AParentIsDisabledWhileShownAndTheWindowIsAccessible)
{
    QWidget parent;
    parent.show();
    {
        // The inner scope releases the alert before the parent's state is checked again.
        IProgressAlertRef alert = NewQtProgressAlert("Information", "", &parent);
        alert->Show(false);
        EXPECT_FALSE(parent.isEnabled());
        auto *dialog = parent.findChild<TProgressAlertDialog *>();
        ASSERT_TRUE(dialog);
        // No picture resource of that name: no picture.
        EXPECT_FALSE(dialog->PictureLabel()->isVisible());
        EXPECT_EQ(dialog->TextLabel()->text(), QStringLiteral("Please wait..."));
        crashui_test::ExpectFocusableControlsNamed(dialog);
        EXPECT_TRUE(crashui_test::Focusable(dialog->Bar()));
        EXPECT_NO_SHORTCUT_CLASHES(dialog);
        alert->Close();
    }
    EXPECT_TRUE(parent.isEnabled());
}
