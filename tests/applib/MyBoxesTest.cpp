/*
 * Tests the message boxes by replacing the box runner with one that shows each box without a modal
 * loop, lets a test callback answer it and records what it showed. The beep and help hooks are
 * swapped the same way, and each helper restores the previous hook in its destructor, so the one
 * made last handles the calls while it lives. Before each test the fixture loads the English
 * language file, which supplies every expected caption, button text and message. The last test
 * pins the rounding of the proportion helpers used to size a box.
 */
#include "applib/MyBoxes.h"

#include "applib/GlobStrings.h"
#include "applib/MessageBeep.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace {

void LoadEnglish()
{
    // The expected captions and texts all come from this file, and reloading it before each test
    // undoes a test that loaded another file.
    GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
}

// What a box showed, and the answer the test gave.
struct TSeenBox {
    QString Caption, Text;
    QStringList Buttons;
    QString Default, Cancel;
    // Stays -1 only if the runner never finished the box.
    int Result = -1;
};

// Answers every box with Answer (run on the box, which is shown but not modal) while alive.
class TBoxAnswer
{
public:
    explicit TBoxAnswer(std::function<void(TTntMessageForm &)> Answer)
    {
        // The runner captures this, so the object must outlive every box shown while it is
        // installed.
        FPrevious = SetBoxRunner([this, Answer](TTntMessageForm &Box) {
            TSeenBox Seen;
            Seen.Caption = Box.windowTitle();
            Seen.Text = Box.Text();
            for (QPushButton *B : Box.Buttons())
                Seen.Buttons << B->text();
            Seen.Default = Box.DefaultButton() ? Box.DefaultButton()->text() : QString();
            Seen.Cancel = Box.CancelButton() ? Box.CancelButton()->text() : QString();
            // The box is shown, not run modally, so Answer drives it on this thread and must close
            // it, for example with a click or Escape, before result() is read.
            Box.show();
            Answer(Box);
            Seen.Result = Box.result();
            Box.hide();
            Boxes.push_back(Seen);
            return Seen.Result;
        });
    }
    // Restoring the saved runner makes nested TBoxAnswer objects unwind in reverse order of
    // construction.
    ~TBoxAnswer() { SetBoxRunner(FPrevious); }
    std::vector<TSeenBox> Boxes;

private:
    TBoxRunner FPrevious;
};

void PressKey(TTntMessageForm &Box, Qt::Key Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier)
{
    // Keys go to the focused widget, normally the default button, so Enter and Escape act as they
    // would for a user; with nothing focused the box itself gets the key.
    QWidget *Target = Box.focusWidget() ? Box.focusWidget() : &Box;
    QTest::keyClick(Target, Key, Modifiers);
}

std::function<void(TTntMessageForm &)> Click(TMsgDlgBtn Kind)
{
    return [Kind](TTntMessageForm &Box) {
        // A failed ASSERT here leaves only this lambda, and the test goes on.
        ASSERT_NE(Box.Button(Kind), nullptr);
        Box.Button(Kind)->click();
    };
}

// Counts beeps while alive.
class TBeepCounter
{
public:
    TBeepCounter()
    {
        FPrevious = SetBeepHook([this](TBeepKind Kind) { Kinds.push_back(Kind); });
    }
    ~TBeepCounter() { SetBeepHook(FPrevious); }
    std::vector<TBeepKind> Kinds;

private:
    TBeepHook FPrevious;
};

class MyBoxes : public ::testing::Test
{
protected:
    void SetUp() override { LoadEnglish(); }
};

} // namespace

