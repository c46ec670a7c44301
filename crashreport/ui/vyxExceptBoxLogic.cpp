/*
 * Decides everything the exception box shows and does from the exception's facts and settings,
 * without a window. BuildBoxInit fills a TUiInit with the mode, texts, button visibility and
 * captions, focus and countdown. BoxCloseAction and BoxButtonAction later read that TUiInit to map
 * Esc, the close box and button presses to actions. CountdownPosition and CountdownEnd move the
 * countdown mark from elapsed time. ConsoleExceptionText and BuildHtmlExceptionPage give the same
 * message to programs that cannot show a box; BuildBoxInit and ConsoleExceptionText also switch
 * settings of the exception.
 */
#include "crashreport/ui/vyxExceptBoxLogic.h"

#include "crashreport/support/vyxStrings.h"

#include <algorithm>

namespace vyx {

bool DefaultAutoDue(int32_t Value)
{
    // Without the crash history only "always" is due.
    return Value == 1;
}

std::string BreakMessageLines(std::string_view Message)
{
    std::string text(Message);
    const int length = static_cast<int>(text.size());
    // 1-based positions of the full stop, from the tenth-last character back to the twentieth;
    // going backwards keeps the earlier positions valid while the text grows.
    for (int pos = length - 9; pos >= 20; --pos) {
        const int i = pos - 1;
        if (i + 1 < length && text[i] == '.' && text[i + 1] == ' ')
            text.replace(static_cast<size_t>(i), 2, ".\r\n");
    }
    return text;
}

std::string ExpandExceptMessage(std::string Text, std::string_view Message)
{
    ReplaceText(Text, "%exceptMsg%", Message, false);
    return Text;
}

int32_t ChooseCountdownButton(const IMESettings &Settings, bool CanContinue, const TAutoDueFunc &AutoDue)
{
    // An empty AutoDue means only the value 1 is due.
    const TAutoDueFunc &due = AutoDue ? AutoDue : TAutoDueFunc(DefaultAutoDue);
    if (due(Settings.AutoClose()) && Settings.CloseBtnVis())
        return actClose;
    if (due(Settings.AutoRestart()) && Settings.RestartBtnVis())
        return actRestart;
    // Continue takes AutoContinue as a plain flag, not through AutoDue, and it needs an exception
    // that can continue.
    if (Settings.AutoContinue() && Settings.ContinueBtnVis() && CanContinue)
        return actContinue;
    return actNone;
}

namespace {

std::string ShortBoxTitle(const TExceptionUiFacts &Facts, const IMESettings &Settings)
{
    const std::string title = ExpandExceptMessage(Settings.TitleBar(), Facts.Message);
    // An empty expanded title falls back to the program name.
    return title.empty() ? Facts.ProgramName : title;
}

void SetButtons(TUiInit &Box, const IMESettings &S, bool Full, bool DetailsWanted)
{
    // Both arrays are read through the act constants, as the continue check below does, so their
    // order has to follow those constants. In the short box the continue slot is its OK button and
    // the show slot its details button.
    const bool visible[kBoxButtonCount] = {
        Full && S.SendBtnVis(),
        Full && S.SaveBtnVis(),
        Full && S.PrintBtnVis(),
        (Full && S.ShowBtnVis()) || (!Full && DetailsWanted),
        S.ContinueBtnVis() || !Full,
        Full && S.RestartBtnVis(),
        Full && S.CloseBtnVis(),
    };
    const std::string captions[kBoxButtonCount] = {
        S.SendBtnTxt(),
        S.SaveBtnTxt(),
        S.PrintBtnTxt(),
        Full ? S.ShowBtnTxt() : S.DetailsBtnTxt(),
        Full ? S.ContinueBtnTxt() : S.OkBtnTxt(),
        S.RestartBtnTxt(),
        S.CloseBtnTxt(),
    };
    for (int i = 0; i < kBoxButtonCount; ++i) {
        Box.Buttons[i].Visible = visible[i];
        Box.Buttons[i].Enabled = true;
        Box.Buttons[i].Caption = captions[i];
    }
    // A continue button that cannot continue stays in sight, disabled, while restart or close
    // offer the way out; it then acts as close.
    TUiButtonState &cont = Box.Buttons[actContinue];
    // Only the full box does this; a short box's OK button stays enabled.
    if (Full && cont.Visible && !Box.CanContinue && (visible[actRestart] || visible[actClose]))
        cont.Enabled = false;
}

} // namespace

TUiInit BuildBoxInit(const TExceptionUiFacts &Facts, int32_t Mode, const TAutoDueFunc &AutoDue)
{
    IMESettings &s = *Facts.Settings;
    TUiInit box;
    // Any mode other than the two short ones, 1 included, builds the full box, and its Mode is
    // stored as bmFull.
    const bool full = Mode != bmShortDetails && Mode != bmShortOk;
    box.Mode = full ? uint8_t(bmFull) : static_cast<uint8_t>(Mode);
    box.CanContinue = Facts.CanContinue;
    box.Expanded = full && s.AutoShowBugRep();
    // The report is already open in the expanded box: no button to open it.
    if (box.Expanded)
        s.SetShowBtnVis(false);
    box.UglyBtns = s.UglyBtns();
    box.AutoDelay = s.AutoDelay();
    // Short boxes never count down.
    box.CountdownBtn = full ? ChooseCountdownButton(s, Facts.CanContinue, AutoDue) : actNone;
    // The countdown button takes the focus; otherwise the configured button does.
    box.FocusedBtn = box.CountdownBtn != actNone ? box.CountdownBtn : s.FocusedBtn();
    // The broken message feeds the full box's text and title, while the short box's title uses the
    // unbroken message through ShortBoxTitle.
    const std::string message = BreakMessageLines(Facts.Message);
    if (full) {
        box.Text = ExpandExceptMessage(Facts.IsFreeze ? s.FrozenMsg() : s.ExceptMsg(), message);
        box.Title = ExpandExceptMessage(s.TitleBar(), message);
    } else {
        // A short freeze box shows FrozenMsg without %exceptMsg% expansion. Focus then goes to the
        // continue slot, which is the OK button.
        box.Text = Facts.IsFreeze ? s.FrozenMsg() : message;
        box.Title = ShortBoxTitle(Facts, s);
        box.FocusedBtn = actContinue;
    }
    if (!Facts.StoreNote.empty())
        box.Text += "\r\n\r\n" + Facts.StoreNote;
    SetButtons(box, s, full, Mode == bmShortDetails);
    // This runs after SetButtons, so focus on a hidden or out-of-range button is dropped.
    if (box.FocusedBtn < 0 || box.FocusedBtn >= kBoxButtonCount || !box.Buttons[box.FocusedBtn].Visible)
        box.FocusedBtn = actNone;
    // A zero or negative delay stops the countdown, but the focus already given to its button
    // stays.
    if (box.AutoDelay <= 0)
        box.CountdownBtn = actNone;
    return box;
}

int32_t BoxCloseAction(const TUiInit &Box)
{
    auto shown = [&](int32_t i) { return Box.Buttons[i].Visible; };
    // These three go through BoxButtonAction, so a focused continue in a full box that cannot
    // continue yields close.
    if (Box.FocusedBtn == actContinue || Box.FocusedBtn == actRestart || Box.FocusedBtn == actClose)
        return BoxButtonAction(Box, Box.FocusedBtn);
    if (shown(actContinue) && Box.CanContinue)
        return actContinue;
    if (shown(actClose))
        return actClose;
    if (shown(actRestart))
        return actRestart;
    // A short box reaches this line when its exception cannot continue, and closing it still
    // counts as its OK.
    if (Box.Mode != bmFull)
        return actContinue;
    return actNone;
}

int32_t BoxButtonAction(const TUiInit &Box, int32_t Button)
{
    if (Button == actContinue && Box.Mode == bmFull && !Box.CanContinue)
        return actClose;
    return Button;
}

int ShortBoxButtonWidth(int MeasuredWidth)
{
    return MeasuredWidth < 75 ? 79 : MeasuredWidth;
}

int CountdownPosition(int64_t ElapsedMs, int32_t DelaySeconds, int Width, bool Ugly)
{
    if (DelaySeconds <= 0)
        return 0;
    const int64_t delay = DelaySeconds;
    if (Ugly)
        return static_cast<int>((ElapsedMs * (Width - 11) + delay * 500) / (delay * 1000) + 5);
    return static_cast<int>((ElapsedMs * Width + delay * 500) / (delay * 1000));
}

int CountdownEnd(int Width, bool Ugly)
{
    return Ugly ? Width - 6 : Width;
}

std::string ConsoleExceptionText(const TExceptionUiFacts &Facts)
{
    IMESettings &s = *Facts.Settings;
    std::string text = ExpandExceptMessage(Facts.IsFreeze ? s.FrozenMsg() : s.ExceptMsg(), Facts.Message);
    text += "\n";
    if (s.AutoShowBugRep() || s.ShowBtnVis()) {
        // Showing the report here turns the please-wait box off in the exception's settings.
        s.SetPlWaitBox(false);
        text += "\n";
        text += Facts.Report.Text;
        // Makes sure the text ends with a line break after the report; an empty report adds
        // nothing.
        if (!Facts.Report.Text.empty() && Facts.Report.Text.back() != '\n')
            text += "\n";
    }
    return text;
}

std::string HtmlEscape(std::string_view Text)
{
    std::string out;
    out.reserve(Text.size());
    for (char c : Text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

// The exception message as the report states it: the rest of the line "exception message ...",
// less its text up to the colon.
std::string MessageFromReport(std::string_view Report)
{
    // Because of the leading CR LF, the key is never found on the report's first line.
    static constexpr std::string_view kKey = "\r\nexception message ";
    const size_t at = Report.find(kKey);
    if (at == std::string_view::npos)
        return {};
    std::string_view line = Report.substr(at + kKey.size());
    // npos is the largest size, so the min picks whichever line end comes first; when there is
    // neither, the rest of the report is taken.
    line = line.substr(0, std::min(line.find('\r'), line.find('\n')));
    // For example, "exception message  : Access violation" gives "Access violation". A line
    // without a colon keeps its text, with leading spaces dropped.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos)
        line = line.substr(colon + 1);
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    return std::string(line);
}

} // namespace

std::string BuildHtmlExceptionPage(std::string_view Report, const IMESettings &Settings)
{
    // Escaped before the line breaks become tags, so only our own "<br>" is markup.
    std::string message =
        HtmlEscape(ExpandExceptMessage(Settings.ExceptMsg(), MessageFromReport(Report)));
    ReplaceStr(message, "\r\n", "<br>\r\n", false);
    // Without a visible continue button the caption falls back to a fixed English text. The button
    // itself is always on the page and goes back in the browser history.
    const std::string continueCaption =
        Settings.ContinueBtnVis() ? Settings.ContinueBtnTxt() : std::string("continue application");
    const bool open = Settings.AutoShowBugRep();

    std::vector<std::string> lines = {
        "<html><head><title>" + HtmlEscape(Settings.TitleBar()) + "</title></head><body>",
        "<table border=\"0\" width=\"100%\" height=\"100%\"><tr><td>",
        "<p style=\"font-family:Tahoma,'MS Sans Serif';font-size:13pt;margin-left:4px;\">" + message + "</p>",
        "<input type=\"button\" value=\"" + HtmlEscape(continueCaption) + "\" onclick=\"history.back();\">",
    };
    // An auto-opened report needs no show button; otherwise the report's textarea starts hidden
    // and this button reveals it.
    if (!open)
        lines.push_back("<input type=\"button\" value=\"" + HtmlEscape(Settings.ShowBtnTxt()) +
                        "\" onclick=\"document.getElementById('bugReport').style.visibility='visible';\">");
    lines.push_back(std::string("<br><textarea id=\"bugReport\" name=\"bugReport\" cols=\"80\" rows=\"20\" readonly") +
                    (open ? "" : " style=\"visibility:hidden;\"") + ">" + HtmlEscape(Report) + "</textarea>");
    lines.push_back("</td></tr></table></body></html>");
    std::string page;
    // Every line ends with CR LF, the last one too.
    for (const std::string &line : lines)
        page += line + "\r\n";
    return page;
}

} // namespace vyx
