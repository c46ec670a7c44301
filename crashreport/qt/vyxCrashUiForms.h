#pragma once
// The helper's real forms for the frames it does not draw itself: the progress window, shown
// as the crashed process's alert model has it, and the assistants, built from the program's
// form resources with the contact and screenshot handlers behind their pages.
#include "crashreport/qt/vyxCrashUiHelper.h"
#include "crashreport/support/vyxNVPrgrAlert.h"

#include <QString>

namespace vyx {

class TNVAssistant;
class TProgressAlertDialog;
class TQtProgressAlertView;

struct TCrashUiFormsOptions
{
    // The picture editor's command line ("%f": the file); '' takes the desktop's default.
    QString EditorCommand;
};

// The forms; the progress window they show stays with them until the progress closes it.
TCrashUiForms RealCrashUiForms(TCrashUiFormsOptions Options = {});

// The progress window, mirrored from the frames: a local alert model carries the state the
// crashed process's model had (the current step's text, the texts after it, the bar), so the
// window sizes and names itself exactly as it would in-process.
class TProgressFrameView
{
public:
    TProgressFrameView();
    void Take(const TUiProgress &Progress);
    // The window while the alert is shown, else null.
    TProgressAlertDialog *Dialog() const;

private:
    void Mirror(const TUiProgress &Progress);
    std::shared_ptr<TQtProgressAlertView> FView;
    std::unique_ptr<TIProgressAlert> FModel;
};

// What an assistant's pages hold now: their named edits (text) and check boxes ("+" or "-").
std::vector<std::pair<std::string, std::string>> AssistantValues(const TNVAssistant &Assistant);
// The same by the items' output names (edits only; the report's header fields).
std::vector<std::pair<std::string, std::string>> AssistantFields(const TNVAssistant &Assistant);
void SetAssistantValues(TNVAssistant &Assistant, const std::vector<std::pair<std::string, std::string>> &Values);

} // namespace vyx