TEST_F(MyBoxes, ButtonSetsDefaultsAndCancel)
{
    // Buttons is the set asked for, in any order. Captions is the order shown, which is fixed:
    // {mbNo, mbCancel, mbYes} shows Yes, No, Cancel. Escape and Enter are the results of those
    // keys, so with Abort, Retry and Ignore there is no cancel button, yet Escape still answers
    // mrCancel.
    const struct {
        TMsgDlgButtons Buttons;
        QStringList Captions;
        QString Default, Cancel;
        int Escape, Enter;
    } Cases[] = {
        {{mbOK}, {"OK"}, "OK", "OK", mrOk, mrOk},
        {{mbYes, mbNo}, {"&Yes", "&No"}, "&Yes", "&No", mrNo, mrYes},
        {{mbNo, mbCancel, mbYes}, {"&Yes", "&No", "Cancel"}, "&Yes", "Cancel", mrCancel, mrYes},
        {{mbCancel, mbOK}, {"OK", "Cancel"}, "OK", "Cancel", mrCancel, mrOk},
        {{mbIgnore, mbRetry, mbAbort}, {"&Abort", "&Retry", "&Ignore"}, "&Retry", "", mrCancel, mrRetry},
        {{mbYes, mbYesToAll, mbIgnore, mbCancel}, {"&Yes", "Cancel", "&Ignore", "Yes to &All"}, "&Yes", "Cancel", mrCancel, mrYes},
        {{mbHelp, mbNoToAll, mbAll, mbYesToAll, mbIgnore, mbRetry, mbAbort, mbCancel, mbOK, mbNo, mbYes},
         {"&Yes", "&No", "OK", "Cancel", "&Abort", "&Retry", "&Ignore", "&All", "N&o to All", "Yes to &All", "&Help"},
         "OK", "Cancel", mrCancel, mrOk},
    };
    for (const auto &C : Cases) {
        TBoxAnswer Escape([](TTntMessageForm &Box) { PressKey(Box, Qt::Key_Escape); });
        EXPECT_EQ(WideMessageDlg(QStringLiteral("Question?"), mtConfirmation, C.Buttons), C.Escape);
        ASSERT_EQ(Escape.Boxes.size(), 1u);
        const TSeenBox &Seen = Escape.Boxes[0];
        EXPECT_EQ(Seen.Buttons, C.Captions);
        EXPECT_EQ(Seen.Default, C.Default) << C.Captions.join(u',').toStdString();
        EXPECT_EQ(Seen.Cancel, C.Cancel) << C.Captions.join(u',').toStdString();
        EXPECT_EQ(Seen.Caption, QStringLiteral("Confirm"));

        // This runner is installed while Escape is alive and takes over, so Escape.Boxes keeps its
        // single entry.
        TBoxAnswer Enter([](TTntMessageForm &Box) { PressKey(Box, Qt::Key_Return); });
        EXPECT_EQ(WideMessageDlg(QStringLiteral("Question?"), mtConfirmation, C.Buttons), C.Enter)
            << C.Captions.join(u',').toStdString();
    }
}

TEST_F(MyBoxes, EachButtonAnswersItsResult)
{
    const struct {
        TMsgDlgBtn Button;
        int Result;
    } Cases[] = {
        {mbYes, 6}, {mbNo, 7}, {mbOK, 1}, {mbCancel, 2}, {mbAbort, 3}, {mbRetry, 4},
        {mbIgnore, 5}, {mbAll, 8}, {mbNoToAll, 9}, {mbYesToAll, 10},
    };
    // Help is offered but has no case, because pressing it does not close the box.
    const TMsgDlgButtons All{mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp};
    for (const auto &C : Cases) {
        TBoxAnswer Answer(Click(C.Button));
        EXPECT_EQ(WideMessageDlg(QStringLiteral("Pick"), mtCustom, All), C.Result);
    }

    // Help keeps the box open and asks for the box's help context.
    int HelpAsked = -1;
    // SetBoxHelpHook returns the hook it replaces, which is put back once the check is done.
    const TBoxHelpHook PreviousHelp = SetBoxHelpHook([&](int Context) { HelpAsked = Context; });
    TBoxAnswer Help([](TTntMessageForm &Box) {
        Box.Button(mbHelp)->click();
        EXPECT_TRUE(Box.isVisible());
        Box.Button(mbNo)->click();
    });
    // The fourth argument, 417, is the help context that must reach the hook unchanged.
    EXPECT_EQ(WideMessageDlg(QStringLiteral("Pick"), mtCustom, {mbNo, mbHelp}, 417), mrNo);
    EXPECT_EQ(HelpAsked, 417);
    SetBoxHelpHook(PreviousHelp);
}

TEST_F(MyBoxes, CaptionsByType)
{
    TBoxAnswer Answer(Click(mbOK));
    WideMessageDlg(QStringLiteral("t"), mtWarning, {mbOK});
    WideMessageDlg(QStringLiteral("t"), mtError, {mbOK});
    WideMessageDlg(QStringLiteral("t"), mtInformation, {mbOK});
    WideMessageDlg(QStringLiteral("t"), mtConfirmation, {mbOK});
    WideMessageDlg(QStringLiteral("t"), mtCustom, {mbOK});
    ASSERT_EQ(Answer.Boxes.size(), 5u);
    EXPECT_EQ(Answer.Boxes[0].Caption, QStringLiteral("Warning"));
    EXPECT_EQ(Answer.Boxes[1].Caption, QStringLiteral("Error"));
    EXPECT_EQ(Answer.Boxes[2].Caption, QStringLiteral("Information"));
    EXPECT_EQ(Answer.Boxes[3].Caption, QStringLiteral("Confirm"));
    // Only the custom type takes its caption from ProgramTitle instead of the language file.
    EXPECT_EQ(Answer.Boxes[4].Caption, ProgramTitle());
}

