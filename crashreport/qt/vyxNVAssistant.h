#pragma once
// Assistants of the crash reporter: small wizards (send, save or print a report) made of pages
// shown one after another. A page (TNVForm) is a dialog built from a form resource ("TPF0"
// object stream, vyxNVFormStream.h): its header text, its controls (vyxNVControls.h) and the
// buttons Continue, Skip and Cancel, which are always items 0, 1 and 2.
//
// A page tells its action callback: 1 before it is shown, 2 when it closes, 3 for an item event
// (a button or check box clicked, an edit changed, a clickable image clicked, or, without an
// item, a tick of its timer). Its result: 1 continue, 2 skip, 3 cancel.
//
// For a screen reader: the page's title says the assistant's caption and "page k of n", its
// message is the dialog's accessible description, every label is the buddy of the edit after
// it, and Escape clicks Cancel when Cancel is enabled.
#include "crashreport/qt/vyxNVControls.h"

#include <QDialog>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

class TNVAssistant;

// What the caller hands to every callback of a page (the handlers cast it to their own kind).
class INVContext
{
public:
    virtual ~INVContext() = default;
};
using INVContextRef = std::shared_ptr<INVContext>;

enum : int { nvaShow = 1, nvaClose = 2, nvaItem = 3 };
enum : int { nvrNone = 0, nvrContinue = 1, nvrSkip = 2, nvrCancel = 3 };

using TNVAction = std::function<void(TNVForm &Form, int Action, TNVItem *Item, INVContext *Context)>;

// The two callbacks form resources may name in OnAction ("vyxExcept.HandleContactForm" and
// "vyxExcept.HandleScreenshotForm", any case). No other name binds: a page naming another has
// no callback.
inline constexpr std::string_view kContactFormAction = "vyxExcept.HandleContactForm";
inline constexpr std::string_view kScreenshotFormAction = "vyxExcept.HandleScreenshotForm";
void RegisterFormActions(TNVAction ContactForm, TNVAction ScreenshotForm);
TNVAction BoundFormAction(std::string_view Name);

// Where a bad form resource is told (text, caption "vyxExcept"). By default a message box;
// tests put their own. Returns the sink it replaced.
using TNVErrorSink = std::function<void(const std::string &Text, const std::string &Caption)>;
TNVErrorSink SetNVErrorSink(TNVErrorSink Sink);

class TNVForm : public QDialog
{
    Q_OBJECT
public:
    // Reads the page from Resource; without "TPF0" it has the three buttons only. A resource
    // that cannot be read to its end goes to the error sink, and the page keeps what was read.
    TNVForm(const std::string &Name, const std::string &Resource, TNVAssistant *Owner = nullptr);
    ~TNVForm() override;

    TNVAssistant *Owner() const { return FOwner; }
    const std::string &Name() const { return FName; }
    std::string Caption() const { return FCaption; }
    void SetCaption(const std::string &Value);
    const std::string &Message() const { return FMessage; }
    void SetMessage(const std::string &Value);
    int ItemCount() const { return int(FItems.size()); }
    TNVItem *Item(int Index) const;
    TNVButton *ContinueBtn() const { return FButtons[0]; }
    TNVButton *SkipBtn() const { return FButtons[1]; }
    TNVButton *CancelBtn() const { return FButtons[2]; }
    const std::string &ActiveControl() const { return FActiveControl; }
    void SetActiveControl(const std::string &Value) { FActiveControl = Value; }
    int MinWidth() const { return FMinWidth; }
    int Timer() const { return FTimerInterval; }
    int ModalResult() const { return FModalResult; }
    const TNVAction &OnAction() const { return FOnAction; }
    void SetOnAction(TNVAction Value) { FOnAction = std::move(Value); }
    // Null when there is no item of that name and kind (names compare without case).
    TNVEdit *FindEdit(std::string_view Name) const;
    TNVLabel *FindLabel(std::string_view Name) const;
    TNVButton *FindButton(std::string_view Name) const;
    TNVCheckBox *FindCheckBox(std::string_view Name) const;
    TNVImage *FindImage(std::string_view Name) const;
    // The page ends before it is shown (also from its show callback).
    void DoNotShow() { FDoNotShow = true; }
    bool DoNotShowSet() const { return FDoNotShow; }
    INVContextRef Context() const { return FContext; }
    void SetContext(INVContextRef Value) { FContext = std::move(Value); }
    void *UserValue() const { return FUserValue; }
    void SetUserValue(void *Value) { FUserValue = Value; }
    int PageNumber() const { return FPageNumber; }
    int PageCount() const { return FPageCount; }
    void SetPageNumber(int Number, int Count);

