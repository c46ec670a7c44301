#pragma once
// The spell check of a message's text: the process-wide checker with the program's word list,
// the user's own list ("custom.dic" in the options folder) and its options (settings section
// "SpellCheck"), the dialog for a word missing from the word lists, the notices for repeated
// words and doubled spaces, and the options page. Texts: language section "SpellCheck".
//
// The window's commands need only the two entry points:
//     RunSpellCheck(editor->BodyEdit(), this);     // the spelling command
//     ShowSpellCheckOptions(this);                 // the options entry
#include "applib/Dialogs.h"
#include "applib/SpellChecker.h"

#include <QPointer>
#include <QString>

class QLineEdit;
class QPushButton;
class TAutoFinishEdit;
class TRichSpellCheckerDlg;

// The dialog for a word the word lists lack: the word ("Wrong"), the replacement ("ChangeTo",
// completed from the suggestions as it is typed), the suggestions ("Suggest"; choosing one puts
// it into "ChangeTo") and the buttons Ignore, Ignore all, Change, Change all and Cancel.
class TSpellCheckDialog : public TDialog {
    Q_OBJECT
public:
    explicit TSpellCheckDialog(TSpellChecker *Checker, QWidget *Parent = nullptr);

    // Shows Word and waits for the user: scSkip, scIgnoreAll, scReplace or scReplaceAll with
    // Replacement, or scStop (Cancel, Escape). The dialog's description (what a screen reader
    // reads as it opens, before the focused "Change to" field) names Word and, when given, the
    // Context it was found in.
    int Ask(const QString &Word, QString &Replacement, const QString &Context = QString());

    QLineEdit *WrongEdit() const { return FWrong; }
    TAutoFinishEdit *ChangeToEdit() const { return FChangeTo; }
    TVarListBox *SuggestList() const { return FSuggest; }
    QPushButton *IgnoreButton() const { return FIgnore; }
    QPushButton *IgnoreAllButton() const { return FIgnoreAll; }
    QPushButton *ChangeButton() const { return FChange; }
    QPushButton *ChangeAllButton() const { return FChangeAll; }
    QPushButton *StopButton() const { return FCancel; }

private:
    void ShowSuggestions(const QString &Word);
    // Drops the accessible objects of the dialog and its controls; new ones are made as a
    // screen reader asks, so that it meets the dialog shown again as a window new to it.
    void RenewAccessibleObjects();
    void Answer(int Code);
    // Change and Change all: a replacement the word lists lack is asked about first ("ConfirmWord"):
    // No keeps the dialog open, Yes adds it to the user's list and closes.
    void AnswerChange(int Code);
    QPushButton *NewButton(const QString &Key);

    TSpellChecker *FChecker;
    QLineEdit *FWrong;
    TAutoFinishEdit *FChangeTo;
    TVarListBox *FSuggest;
    QPushButton *FIgnore, *FIgnoreAll, *FChange, *FChangeAll, *FCancel;
    int FAnswer = scStop;
    bool FAsked = false;  // shown before: the next word is shown in a dialog new to a screen reader
};

// The checker of the program's rich edits: the hooks ask the user. Its options are stored in
// the settings section "SpellCheck".
class TRichSpellCheckerDlg : public TRichSpellChecker {
    Q_OBJECT
public:
    using TRichSpellChecker::TRichSpellChecker;
    ~TRichSpellCheckerDlg() override;
    Q_INVOKABLE QString GetSectionName() const { return QStringLiteral("SpellCheck"); }

    // The replacement dialog, made when first needed and kept (over Parent's window while it
    // lives); made anew after a language switch, so its texts are those in force.
    TSpellCheckDialog *Dialog(QWidget *Parent = nullptr);
    // The window the dialogs and notices of the next check stand over.
    void SetOwnerWindow(QWidget *Parent) { FOwner = Parent; }

protected:
    int DoUnknownWord(const QString &Word, QString &Replacement) override;
    // Yes removes the repetition (scCorrect), No leaves it, Cancel stops (scStop).
    int DoDuplicateWord(const QString &Word) override;
    int DoDuplicateSpaces(const QString &Text) override;

private:
    QPointer<TSpellCheckDialog> FDialog;
    QString FDialogLanguage;  // the language file the dialog was made in
    QPointer<QWidget> FOwner;
};

// The process-wide checker: made on first use (owned by the options object) with the
// program's word list, "custom.dic" in the options folder (none without an options folder, or
// when the file cannot be read: a box says so; the added words are then known until the
// program ends) and the options of "SpellCheck".
TRichSpellCheckerDlg *SpellChecker();
// The checker if it was made; null otherwise.
TRichSpellCheckerDlg *ExistingSpellChecker();
// Frees the process-wide checker (the next use makes it anew).
void FreeSpellChecker();

// Checks Edit's text from the caret on. When the check reached the end, "SpellCheck"/
// "CheckFinished" is shown and true answered; false when the user stopped it, or when there is
// no word list to check with (a box says so).
bool RunSpellCheck(TWideRichEdit *Edit, QWidget *Parent);

// The options page (caption "OptionsTitle"): one check box per option of the process-wide
// checker (a temporary one while none exists). The options are written to "SpellCheck" however
// the page closes.
void ShowSpellCheckOptions(QWidget *Parent);