TEST_F(MyBoxes, CtrlCCopiesTheBox)
{
    TBeepCounter Beeps;
    QString Copied;
    TBoxAnswer Answer([&](TTntMessageForm &Box) {
        // Clearing first means Copied cannot hold something left on the clipboard from before.
        QGuiApplication::clipboard()->clear();
        PressKey(Box, Qt::Key_C, Qt::ControlModifier);
        Copied = QGuiApplication::clipboard()->text();
        EXPECT_TRUE(Box.isVisible()) << "copying does not close the box";
        Box.Button(mbCancel)->click();
    });
    EXPECT_EQ(ConfirmYesNoCancel(QStringLiteral("Save the changes to \u00ab\u041f\u0438\u0441\u044c\u043c\u043e\u00bb?")), mrCancel);
    // Each part of the copy (caption, text, buttons) sits between dashed lines, every line ends in
    // CRLF, and the buttons lose their ampersands and are each followed by three spaces.
    const QString D = QStringLiteral("---------------------------\r\n");
    EXPECT_EQ(Copied, D + QStringLiteral("Confirm\r\n") + D
                          + QStringLiteral("Save the changes to \u00ab\u041f\u0438\u0441\u044c\u043c\u043e\u00bb?\r\n") + D
                          + QStringLiteral("Yes   No   Cancel   \r\n") + D);
    // One beep for the question, one for the copy.
    EXPECT_EQ(Beeps.Kinds, (std::vector<TBeepKind>{bkQuestion, bkDefault}));
}

// A screen reader meets an alert named by its caption whose text it reads once, from the label
// (an alert's description would be read after its labels), with the focus on the default button.
TEST_F(MyBoxes, ScreenReadersSeeAnAlertWithTheTextOnce)
{
    const QString Text = QStringLiteral("The folder could not be created.");
    TTntMessageForm Box(Text, mtError, {mbOK, mbCancel});
    QAccessibleInterface *Access = QAccessible::queryAccessibleInterface(&Box);
    ASSERT_NE(Access, nullptr);
    EXPECT_EQ(Access->role(), QAccessible::AlertMessage);
    EXPECT_EQ(Access->text(QAccessible::Name), QStringLiteral("Error"));
    // Occurrences are counted in the box's description and in every child's name and description,
    // so a total of one means a single reading, and the label checked below holds it.
    int Times = Access->text(QAccessible::Description).count(Text);
    for (int I = 0; I < Access->childCount(); ++I) {
        QAccessibleInterface *Child = Access->child(I);
        Times += Child->text(QAccessible::Name).count(Text) + Child->text(QAccessible::Description).count(Text);
    }
    EXPECT_EQ(Times, 1);
    EXPECT_EQ(Box.MessageLabel()->text(), Text);
    Box.show();
    Box.activateWindow();
    // Focus is only reported for an active window, so the check waits up to 30000 ms for
    // activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Box, 30000));
    EXPECT_EQ(QApplication::focusWidget(), Box.Button(mbOK));
    // No runner is involved here, so the box is closed directly.
    Box.reject();
}

TEST_F(MyBoxes, LongTextWrapsAtTheGoldenWidth)
{
    QString Long;
    // Two hundred short words, far longer than one line, so the label has to wrap.
    for (int I = 0; I < 200; ++I)
        Long += QStringLiteral("word%1 ").arg(I);
    TTntMessageForm Box(Long, mtInformation, {mbOK});
    // For example, a 1920 pixel wide screen gives 1185 (see Proportions).
    const int Limit = GoldenMinor(QGuiApplication::primaryScreen()->availableGeometry().width());
    const QLabel *Label = Box.MessageLabel();
    EXPECT_LE(Label->width(), Limit);
    // The lower bound shows the label really uses most of the limit rather than merely staying
    // under it.
    EXPECT_GT(Label->width(), Limit * 3 / 4);
    EXPECT_GT(Label->height(), 3 * Label->fontMetrics().height()) << "several lines";
    // The box must be wide enough to contain the label's right edge.
    EXPECT_GE(Box.width(), Label->geometry().right());
}

TEST_F(MyBoxes, MissingCommonKeysLeaveEmptyTexts)
{
    QTemporaryDir Dir;
    const QString Bare = Dir.filePath(QStringLiteral("bare.ini"));
    {
        QFile F(Bare);
        ASSERT_TRUE(F.open(QIODevice::WriteOnly));
        // The file has a section, but none of the keys the boxes read.
        F.write("[Other]\nKey=Value\n");
    }
    GlobStrings().LoadFile(Bare);
    TBoxAnswer Answer([](TTntMessageForm &Box) { PressKey(Box, Qt::Key_Escape); });
    // Escape still answers No although every caption is empty, so the cancel role does not depend
    // on the texts.
    EXPECT_EQ(WideMessageDlg(QStringLiteral("Still works"), mtWarning, {mbYes, mbNo}), mrNo);
    ASSERT_EQ(Answer.Boxes.size(), 1u);
    EXPECT_EQ(Answer.Boxes[0].Caption, QString());
    // Both buttons are still made, with empty captions.
    EXPECT_EQ(Answer.Boxes[0].Buttons, (QStringList{QString(), QString()}));
}

