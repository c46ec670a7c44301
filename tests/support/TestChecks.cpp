// What every test of the application library and the modules above it is held to: a message box,
// a code-built dialog or a worker error that the test did not announce fails it (a dialog would
// otherwise wait for a user who never comes). A test that expects a box installs its own runner
// with SetBoxRunner (and puts the previous one back), one that expects a dialog its own with
// SetDialogRunner; a test that expects worker errors drains them with ThreadManager()->PopMessage.
// Beeps are caught by a quiet hook, so no test rings.
#include "TestEnv.h"

#include "applib/Dialogs.h"
#include "applib/ExtThreads.h"
#include "applib/MessageBeep.h"
#include "applib/MyBoxes.h"

#include <gtest/gtest.h>

namespace {

int UnexpectedBox(TTntMessageForm &Box)
{
    ADD_FAILURE() << "a message box the test did not announce: [" << Box.windowTitle().toStdString() << "] "
                  << Box.Text().toStdString();
    Box.reject();  // answered as its cancel button, without a modal loop
    return Box.result();
}

int UnexpectedDialog(TDialog &Dialog)
{
    ADD_FAILURE() << "a dialog the test did not announce: [" << Dialog.windowTitle().toStdString() << "]";
    Dialog.reject();
    return Dialog.result();
}

class TUnannouncedChecks : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override
    {
        SetBoxRunner(UnexpectedBox);
        SetDialogRunner(UnexpectedDialog);
        SetBeepHook([](TBeepKind) {});
    }

    // Runs while the test is still the current one, so a failure here is the test's.
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        TThreadManager *manager = ThreadManager();
        QString text;
        while (manager && manager->PopMessage(text))
            ADD_FAILURE() << "a worker error the test did not drain: " << text.toStdString();
        SetBoxRunner(UnexpectedBox);
        SetDialogRunner(UnexpectedDialog);
    }
};

// Listeners hear the end of a test in the reverse order of the start: appended after the result
// printer, these checks run before it reports the test, so it reports their failures with it.
[[maybe_unused]] const bool g_installed = testenv::atStart(
    [] { ::testing::UnitTest::GetInstance()->listeners().Append(new TUnannouncedChecks); });

} // namespace
