/*
 * Keeps the shared dialog hooks in one function-local static that SetCommonFormHooks swaps, and
 * builds the Options menu entries from the hooks that are set. Saving runs Save to SaveAs to
 * SaveMessageTo: Save keeps or forces the ".eml" name, SaveAs proposes a name from the file or the
 * subject and asks through the hook or a QFileDialog, and SaveMessageTo writes the panel's editor,
 * or else the current row's raw bytes or text. LoadItemToEditor and ChangeCharset fill or reload
 * that same panel.
 */
#include "browser/Common.h"

#include "applib/FileUtils.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "applib/Streams.h"
#include "browser/MEditors.h"
#include "store/MLists.h"
#include "store/MesgUtils.h"
#include "store/MimeMessage.h"

#include <QFileDialog>
#include <QMenu>

namespace {

TCommonFormHooks &Hooks()
{
    // Made on first use, so the hooks exist before any form reads them.
    static TCommonFormHooks hooks;
    return hooks;
}

QString DefaultChooseSaveFile(QWidget *Parent, const QString &Title, const QString &Proposed, const QString &Filter)
{
    QFileDialog dialog(Parent, Title, Proposed, Filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);  // asks before replacing a file
    dialog.setDefaultSuffix(QStringLiteral("eml"));
    // Fills the name field with the proposed name, which may carry a folder.
    dialog.selectFile(Proposed);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

// The characters a file name may not hold: below 32, and \ / : * ? " < > |.
bool IsNameChar(QChar C)
{
    return C.unicode() >= 32 && !QStringView(u"\\/:*?\"<>|").contains(C);
}

QString WithoutExt(const QString &Name)
{
    // Cuts the name by the length of the extension ExtractFileExt reports; a name without one
    // stays whole.
    return Name.left(Name.size() - ExtractFileExt(Name).size());
}

} // namespace

TCommonFormHooks SetCommonFormHooks(TCommonFormHooks NewHooks)
{
    // Copied before the move, so the caller gets the old hooks back.
    TCommonFormHooks old = Hooks();
    Hooks() = std::move(NewHooks);
    return old;
}

TCommonForm::TCommonForm(QWidget *Parent) : TTaskForm(Parent)
{
    // The text starts as the object name; TranslateMenus runs once all entries exist.
    auto entry = [this](const char *Name, std::function<void()> Run) {
        QAction *a = OptionsMenu()->addAction(QString::fromLatin1(Name));
        a->setObjectName(QString::fromLatin1(Name));
        connect(a, &QAction::triggered, this, [Run = std::move(Run)] {
            // Keeps the focus where it was across the dialog.
            TFocusKeeper keeper;
            Run();
        });
    };
    // Hooks are read when the entry runs, so a test may change them; an entry without its dialog
    // is not offered at all.
    if (Hooks().EditorOptions) {
        entry("mEditorOptions", [this] { Hooks().EditorOptions(this, 0); });
        entry("mFilter", [this] { Hooks().EditorOptions(this, 1); });
    }
    if (Hooks().AddFilterSample)
        entry("MAddFilter", [this] { Hooks().AddFilterSample(this); });
    TranslateMenus();
}

void TCommonForm::ApplyLanguage()
{
    TTaskForm::ApplyLanguage();
    UpdateStatusBar();
}

bool TCommonForm::event(QEvent *Event)
{
    if (Event->type() == WM_UPDATE_STATUSBAR) {
        UpdateStatusBar();
        return true;
    }
    if (Event->type() == WM_EDIT_SELCHANGE)
        return true;
    return TTaskForm::event(Event);
}

bool TCommonForm::AskSaveChanges()
{
    TFocusKeeper keeper;
    // Yes gives Save's result, so a cancelled SaveAs keeps the window open; No drops the panel's
    // edits, if there is a panel; Cancel or anything else gives false.
    switch (ConfirmYesNoCancel(LangText(QStringLiteral("MesgTrailmap"), QStringLiteral("Confirm")))) {
    case mrYes:
        return Save();
    case mrNo:
        if (FEditor)
            FEditor->DropChanges();
        return true;
    default:
        return false;
    }
}

bool TCommonForm::Save()
{
    // Example: "notes.txt" is saved as "notes.eml", so it is written as a message, not as text.
    if (FFileName.isEmpty())
        return SaveAs();
    const QString ext = QStringLiteral(".eml");
    return SaveMessageTo(HasFileExt(FFileName, ext) ? FFileName : WithoutExt(FFileName) + ext);
}

QString TCommonForm::ProposedFileName(const QString &Subject)
{
    QString name = Subject;
    // Case-sensitive and first match only: "re: plan" becomes "re  plan", with two spaces, while
    // "Re: plan" stays.
    const int re = name.indexOf(QStringLiteral("re:"));
    if (re >= 0)
        name.replace(re, 3, QStringLiteral("re "));
    QString kept;
    // Drops the characters a file name may not hold: "a/b?c" becomes "abc".
    for (QChar c : std::as_const(name))
        if (IsNameChar(c))
            kept += c;
    if (kept.isEmpty())
        return QString();
    // Only dots, or too long: the rules of every file name the program makes.
    return WithoutExt(MakeValidFileName(kept));
}

QString TCommonForm::SubjectForName() const
{
    // The panel's subject comes before the list row's.
    if (FEditor)
        return FEditor->Subject();
    if (TMesgItem *row = CurrentRow())
        return row->Subject;
    return QString();
}

bool TCommonForm::SaveAs()
{
    QString proposed = FFileName.isEmpty() ? ProposedFileName(SubjectForName()) : WithoutExt(FFileName);
    // A bare name goes into the personal folder; a name that already has a path keeps it.
    if (!proposed.contains(u'/'))
        proposed = IncludeTrailingDelimiter(GetPersonalFolder()) + proposed;
    QString chosen;
    {
        TFocusKeeper keeper;
        const auto choose = Hooks().ChooseSaveFile ? Hooks().ChooseSaveFile : DefaultChooseSaveFile;
        chosen = choose(this, LangText(QStringLiteral("Common"), QStringLiteral("SaveFile")), proposed,
                        BuildFileExtFilter({QStringLiteral("eml"), QStringLiteral("txt"), QStringLiteral("*.*")}));
    }
    if (chosen.isEmpty())
        return false;
    // A hook may give a name without an extension, so ".eml" is added here.
    if (ExtractFileExt(chosen).isEmpty())
        chosen += QStringLiteral(".eml");
    return SaveMessageTo(chosen);
}

bool TCommonForm::SaveMessageTo(const QString &FileName)
{
    const bool asText = HasFileExt(FileName, QStringLiteral(".txt"));
    TFocusKeeper keeper;  // an error box takes the focus
    if (FEditor) {
        // A plain pointer for the lambdas, which capture it by reference.
        TAbstractMesgEditor *editor = FEditor;
        return TryFileOperation(FileName, [&](const QString &Name) {
            SaveThroughTempFile(Name, [&](const QString &Temp) {
                if (asText)
                    editor->SaveAsText(Temp);
                else
                    editor->SaveAsMessage(Temp);
            });
        });
    }
    // Without a panel the current row is saved; the base class has none, so this gives false.
    TMesgItem *row = CurrentRow();
    if (!row)
        return false;
    const QByteArray raw = row->ReadRawMessage();
    return TryFileOperation(FileName, [&](const QString &Name) {
        if (asText) {
            const auto msg = TMimeMessage::Parse(raw);
            // Thrown inside the operation, so TryFileOperation handles it as it does a file error.
            if (!msg)
                throw EReadError(QStringLiteral("Cannot read the message for ") + Name);
            MessageToText(*msg, Name);
        }
        else
            SaveBytesToFile(Name, raw);  // the message as it came, byte for byte
    });
}

void TCommonForm::LoadItemToEditor(TMesgItem *Row, TAbstractMesgEditor *Editor)
{
    if (!Row || !Editor)
        return;
    const QByteArray raw = Row->ReadRawMessage();
    Editor->LoadMessageText(raw, IsDigestMessage(Row->Subject));
    // Only an unsent message can be edited.
    Editor->SetReadOnly(!(Row->Flags & mfUnsent));
}

void TCommonForm::ChangeCharset()
{
    // No panel or no charset dialog: nothing happens.
    if (!FEditor || !Hooks().ChooseCharset)
        return;
    TFocusKeeper keeper;
    // The dialog starts at the panel's charset, and the panel reloads only when one is chosen.
    TIdCharSet charset = FEditor->Charset();
    if (Hooks().ChooseCharset(this, charset))
        FEditor->ReloadWithCharset(charset);
}