    // Shows the page and runs it until a button or the close box ends it; the result.
    int ShowModal(QWidget *Parent = nullptr);
    // The same without waiting (for a caller with its own loop): false when the page ended
    // before it was shown. finished(result) tells the end.
    bool Open(QWidget *Parent = nullptr);
    bool Running() const { return FRunning; }

    // Continue is enabled only while every control is valid.
    void CheckValid();
    // Lays the page out again (after a picture changed size).
    void Relayout();
    const TNVPageLayout &Layout() const { return FLayout; }
    // Called by the items: an item event (action 3).
    void ItemEvent(TNVItem *Item);

protected:
    void paintEvent(QPaintEvent *Event) override;
    void keyPressEvent(QKeyEvent *Event) override;
    void closeEvent(QCloseEvent *Event) override;
    void reject() override;

private:
    void ReadResource(const std::string &Resource);
    void ReadPageProperty(const std::string &Name, const std::string &Text);
    TNVItem *MakeItem(const std::string &Class, const std::string &Name);
    void BindLabels();
    void UpdateTitle();
    void FocusFirst();
    bool Prepare(QWidget *Parent, bool Modal);
    void ButtonClicked(int Result);
    void Finish(int Result);
    void Fire(int Action, TNVItem *Item);
    void PaintHeader(QPainter &Painter);
    void PaintEditFrames(QPainter &Painter);
    template <typename T> T *FindKind(std::string_view Name) const;

    TNVAssistant *FOwner;
    std::string FName;
    std::string FCaption;
    std::string FMessage;
    std::vector<TNVItem *> FItems;  // widgets, children of the page
    TNVButton *FButtons[3];
    TNVAction FOnAction;
    TNVPageLayout FLayout;
    int FMinWidth = 0;
    std::string FActiveControl;
    int FTimerInterval = 0;
    QTimer FTimer;
    int FModalResult = nvrNone;
    INVContextRef FContext;
    void *FUserValue = nullptr;
    bool FDoNotShow = false;
    bool FRunning = false;
    int FPageNumber = 1;
    int FPageCount = 1;
    QWidget *FDisabledParent = nullptr;
};

class TNVAssistant
{
public:
    TNVAssistant(std::string Title, INVContextRef Context);
    ~TNVAssistant();
    const std::string &Title() const { return FTitle; }
    // Appends a page read from a form resource.
    TNVForm *AddPage(const std::string &Name, const std::string &Resource);
    int PageCount() const { return int(FPages.size()); }
    TNVForm *Page(int Index) const;
    // Case-insensitive; with several of the name the last one.
    TNVForm *PageByName(std::string_view Name) const;
    int ModalResult() const { return FModalResult; }
    // Called after a page's own callback, with the assistant's context.
    const TNVAction &OnAction() const { return FOnAction; }
    void SetOnAction(TNVAction Value) { FOnAction = std::move(Value); }
    // Shows the pages in order: a cancelled page ends the run with 3, Continue and Skip go on.
    int ShowModal(QWidget *Parent = nullptr);
    INVContextRef Context() const { return FContext; }
    void SetContext(INVContextRef Value) { FContext = std::move(Value); }
    void *UserValue() const { return FUserValue; }
    void SetUserValue(void *Value) { FUserValue = Value; }

private:
    std::string FTitle;
    INVContextRef FContext;
    std::vector<std::unique_ptr<TNVForm>> FPages;
    TNVAction FOnAction;
    int FModalResult = nvrNone;
    void *FUserValue = nullptr;
};

// An assistant of the form resources RCDATA "TME" + the upper-cased name of each form in
// the module; the assistant-created hook, when set, sees it first.
std::unique_ptr<TNVAssistant> NewAssistant(uintptr_t Module, const std::string &Title,
                                           const std::vector<std::string> &FormNames, INVContextRef Context);
using TNVAssistantCreated = std::function<void(TNVAssistant &Assistant, INVContext *Context)>;
void SetAssistantCreatedHook(TNVAssistantCreated Hook);

} // namespace vyx
