#include "browser/SpellDlgs.h"

#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "browser/GOptions.h"
#include "platform/Exceptions.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

namespace {

const QString kSection = QStringLiteral("SpellCheck");

QString Text(const char *Key)
{
    return LangText(kSection, QString::fromLatin1(Key));
}

QPointer<TRichSpellCheckerDlg> &ProcessChecker()
{
    static QPointer<TRichSpellCheckerDlg> checker;
    return checker;
}

// A checker with the stored options and, unless it only serves the options page, the program's
// word list and the user's.
TRichSpellCheckerDlg *NewChecker(QObject *Owner, bool WithLists)
{
    auto checker = std::make_unique<TRichSpellCheckerDlg>(Owner);
    if (WithLists) {
        const QString main = DefaultDictionaryFile();
        try {
            if (!main.isEmpty())
                checker->SetDictionaryFile(main);
        } catch (...) {
            // RunSpellCheck says that there is no word list.
        }
        if (TOptions *options = ProgramOptions(); options && !options->OptionsPath().isEmpty()) {
            const QString user = options->OptionsPath() + QStringLiteral("custom.dic");
            try {
                checker->SetUserDictionaryFile(user);
            } catch (...) {
                // A list that cannot be read must not be written over with the words of this run.
                checker->SetUserDictionaryFile(QString());
                ShowErrorBox(LangFormat(kSection, QStringLiteral("UserListNotRead"),
                                        {user, ExceptionText(std::current_exception())}));
            }
        }
    }
    if (TBaseOptions *options = Options())
        options->LoadObject(checker.get());
    return checker.release();
}

// The words of Text that the lists lack (as the checker filters them).
QStringList UnknownWords(const TSpellChecker &Checker, const QString &Text)
{
    QStringList unknown;
    for (const QString &word : Text.split(u' ', Qt::SkipEmptyParts)) {
        QString filtered;
        if (!Checker.CheckWord(word, filtered) && !unknown.contains(filtered))
            unknown << filtered;
    }
    return unknown;
}

// The answer of a repeated-word or doubled-space notice: Yes corrects, No goes on, Cancel stops.
int AskNotice(const QString &Key, const QString &Found)
{
    switch (WideMessageDlg(LangFormat(kSection, Key, {Found}), mtConfirmation, {mbYes, mbNo, mbCancel})) {
    case mrYes:
        return scCorrect;
    case mrNo:
        return scSkip;
    default:
        return scStop;
    }
}

} // namespace

// ----- TSpellCheckDialog

TSpellCheckDialog::TSpellCheckDialog(TSpellChecker *Checker, QWidget *Parent)
    : TDialog(Text("DlgTitle"), Parent), FChecker(Checker)
{
    setObjectName(QStringLiteral("SpellCheckDialog"));
    FWrong = new TVarEdit(Container());
    FWrong->setObjectName(QStringLiteral("Wrong"));
    FWrong->setReadOnly(true);
    PlaceRow(FWrong, Text("Wrong"));
    FChangeTo = new TAutoFinishEdit(Container());
    FChangeTo->setObjectName(QStringLiteral("ChangeTo"));
    PlaceRow(FChangeTo, Text("ChangeTo"));
    FSuggest = new TVarListBox(Container());
    FSuggest->setObjectName(QStringLiteral("Suggest"));
    PlaceRow(FSuggest, Text("Suggest"));

    FIgnore = NewButton(QStringLiteral("Ignore"));
    FIgnoreAll = NewButton(QStringLiteral("IgnoreAll"));
    FChange = NewButton(QStringLiteral("Change"));
    FChangeAll = NewButton(QStringLiteral("ChangeAll"));
    FCancel = NewButton(QStringLiteral("Cancel"));
    ArrangeColumns({{FIgnore}, {FIgnoreAll}, {FChange}, {FChangeAll}, {FCancel}});
    FitClientHeight();

    connect(FIgnore, &QPushButton::clicked, this, [this] { Answer(scSkip); });
    connect(FIgnoreAll, &QPushButton::clicked, this, [this] { Answer(scIgnoreAll); });
    connect(FChange, &QPushButton::clicked, this, [this] { AnswerChange(scReplace); });
    connect(FChangeAll, &QPushButton::clicked, this, [this] { AnswerChange(scReplaceAll); });
    connect(FCancel, &QPushButton::clicked, this, &QDialog::reject);
    // A replacement typed or chosen is what Enter should apply.
    connect(FChangeTo, &QLineEdit::textEdited, this, [this] { FChange->setDefault(true); });
    connect(FSuggest, &QListWidget::currentRowChanged, this, [this](int Row) {
        if (Row < 0)
            return;
        FChangeTo->setText(FSuggest->item(Row)->text());
        FChange->setDefault(true);
    });
}

QPushButton *TSpellCheckDialog::NewButton(const QString &Key)
{
    QPushButton *button = AddButton(LangText(kSection, Key));
    button->setObjectName(Key);
    button->setAutoDefault(false);
    return button;
}

void TSpellCheckDialog::ShowSuggestions(const QString &Word)
{
    const QStringList suggestions = FChecker->AlwaysSuggest ? FChecker->GetSpellSuggestions(Word) : QStringList();
    // Filled without the signal: only the user's choice goes into "ChangeTo".
    const QSignalBlocker blocker(FSuggest);
    FSuggest->clear();
    FSuggest->addItems(suggestions);
    if (!suggestions.isEmpty())
        FSuggest->setCurrentRow(0);
    FChangeTo->Candidates = suggestions;
}

