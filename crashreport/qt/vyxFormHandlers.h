#pragma once
// The callbacks of the contact page and the screenshot page (form resources name them in
// OnAction), run in the crash UI with the assistant.
//
// Contact page: the name and address the user chose to have remembered come back from the
// settings (HKCU "Software\Tarsel\ContactForm", "RememberName" and "RememberEmail"); Continue
// is enabled only while the address is plausible; on Continue the sender ("Name <address>" or
// "<address>") goes into the context's MailFrom, and the remembered values are stored, or both
// deleted when "remember me" is not ticked.
//
// Screenshot page: shows the screenshot and whether to attach it; a click on the picture
// writes "screenShot.bmp" into the exception's temporary folder and opens it in a picture
// editor; every later event of the page (the page's timer ticks four times a second) looks at
// the file's time, and a changed file becomes the screenshot, shown and handed on.
#include "crashreport/qt/vyxNVAssistant.h"

#include <QString>

#include <functional>
#include <sys/types.h>

namespace vyx {

inline constexpr const char *kContactFormKey = "Software\\Tarsel\\ContactForm";

// What the two pages read and give back; the crash UI makes one per assistant run and sends
// its results out (MailFrom and AttachScreenshot with the assistant's result, a changed
// screenshot at once through ScreenshotChanged).
class TFormHandlerContext : public INVContext
{
public:
    std::string MailFrom;
    INVBitmapRef Screenshot;
    bool AttachScreenshot = false;
    // The exception's temporary folder; '' or a missing folder: the picture cannot be edited.
    QString TempFolder;
    // The editor's command line, "%f" standing for the file; '' takes the desktop's default
    // application for BMP pictures.
    QString EditorCommand;
    std::function<void(const INVBitmapRef &)> ScreenshotChanged;

    // The screenshot being edited: the editor's process and the file's time when last read.
    struct TFileStamp
    {
        bool Exists = false;
        qint64 Seconds = 0, Nanoseconds = 0, Size = 0;
        bool operator==(const TFileStamp &) const = default;
    };
    pid_t EditorPid = 0;
    bool Editing = false;
    TFileStamp Stamp;
};

void HandleContactForm(TNVForm &Form, int Action, TNVItem *Item, INVContext *Context);
void HandleScreenshotForm(TNVForm &Form, int Action, TNVItem *Item, INVContext *Context);

// Binds the two names of the form resources to these callbacks (once, at the crash UI's start).
void PublishFormHandlers();

// The command line that opens a BMP file in the desktop's editor for it ("%f": the file).
QString DefaultPictureEditor();

} // namespace vyx