TEST_F(MyBoxes, ConfirmOverwrite)
{
    const struct {
        TMsgDlgBtn Answer;
        int Result;
        bool YesToAll;
    } Cases[] = {
        {mbIgnore, mrNo, false}, {mbYes, mrYes, false}, {mbYesToAll, mrYesToAll, true}, {mbCancel, mrCancel, false},
    };
    for (const auto &C : Cases) {
        TBeepCounter Beeps;
        TBoxAnswer Answer(Click(C.Answer));
        bool YesToAll = false;
        // The flag starts false in every case, so it is set only by the answer given.
        EXPECT_EQ(ConfirmOverwrite(QStringLiteral("/home/user/mail/letter.eml"), YesToAll), C.Result);
        EXPECT_EQ(YesToAll, C.YesToAll);
        ASSERT_EQ(Answer.Boxes.size(), 1u);
        // The file name is quoted and the folder keeps its trailing slash, with CRLF between the
        // two sentences.
        EXPECT_EQ(Answer.Boxes[0].Text,
                  QStringLiteral("The file \"letter.eml\" already exists in the folder /home/user/mail/.\r\nDo you want to replace it?"));
        EXPECT_EQ(Beeps.Kinds.size(), 1u);
    }
    // Yes to all stays set once given.
    TBoxAnswer Ignore(Click(mbIgnore));
    bool YesToAll = true;
    EXPECT_EQ(ConfirmOverwrite(QStringLiteral("/x/y"), YesToAll), mrNo);
    EXPECT_TRUE(YesToAll);
}

TEST_F(MyBoxes, ErrorTextsFromTheLanguageFile)
{
    TBeepCounter Beeps;
    TBoxAnswer Answer(Click(mbOK));
    // Error 3 from the language file, with the extra text appended after a CRLF.
    ShowErrorWithText(3, QStringLiteral("/home/user/a.eml"));
    ShowBadFileNameError(QStringLiteral("a*b"));
    // Message 25 is the bad-name message, and its placeholders are filled in order; compare the
    // character list that ShowBadFileNameError takes from the file.
    ShowErrorFmt(25, {QStringLiteral("x?"), QStringLiteral("chars")});
    ShowErrorByName(QStringLiteral("Common"), QStringLiteral("Cancel"));
    ShowSectionError(23, GlobStrings().CachedSection(lsError));
    // The file has no error 9999.
    ShowErrorFmt(9999, {});
    ASSERT_EQ(Answer.Boxes.size(), 6u);
    EXPECT_EQ(Answer.Boxes[0].Text, QStringLiteral("The file could not be read.\r\n/home/user/a.eml"));
    EXPECT_EQ(Answer.Boxes[0].Caption, QStringLiteral("Error"));
    EXPECT_EQ(Answer.Boxes[0].Buttons, QStringList{"OK"});
    EXPECT_EQ(Answer.Boxes[1].Text,
              QStringLiteral("The name \"a*b\" is not valid. A file name cannot contain any of these characters:\r\n\\ * ? \" < > |"));
    EXPECT_EQ(Answer.Boxes[2].Text,
              QStringLiteral("The name \"x?\" is not valid. A file name cannot contain any of these characters:\r\nchars"));
    EXPECT_EQ(Answer.Boxes[3].Text, QStringLiteral("Cancel"));
    EXPECT_EQ(Answer.Boxes[4].Text, QStringLiteral("Please enter a file name."));
    EXPECT_EQ(Answer.Boxes[5].Text, QString()) << "a key the file lacks gives an empty box, not an exception";
    // Each of the six error boxes beeps once, with the error kind.
    EXPECT_EQ(Beeps.Kinds, std::vector<TBeepKind>(6, bkError));
}

// Boxes asked for on other threads: tests/applib/threads/BoxesFromWorkersTest.cpp.

TEST(MyBoxesMath, Proportions)
{
    // GoldenMinor(81) is 50 and GoldenMajor(50) is 81, so the two round-trip at these sizes.
    EXPECT_EQ(GoldenMinor(1920), 1185);
    EXPECT_EQ(GoldenMinor(81), 50);
    EXPECT_EQ(GoldenMajor(100), 162);
    EXPECT_EQ(GoldenMajor(50), 81);
    // MulDiv rounds halves away from zero: 3/2 = 1.5 gives 2 and -1.5 gives -2.
    EXPECT_EQ(MulDiv(3, 1, 2), 2);
    EXPECT_EQ(MulDiv(-3, 1, 2), -2);
}
