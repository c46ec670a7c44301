#pragma once
// What the exception box shows and does, decided without a window: which buttons, which one
// counts down, the texts, what closing the box means, and the console and HTML forms of the
// message for a program that cannot show a box. The helper process draws what this decides.

#include "crashreport/ui/vyxCrashUiFrames.h"
#include "crashreport/settings/vyxSettings.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vyx {

// The facts of one exception the box needs. Settings are the exception's own (copy-on-write:
// what the box switches, such as AutoShowBugRep for the expanded box, stays with this report).
struct TExceptionUiFacts
{
    IMESettings *Settings = nullptr;
    std::string Message;  // the exception message
    bool IsFreeze = false;
    bool CanContinue = true;
    // ShowSetting: 0 full box, 1 the group's assistant, 2 short box with details, 3 OK only.
    int32_t Mode = bmFull;
    TUiReport Report;
    // The executable's file name without folder and extension (the short box's fall-back title).
    std::string ProgramName;
    // Where the report was stored, or that it could not be: shown below the text.
    std::string StoreNote;
};

// "Active" for AutoClose and AutoRestart: 0 never, 1 always, larger values against the crash
// history (which the dispatcher keeps).
using TAutoDueFunc = std::function<bool(int32_t Value)>;
bool DefaultAutoDue(int32_t Value);

// Long messages break after sentences: every ". " whose full stop lies between the 20th and the
// tenth-last character becomes "." CR LF.
std::string BreakMessageLines(std::string_view Message);

// "%exceptMsg%" (any case) replaced by Message.
std::string ExpandExceptMessage(std::string Text, std::string_view Message);

// The button that counts down: close, else restart, else continue; actNone for none.
int32_t ChooseCountdownButton(const IMESettings &Settings, bool CanContinue, const TAutoDueFunc &AutoDue);

// The box of Mode (0, 2 or 3) for the facts; Expanded: the full box with the report open.
TUiInit BuildBoxInit(const TExceptionUiFacts &Facts, int32_t Mode, const TAutoDueFunc &AutoDue);

// What Esc and the window's close box do: the countdown's or focused action, else continue,
// close, restart, and in the short box its OK; actNone when the box stays open.
int32_t BoxCloseAction(const TUiInit &Box);

// What pressing Button does: the continue button of an exception that cannot continue closes.
int32_t BoxButtonAction(const TUiInit &Box, int32_t Button);

// A short box's buttons are at least 79 pixels wide (a measured width below 75 becomes 79).
int ShortBoxButtonWidth(int MeasuredWidth);

// The countdown mark's position on a button Width pixels wide after ElapsedMs of Delay
// seconds; the countdown fires when it passes CountdownEnd.
int CountdownPosition(int64_t ElapsedMs, int32_t DelaySeconds, int Width, bool Ugly);
int CountdownEnd(int Width, bool Ugly);

// The console form: FrozenMsg or ExceptMsg with the message, and with AutoShowBugRep or
// ShowBtnVis an empty line and the report (PlWaitBox is then switched off).
std::string ConsoleExceptionText(const TExceptionUiFacts &Facts);

// The page a web module shows instead of a box. Every text from the report, the message and
// the settings is HTML-escaped (&, <, >, "), so a message cannot bring markup of its own.
std::string BuildHtmlExceptionPage(std::string_view Report, const IMESettings &Settings);
std::string HtmlEscape(std::string_view Text);

} // namespace vyx
