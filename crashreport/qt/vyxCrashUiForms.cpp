/*
 * Turns the crashed process's UI requests into Qt windows: RealCrashUiForms returns one callback
 * that mirrors a progress alert into a shared TProgressFrameView and one that runs the
 * confirmation assistant. RunRealAssistant builds a handler context from the request (screenshot
 * decoded from BMP bytes, temporary folder, editor command), builds the assistant's pages, fills
 * their items from the request's values and shows it modally. On continue it collects item values,
 * output fields, a MailFrom setting and any edited screenshot. Values travel as name/value string
 * pairs, with check boxes as "+" or "-", and names are matched without regard to case.
 */
#include "crashreport/qt/vyxCrashUiForms.h"

#include "crashreport/qt/vyxFormHandlers.h"
#include "crashreport/qt/vyxNVAssistant.h"
#include "crashreport/qt/vyxNVCapture.h"
#include "crashreport/qt/vyxNVPrgrAlertView.h"
#include "crashreport/support/vyxStrings.h"
#include "crashreport/support/vyxTools.h"

#include <QImage>

namespace vyx {

namespace {

QString FromUtf8(const std::string &Text)
{
    // The length is passed, so the text need not end at a zero byte.
    return QString::fromUtf8(Text.data(), qsizetype(Text.size()));
}

template <typename Visit> void ForEachNamedValueItem(const TNVAssistant &Assistant, Visit &&Visitor)
{
    for (int p = 0; p < Assistant.PageCount(); ++p) {
        const TNVForm *page = Assistant.Page(p);
        for (int i = 0; i < page->ItemCount(); ++i) {
            TNVItem *item = page->Item(i);
            // Null items, nameless items and kinds other than edit and check box are skipped, so
            // the visitors may cast by kind.
            if (item && !item->Name().empty() && (item->Kind() == TNVKind::Edit || item->Kind() == TNVKind::CheckBox))
                Visitor(*item);
        }
    }
}

std::string ValueOf(const TNVItem &Item)
{
    if (Item.Kind() == TNVKind::CheckBox)
        return static_cast<const TNVCheckBox &>(Item).Checked() ? "+" : "-";
    // Only edits reach here: the visiting loop passes no other kind.
    return static_cast<const TNVEdit &>(Item).Text();
}

INVBitmapRef BitmapFromBmpBytes(const std::string &Bytes)
{
    // No bytes or undecodable data both give null, which the assistant treats as having no
    // screenshot.
    if (Bytes.empty())
        return nullptr;
    const QImage image = QImage::fromData(reinterpret_cast<const uchar *>(Bytes.data()), int(Bytes.size()), "BMP");
    return image.isNull() ? nullptr : BitmapFromImage(image);
}

TUiAssistantResult RunRealAssistant(const TCrashUiFormsOptions &Options, const TUiRunAssistant &Request,
                                    QWidget *Parent, const TScreenshotOut &ScreenshotOut)
{
    auto context = std::make_shared<TFormHandlerContext>();
    context->Screenshot = BitmapFromBmpBytes(Request.Screenshot);
    // The screenshot page's check box starts from the exception's choice, which the crashed
    // process hands over as the box's value; ticked when it names none.
    context->AttachScreenshot = context->Screenshot != nullptr;
    // A later AttachCheck pair overrides an earlier one; any value but "+" unticks, and with no
    // screenshot the box is always false.
    for (const auto &[name, value] : Request.Values)
        if (SameTextFold(name, "AttachCheck"))
            context->AttachScreenshot = context->Screenshot && value == "+";
    context->TempFolder = FromUtf8(Request.TempFolder);
    context->EditorCommand = Options.EditorCommand;
    // An edited picture may have grown beyond what a frame carries: it goes out scaled down.
    context->ScreenshotChanged = [ScreenshotOut](const INVBitmapRef &Bitmap) {
        if (const INVBitmapRef fitting = FitForFrame(Bitmap); fitting && ScreenshotOut)
            ScreenshotOut(fitting->BmpData());
    };
    // Kept to tell a replaced screenshot by pointer identity rather than by comparing pixels.
    const INVBitmapRef original = context->Screenshot;
    std::unique_ptr<TNVAssistant> assistant = NewAssistant(MainModule(), Request.Caption, Request.Forms, context);
    // Values can only be applied once the pages, and so their items, exist.
    SetAssistantValues(*assistant, Request.Values);

    TUiAssistantResult result;
    if (assistant->PageCount() == 0)
        return result;  // nothing to confirm: as cancelled
    // Every result other than cancel counts as continue.
    result.Result = assistant->ShowModal(Parent) == nvrCancel ? nvrCancel : nvrContinue;
    if (result.Result != nvrContinue)
        return result;
    result.Values = AssistantValues(*assistant);
    result.Fields = AssistantFields(*assistant);
    if (!context->MailFrom.empty())
        result.SettingWrites.emplace_back("MailFrom", context->MailFrom);
    // Only a replaced picture is sent back; when FitForFrame yields null, Screenshot stays empty.
    if (context->Screenshot && context->Screenshot != original)
        if (const INVBitmapRef fitting = FitForFrame(context->Screenshot))
            result.Screenshot = fitting->BmpData();
    // False when the screenshot was removed during the assistant, whatever the box says.
    result.AttachScreenshot = context->Screenshot && context->AttachScreenshot;
    return result;
}

} // namespace

std::vector<std::pair<std::string, std::string>> AssistantValues(const TNVAssistant &Assistant)
{
    std::vector<std::pair<std::string, std::string>> values;
    ForEachNamedValueItem(Assistant, [&](const TNVItem &Item) { values.emplace_back(Item.Name(), ValueOf(Item)); });
    return values;
}

std::vector<std::pair<std::string, std::string>> AssistantFields(const TNVAssistant &Assistant)
{
    std::vector<std::pair<std::string, std::string>> fields;
    ForEachNamedValueItem(Assistant, [&](const TNVItem &Item) {
        // Only edits with an output name become fields; check boxes never do.
        if (Item.Kind() == TNVKind::Edit && !Item.OutputName().empty())
            fields.emplace_back(Item.OutputName(), ValueOf(Item));
    });
    return fields;
}

void SetAssistantValues(TNVAssistant &Assistant, const std::vector<std::pair<std::string, std::string>> &Values)
{
    ForEachNamedValueItem(Assistant, [&](TNVItem &Item) {
        // Every matching pair is applied in order, so with a duplicate name the last value stays.
        for (const auto &[name, value] : Values) {
            if (!SameTextFold(name, Item.Name()))
                continue;
            if (Item.Kind() == TNVKind::CheckBox)
                static_cast<TNVCheckBox &>(Item).SetChecked(value == "+");
            else
                static_cast<TNVEdit &>(Item).SetText(value);
        }
    });
}

// ----- progress

TProgressFrameView::TProgressFrameView() : FView(std::make_shared<TQtProgressAlertView>()) {}

TProgressAlertDialog *TProgressFrameView::Dialog() const
{
    return FView->Dialog();
}

void TProgressFrameView::Mirror(const TUiProgress &Progress)
{
    // One step carries the whole bar; the texts after it weigh nothing, so the bar is exactly
    // the crashed process's and the window still sizes its text by every text to come.
    FModel = std::make_unique<TIProgressAlert>(Progress.Title, Progress.BitmapName, nullptr);
    // With no Texts, the single Text becomes the only step.
    FModel->AddStep(Progress.Texts.empty() ? Progress.Text : Progress.Texts.front(), 1000);
    for (std::size_t i = 1; i < Progress.Texts.size(); ++i)
        FModel->AddStep(Progress.Texts[i], 0);
    // The position is set only after all steps exist, so it lands on the finished model.
    FModel->SetPosition(Progress.Bar);
}

void TProgressFrameView::Take(const TUiProgress &Progress)
{
    switch (Progress.Op) {
    case poOpen:
        Mirror(Progress);
        // Opening alone does not draw the current state; the refresh that follows does.
        FView->OpenAlert(*FModel, Progress.Centered);
        FView->RefreshAlert(*FModel);
        break;
    case poRefresh:
        // Each refresh builds a new model, and the previous one is freed when FModel is replaced.
        Mirror(Progress);
        FView->RefreshAlert(*FModel);
        break;
    case poClose:
        // Closing needs no model; FModel is kept until the next open or refresh.
        FView->CloseAlert();
        break;
    // Other operations are ignored.
    default:
        break;
    }
}

TCrashUiForms RealCrashUiForms(TCrashUiFormsOptions Options)
{
    // Shared, so every copy of ShowProgress drives the same window, which lives as long as any
    // copy.
    auto progress = std::make_shared<TProgressFrameView>();
    TCrashUiForms forms;
    forms.ShowProgress = [progress](const TUiProgress &Progress) { progress->Take(Progress); };
    // Options is copied into the callback, so later assistant runs use the options given here.
    forms.RunAssistant = [Options](const TUiRunAssistant &Request, QWidget *Parent, const TScreenshotOut &Out) {
        return RunRealAssistant(Options, Request, Parent, Out);
    };
    return forms;
}

} // namespace vyx
