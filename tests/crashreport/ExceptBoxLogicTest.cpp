// What the exception box shows and does, decided without a window, and its console and HTML
// forms.
#include "crashreport/ui/vyxExceptBoxLogic.h"

#include <gtest/gtest.h>

using namespace vyx;

namespace {

struct TBoxFixture : ::testing::Test
{
    TIMESettings Settings;
    TExceptionUiFacts Facts;
    void SetUp() override
    {
        // Facts keeps a pointer to the fixture's own Settings, so a setter called later in a test
        // still reaches BuildBoxInit and ConsoleExceptionText.
        Facts.Settings = &Settings;
        Facts.Message = "Access violation";
        Facts.ProgramName = "voxtrail";
    }
    // Collects the indices of the visible buttons in ascending order, so an expected vector must
    // list its actions in that order, as {actShowDetails, actContinue} does.
    std::vector<int> Shown(const TUiInit &Box)
    {
        std::vector<int> shown;
        for (int i = 0; i < kBoxButtonCount; ++i)
            if (Box.Buttons[i].Visible)
                shown.push_back(i);
        return shown;
    }
};

TEST_F(TBoxFixture, ShortModesShowOkAndDetailsOnly)
{
    // Save is switched on to show that a short box ignores it: bmShortOk still shows the continue
    // button alone, captioned OK and focused.
    Settings.SetSaveBtnVis(true);
    const TUiInit ok = BuildBoxInit(Facts, bmShortOk, {});
    EXPECT_EQ(Shown(ok), std::vector<int>{actContinue});
    EXPECT_EQ(ok.Buttons[actContinue].Caption, "&OK");
    EXPECT_EQ(ok.FocusedBtn, actContinue);
    EXPECT_EQ(ok.Text, "Access violation");
    // Esc and the close box act as the one button.
    EXPECT_EQ(BoxCloseAction(ok), actContinue);

    // bmShortDetails adds a details button beside OK and gets no countdown.
    const TUiInit details = BuildBoxInit(Facts, bmShortDetails, {});
    EXPECT_EQ(Shown(details), (std::vector<int>{actShowDetails, actContinue}));
    EXPECT_EQ(details.Buttons[actShowDetails].Caption, "&Details");
    EXPECT_EQ(details.CountdownBtn, actNone);
}

TEST_F(TBoxFixture, ShortBoxTitleFallsBackToProgramName)
{
    // An empty title-bar setting makes the box fall back to the program name from the facts.
    Settings.SetTitleBar("");
    EXPECT_EQ(BuildBoxInit(Facts, bmShortOk, {}).Title, "voxtrail");
}

TEST_F(TBoxFixture, FullBoxTextIsExceptMsgWithTheMessage)
{
    Settings.SetExceptMsg("Sorry: %EXCEPTMSG%.");
    const TUiInit box = BuildBoxInit(Facts, bmFull, {});
    EXPECT_EQ(box.Text, "Sorry: Access violation.");
    // A freeze replaces the whole text, dropping both the ExceptMsg template and the message.
    Facts.IsFreeze = true;
    EXPECT_EQ(BuildBoxInit(Facts, bmFull, {}).Text, "The application seems to be frozen.");
}

// Where the report went (or that it could not be stored) stands below the text in every box.
TEST_F(TBoxFixture, TheBoxSaysWhereTheReportWent)
{
    Settings.SetExceptMsg("Sorry: %EXCEPTMSG%.");
    // The note follows after one blank line (two CR LF pairs). The full box expands the ExceptMsg
    // template first, while both short modes start from the bare message.
    Facts.StoreNote = "The bug report was stored in /data/bugreport.txt.";
    EXPECT_EQ(BuildBoxInit(Facts, bmFull, {}).Text,
              "Sorry: Access violation.\r\n\r\nThe bug report was stored in /data/bugreport.txt.");
    for (const int32_t mode : {bmShortOk, bmShortDetails})
        EXPECT_EQ(BuildBoxInit(Facts, mode, {}).Text,
                  "Access violation\r\n\r\nThe bug report was stored in /data/bugreport.txt.");
}

// What Esc and the close box do, per set of buttons and focused button.
TEST_F(TBoxFixture, CloseActionTable)
{
    // Read together, the cases say that a focused restart or close wins. With nothing focused,
    // continue is taken when allowed, then restart. A box that cannot continue closes even with no
    // close button, and one with no continue, restart or close returns actNone.
    struct TCase
    {
        std::vector<int> Buttons;
        int Focused;
        bool CanContinue;
        int Expected;
    } cases[] = {
        {{actSend, actContinue, actRestart, actClose}, actNone, true, actContinue},
        {{actSend, actContinue, actRestart, actClose}, actRestart, true, actRestart},
        {{actSend, actContinue, actRestart, actClose}, actClose, true, actClose},
        {{actSend, actContinue, actRestart, actClose}, actNone, false, actClose},
        {{actSend, actRestart}, actNone, true, actRestart},
        {{actSend, actContinue}, actContinue, false, actClose},
        // A full box with only send stays open.
        {{actSend}, actNone, true, actNone},
        {{actSend, actShowDetails}, actSend, true, actNone},
    };
    for (const TCase &c : cases) {
        TUiInit box;
        for (int b : c.Buttons)
            box.Buttons[b].Visible = true;
        box.FocusedBtn = c.Focused;
        box.CanContinue = c.CanContinue;
        EXPECT_EQ(BoxCloseAction(box), c.Expected) << "focused " << c.Focused << " buttons " << c.Buttons.size();
    }
}

TEST_F(TBoxFixture, CountdownButtonChoice)
{
    // Only the value 1 counts as due, so an Auto setting of 1 is taken and 60 is not.
    auto always = [](int32_t v) { return v == 1; };
    EXPECT_EQ(ChooseCountdownButton(Settings, true, always), actNone);
    // Auto-continue alone gives continue, and passing false for the second argument then gives
    // actNone. Restart then beats continue, close beats both, and hiding the close button falls
    // back to restart.
    Settings.SetAutoContinue(true);
    EXPECT_EQ(ChooseCountdownButton(Settings, true, always), actContinue);
    EXPECT_EQ(ChooseCountdownButton(Settings, false, always), actNone);
    Settings.SetAutoRestart(1);
    EXPECT_EQ(ChooseCountdownButton(Settings, true, always), actRestart);
    Settings.SetAutoClose(1);
    EXPECT_EQ(ChooseCountdownButton(Settings, true, always), actClose);
    Settings.SetCloseBtnVis(false);
    EXPECT_EQ(ChooseCountdownButton(Settings, true, always), actRestart);
    // A value the crash history decides is not due without it.
    Settings.SetAutoRestart(60);
    // Under DefaultAutoDue a restart of 60 is not due, and close is still hidden, so continue
    // remains.
    EXPECT_EQ(ChooseCountdownButton(Settings, true, DefaultAutoDue), actContinue);

    // The box focuses the countdown button, and an AutoDelay of 0 sets up no countdown even though
    // a button is due.
    TUiInit box = BuildBoxInit(Facts, bmFull, always);
    EXPECT_EQ(box.CountdownBtn, actContinue);
    EXPECT_EQ(box.FocusedBtn, actContinue);
    Settings.SetAutoDelay(0);
    EXPECT_EQ(BuildBoxInit(Facts, bmFull, always).CountdownBtn, actNone);
}

TEST_F(TBoxFixture, ContinueOfAnExceptionThatCannotContinueIsDisabledAndCloses)
{
    // Continue stays visible but disabled, and both a click on it and Esc map to close.
    Facts.CanContinue = false;
    const TUiInit box = BuildBoxInit(Facts, bmFull, {});
    ASSERT_TRUE(box.Buttons[actContinue].Visible);
    EXPECT_FALSE(box.Buttons[actContinue].Enabled);
    EXPECT_EQ(BoxButtonAction(box, actContinue), actClose);
    EXPECT_EQ(BoxCloseAction(box), actClose);
}

TEST_F(TBoxFixture, ExpandedBoxHidesItsShowButton)
{
    // AutoShowBugRep alone starts the box expanded, and the show-details button is then not
    // visible.
    Settings.SetAutoShowBugRep(true);
    const TUiInit box = BuildBoxInit(Facts, bmFull, {});
    EXPECT_TRUE(box.Expanded);
    EXPECT_FALSE(box.Buttons[actShowDetails].Visible);
}

// A full stop and blank break the line only between the 20th and the tenth-last character.
TEST(BoxMessage, BreakTable)
{
    // In "Early. ..." the full stop is the 6th character, before the 20th, so it stays. In
    // "...break. Ends." only " Ends." follows, which is too near the end, while " End of it"
    // leaves ten characters and breaks. In the last case " Three." is too near the end, so only
    // the first full stop breaks.
    struct TCase
    {
        const char *In;
        const char *Out;
    } cases[] = {
        {"Short. Text", "Short. Text"},
        {"The first sentence is here. The second one follows.", "The first sentence is here.\r\nThe second one follows."},
        // Near the start (before the 20th character): stays.
        {"Early. The rest of this message is long enough", "Early. The rest of this message is long enough"},
        // Near the end (after the tenth-last character): stays.
        {"A message that is long enough to break. Ends.", "A message that is long enough to break. Ends."},
        {"A message that is long enough to break. End of it", "A message that is long enough to break.\r\nEnd of it"},
        {"One sentence of some length. Two sentences of length. Three.",
         "One sentence of some length.\r\nTwo sentences of length. Three."},
    };
    for (const TCase &c : cases)
        EXPECT_EQ(BreakMessageLines(c.In), c.Out) << c.In;
}

TEST(BoxMessage, ShortBoxButtonWidth)
{
    // 74 is raised to 79, while 75 and 120 come back unchanged.
    EXPECT_EQ(ShortBoxButtonWidth(74), 79);
    EXPECT_EQ(ShortBoxButtonWidth(75), 75);
    EXPECT_EQ(ShortBoxButtonWidth(120), 120);
}

TEST(BoxCountdown, FiresAtTheDelay)
{
    const int width = 100;
    // 2500 ms of a 5-second delay is half of width 100, so the position is 50. With the last
    // argument true the start moves to 5 and CountdownEnd to 94, and a delay of 0 stays at 0.
    EXPECT_EQ(CountdownPosition(0, 5, width, false), 0);
    EXPECT_EQ(CountdownPosition(2500, 5, width, false), 50);
    EXPECT_LE(CountdownPosition(4900, 5, width, false), CountdownEnd(width, false));
    EXPECT_GT(CountdownPosition(5000, 5, width, false), CountdownEnd(width, false) - 1);
    EXPECT_EQ(CountdownPosition(0, 5, width, true), 5);
    EXPECT_EQ(CountdownEnd(width, true), 94);
    EXPECT_EQ(CountdownPosition(1000, 0, width, false), 0);
}

TEST_F(TBoxFixture, ConsoleTextCarriesTheReportWhenShowIsOn)
{
    // %exceptMsg% matches as %EXCEPTMSG% does elsewhere. While the show button is visible the
    // report follows after a blank line; without it only the message line is left.
    Facts.Report.Text = "the report";
    Settings.SetExceptMsg("Failed: %exceptMsg%");
    EXPECT_EQ(ConsoleExceptionText(Facts), "Failed: Access violation\n\nthe report\n");
    EXPECT_FALSE(Settings.PlWaitBox());
    Settings.SetShowBtnVis(false);
    EXPECT_EQ(ConsoleExceptionText(Facts), "Failed: Access violation\n");
}

TEST(HtmlPage, EscapesTheReportAndTheMessage)
{
    TIMESettings settings;
    // %exceptMsg% is filled from the report's "exception message : " line, and %LF% becomes <br>
    // plus CR LF. Report, message and title are escaped, so the injected textarea and script tags
    // appear only as entities.
    settings.SetExceptMsg("Error: %exceptMsg%%LF%Sorry");
    settings.SetTitleBar("a \"b\" & <c>");
    const std::string report =
        "date: today\r\nexception message : EFoo: </textarea><script>alert(1)</script>\r\nmore & more";
    const std::string page = BuildHtmlExceptionPage(report, settings);
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_EQ(page.find("</textarea><script"), std::string::npos);
    EXPECT_NE(page.find("<title>a &quot;b&quot; &amp; &lt;c&gt;</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("Error: EFoo: &lt;/textarea&gt;&lt;script&gt;alert(1)&lt;/script&gt;<br>\r\nSorry"), std::string::npos)
        << page;
    EXPECT_NE(page.find("more &amp; more</textarea>"), std::string::npos);
    // Without auto-show the page carries a hidden style and a show bug report button.
    EXPECT_NE(page.find("visibility:hidden;"), std::string::npos);
    EXPECT_NE(page.find("value=\"show bug report\""), std::string::npos);
    EXPECT_EQ(page.rfind("<html><head><title>", 0), 0u);
}

TEST(HtmlPage, OpenReportHasNoShowButton)
{
    TIMESettings settings;
    settings.SetAutoShowBugRep(true);
    settings.SetContinueBtnVis(false);
    const std::string page = BuildHtmlExceptionPage("r", settings);
    EXPECT_EQ(page.find("visibility:hidden;"), std::string::npos);
    EXPECT_EQ(page.find("show bug report"), std::string::npos);
    EXPECT_NE(page.find("value=\"continue application\" onclick=\"history.back();\""), std::string::npos);
}

} // namespace
