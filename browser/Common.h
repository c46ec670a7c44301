#pragma once
// What the browser window and the message window share: the message panel, the window's file
// name, the save-changes question, saving a message as ".eml" or as text, showing a list row in
// the panel, the charset and options dialogs.
#include "browser/MEditors.h"
#include "browser/TaskForms.h"
#include "store/Utf16Funcs.h"

#include <QPointer>

#include <functional>

class TMesgItem;

// The dialogs the shared window commands open; tests put in their own. A menu entry whose dialog
// is not set is left out of the menus.
struct TCommonFormHooks {
    // The save dialog (overwrite prompt, default extension "eml"): the chosen file, empty when
    // the user cancelled.
    std::function<QString(QWidget *Parent, const QString &Title, const QString &Proposed, const QString &Filter)> ChooseSaveFile;
    // The charset dialog, starting with Charset; true when the user chose one.
    std::function<bool(QWidget *Parent, TIdCharSet &Charset)> ChooseCharset;
    // The editor options dialog on its first page (0) or its filter page (1).
    std::function<void(QWidget *Parent, int Page)> EditorOptions;
    // The advertisement-sample dialog.
    std::function<void(QWidget *Parent)> AddFilterSample;
};
TCommonFormHooks SetCommonFormHooks(TCommonFormHooks Hooks);

class TCommonForm : public TTaskForm {
    Q_OBJECT
public:
    explicit TCommonForm(QWidget *Parent = nullptr);

    const QString &FileName() const { return FFileName; }
    void SetFileName(const QString &Name) { FFileName = Name; }
    TAbstractMesgEditor *Editor() const { return FEditor; }
    void SetEditor(TAbstractMesgEditor *Editor) { FEditor = Editor; }
    // The row a window without a shown panel saves (the browser's current row); none here.
    virtual TMesgItem *CurrentRow() const { return nullptr; }

    // Yes saves (the result of Save), No drops the panel's edits (true), Cancel stays (false).
    bool AskSaveChanges();
    // To FileName, kept when it ends in ".eml" (any case), else with ".eml" in place of its
    // extension; without a file name SaveAs.
    bool Save();
    // Asks for a file, proposing FileName or a name made of the subject, without extension.
    bool SaveAs();
    // ".txt" (any case) as text, anything else as the message itself; a file error is shown
    // and gives false, the old file staying as it was.
    bool SaveMessageTo(const QString &FileName);
    // Shows Row in Editor: read-only unless the row is an unsent message; a digest without the
    // advertisement cut.
    virtual void LoadItemToEditor(TMesgItem *Row, TAbstractMesgEditor *Editor);
    // The charset dialog for the panel; the panel shows its message again in the chosen one.
    void ChangeCharset();

    // The name SaveAs proposes for Subject: "re:" (lower case, first only) becomes "re ", the
    // characters a file name may not hold are removed, the extension goes.
    static QString ProposedFileName(const QString &Subject);

    // The menus, then the status bar.
    void ApplyLanguage() override;

protected:
    bool event(QEvent *Event) override;
    // The status bar text; nothing here.
    virtual void UpdateStatusBar() {}

private:
    QString SubjectForName() const;

    QPointer<TAbstractMesgEditor> FEditor;
    QString FFileName;
};