int TSpellCheckDialog::Ask(const QString &Word, QString &Replacement, const QString &Context)
{
    FAnswer = scStop;
    if (FAsked)
        RenewAccessibleObjects();
    FAsked = true;
    FWrong->setText(Word);
    // The dialog opens anew for every word found, so each word is heard as it opens.
    setAccessibleDescription(Context.isEmpty() ? LangFormat(kSection, QStringLiteral("NotFound"), {Word})
                                               : LangFormat(kSection, QStringLiteral("NotFoundIn"), {Word, Context}));
    ShowSuggestions(Word);
    FChangeTo->setText(FSuggest->count() > 0 ? FSuggest->item(0)->text() : Word);
    FIgnore->setDefault(true);
    FChange->setDefault(false);
    FChangeTo->selectAll();
    FChangeTo->setFocus(Qt::OtherFocusReason);
    if (!ShowModal())
        return scStop;
    Replacement = FChangeTo->text();
    return FAnswer;
}

void TSpellCheckDialog::RenewAccessibleObjects()
{
    // A screen reader may take no note of the dialog closing when that comes long after the key
    // (on a loaded machine): meeting the same window and the same focused "ChangeTo" again, it
    // would say only the new selection, not the new word. New accessible objects make the dialog
    // a window it has not met, read whole (with its description) as it opens.
    QList<QWidget *> widgets = findChildren<QWidget *>();
    widgets.prepend(this);
    for (QWidget *widget : widgets)
        if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
}

void TSpellCheckDialog::Answer(int Code)
{
    FAnswer = Code;
    accept();
}

void TSpellCheckDialog::AnswerChange(int Code)
{
    const QStringList unknown = UnknownWords(*FChecker, FChangeTo->text());
    if (!unknown.isEmpty()) {
        if (WideMessageDlg(LangFormat(kSection, QStringLiteral("ConfirmWord"), {unknown.join(u' ')}), mtConfirmation,
                           {mbYes, mbNo}) != mrYes) {
            FChangeTo->setFocus(Qt::OtherFocusReason);
            return;
        }
        for (const QString &word : unknown)
            FChecker->AddUserWord(word);
        ShowSuggestions(FWrong->text());
    }
    Answer(Code);
}

// ----- TRichSpellCheckerDlg

TRichSpellCheckerDlg::~TRichSpellCheckerDlg()
{
    delete FDialog.data();
}

TSpellCheckDialog *TRichSpellCheckerDlg::Dialog(QWidget *Parent)
{
    QWidget *window = Parent ? Parent->window() : nullptr;
    if (FDialog && FDialogLanguage != GlobStrings().FileName())
        delete FDialog.data();
    if (!FDialog) {
        FDialog = new TSpellCheckDialog(this, window);
        FDialogLanguage = GlobStrings().FileName();
    }
    else if (FDialog->parentWidget() != window)
        FDialog->setParent(window, FDialog->windowFlags());
    return FDialog;
}

int TRichSpellCheckerDlg::DoUnknownWord(const QString &Word, QString &Replacement)
{
    return Dialog(FOwner)->Ask(Word, Replacement, FoundContext());
}

int TRichSpellCheckerDlg::DoDuplicateWord(const QString &Word)
{
    return AskNotice(QStringLiteral("RepeativeFound"), Word);
}

int TRichSpellCheckerDlg::DoDuplicateSpaces(const QString &Text)
{
    return AskNotice(QStringLiteral("DuplFound"), Text);
}

// ----- the process-wide checker

TRichSpellCheckerDlg *SpellChecker()
{
    // It goes with the options object: its user list lives in the options folder, and its
    // dialog must go while the application still runs.
    if (!ProcessChecker())
        ProcessChecker() = NewChecker(Options() ? static_cast<QObject *>(Options()) : QCoreApplication::instance(), true);
    return ProcessChecker();
}

TRichSpellCheckerDlg *ExistingSpellChecker()
{
    return ProcessChecker();
}

void FreeSpellChecker()
{
    delete ProcessChecker().data();
}

bool RunSpellCheck(TWideRichEdit *Edit, QWidget *Parent)
{
    if (!Edit)
        return false;
    TRichSpellCheckerDlg *checker = SpellChecker();
    if (checker->Dictionary().Count() == 0) {
        // Without the word list every word would be asked about.
        ShowErrorBox(LangFormat(kSection, QStringLiteral("NoWordList"), {checker->DictionaryFile()}));
        return false;
    }
    checker->SetOwnerWindow(Parent);
    if (!checker->CheckRichEdit(Edit))
        return false;
    ShowInfoBox(Text("CheckFinished"));
    return true;
}

void ShowSpellCheckOptions(QWidget *Parent)
{
    std::unique_ptr<TRichSpellCheckerDlg> temporary;
    TRichSpellCheckerDlg *checker = ExistingSpellChecker();
    if (!checker) {
        temporary.reset(NewChecker(nullptr, false));
        checker = temporary.get();
    }
    {
        TDialog dialog(Text("OptionsTitle"), Parent);
        dialog.setObjectName(QStringLiteral("SpellCheckOptions"));
        // The check boxes take their captions from the current section.
        GlobStrings().PushSectionByName(kSection);
        try {
            for (const char *option : {"IgnoreAllUpperCase", "IgnoreNumbers", "IgnoreInternet", "IgnoreFiles",
                                       "IgnoreBrackets", "DuplicateSpaces", "DuplicateWords", "MainDicOnly", "AlwaysSuggest"})
                dialog.AddPropCheck(checker, option);
        } catch (...) {
            GlobStrings().PopSection();
            throw;
        }
        GlobStrings().PopSection();
        dialog.Execute();
    }
    // Written whatever the answer: what the checker holds is what the next start should find.
    if (TBaseOptions *options = Options())
        options->SaveObject(checker);
}
