#pragma once
// The program's message boxes: every question and error is shown in a box built here, with its
// caption and button texts from the language file's "Common" section, so boxes follow the
// selected language. The box is a dialog that screen readers announce as an alert with its text.
//
// Every box runs through one runner (SetBoxRunner), so tests answer boxes without a modal loop.
//
// Boxes belong to the GUI thread. A worker (TExtThread) that asks for a box waits until the GUI
// thread has shown it and the user answered, and gets that answer. It never waits where no answer
// can come: when the worker is asked to stop, or the GUI thread waits for the worker's end
// (FreeThread, WaitFor), the question is withdrawn (a box on screen closes, one not shown yet
// never shows) and the call raises EBreakThread (stopping) or EBoxRefused. A thread that is not a
// worker cannot be told apart from one the GUI thread waits for: its call raises EBoxRefused at
// once.
#include "applib/WideFormat.h"
#include "platform/Exceptions.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <initializer_list>
#include <vector>

class QLabel;
class QPushButton;

// A box asked for on a thread where it cannot be answered; the message names the box's text.
class EBoxRefused : public EVoxtrailError
{
public:
    using EVoxtrailError::EVoxtrailError;
};

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// In the order the buttons stand in a box, left to right.
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp };

class TMsgDlgButtons
{
public:
    TMsgDlgButtons() = default;
    TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> Buttons)
    {
        for (TMsgDlgBtn B : Buttons)
            FBits |= 1u << B;
    }
    bool Has(TMsgDlgBtn B) const { return (FBits >> B) & 1u; }

private:
    unsigned FBits = 0;
};

// Modal results.
enum : int {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrAll = 8,
    mrNoToAll = 9,
    mrYesToAll = 10,
};

// The "Common" caption of a box type (the program's title for a custom box) and of a button.
QString BoxCaption(TMsgDlgType DlgType);
QString ButtonCaption(TMsgDlgBtn Button);
// The modal result of a button (mrNone for Help).
int ButtonResult(TMsgDlgBtn Button);

class TTntMessageForm : public QDialog
{
    Q_OBJECT
public:
    // Builds the box: icon, word-wrapped text, one button per requested button.
    TTntMessageForm(const QString &Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons, QWidget *Parent = nullptr);
    ~TTntMessageForm() override;

    QString Text() const { return FText; }
    TMsgDlgType DlgType() const { return FDlgType; }
    int HelpContext() const { return FHelpContext; }
    void SetHelpContext(int Context) { FHelpContext = Context; }

    // The buttons, left to right, and the one of a kind (nullptr when absent).
    const std::vector<QPushButton *> &Buttons() const { return FButtons; }
    QPushButton *Button(TMsgDlgBtn Kind) const;
    QPushButton *DefaultButton() const { return FDefault; }
    QPushButton *CancelButton() const { return FCancel; }
    QLabel *MessageLabel() const { return FMessage; }

    // What Ctrl+C puts on the clipboard: caption, text and button captions between lines of
    // dashes, with CR LF line ends.
    QString ClipboardText() const;

    // Escape and closing the window answer with the cancel button's result.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *Event) override;
    void showEvent(QShowEvent *Event) override;

private:
    void ButtonClicked(TMsgDlgBtn Kind);

    QString FText;
    TMsgDlgType FDlgType;
    int FHelpContext = 0;
    QLabel *FMessage = nullptr;
    QLabel *FIcon = nullptr;
    std::vector<QPushButton *> FButtons;
    std::vector<TMsgDlgBtn> FKinds;
    QPushButton *FDefault = nullptr;
    QPushButton *FCancel = nullptr;
};

// The runner every box goes through, on the GUI thread: shows the box and returns its modal
// result. The default runs it modally (exec). Tests put in a runner that inspects the box and
// answers it (by a key or a click) without a modal loop. An empty runner restores the default;
// the previous runner is returned.
using TBoxRunner = std::function<int(TTntMessageForm &Box)>;
TBoxRunner SetBoxRunner(TBoxRunner Runner);

// Called by a box's Help button with its help context (nothing happens without one).
using TBoxHelpHook = std::function<void(int HelpContext)>;
TBoxHelpHook SetBoxHelpHook(TBoxHelpHook Hook);

// Builds, places, runs and frees a box; returns its modal result. X, Y >= 0 place its left and
// top edge; both negative centre it on the screen.
int WideMessageDlg(const QString &Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx = 0);
int WideMessageDlgPos(const QString &Text, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx, int X, int Y);

// An error box with OK, after an error beep.
void ShowErrorBox(const QString &Text);
// Numbered key Id of section "Error", formatted with Args ("/n" is a line break).
void ShowErrorFmt(int Id, const TFormatArgs &Args);
// Key Id of the calling thread's current language section.
void ShowErrorById(int Id);
// Key Id of the language section with index Section.
void ShowSectionError(int Id, int Section);
void ShowErrorByName(const QString &Section, const QString &Key);
// Key Id of section "Error", then Text on the next line.
void ShowErrorWithText(int Id, const QString &Text);
// Key 25 of section "Error" with the name and the characters a file name may not hold.
void ShowBadFileNameError(const QString &Name);
// Yes, No and Cancel; the modal result.
int ConfirmYesNoCancel(const QString &Text);
int ShowInfoBox(const QString &Text);
void ShowSectionInfo(int Id, int Section);
// "Replace this file?" with Yes, Yes to all, Ignore and Cancel. Ignore answers mrNo (skip this
// file); Yes to all sets YesToAll and answers mrYesToAll.
int ConfirmOverwrite(const QString &FileName, bool &YesToAll);

// The program's proportions: X divided or multiplied by 1.62, to the nearest integer.
int GoldenMinor(int X);
int GoldenMajor(int X);
// X * Numerator / Denominator rounded to the nearest integer (halves away from zero).
int MulDiv(int X, int Numerator, int Denominator);
