/*
 * The message window: a TCommonForm that holds one TMesgEditor and builds its File, New, Edit and
 * View commands from a table. A message arrives either as the current row of a linked
 * TMesgListView (ShowRow, StepMessage) or as an ".eml" file (OpenFile), and both paths end in
 * MessageShown, which refreshes the captions, the status bar and the actions, and in FocusBody. A
 * single function-local hook set replaces the open dialog, and SetMEditFormHooks swaps it for all
 * windows. A registration at start-up lets a saved window set create the form again by its class
 * name.
 */
#include "store/MimeMessage.h"  // GMime before Qt

#include "browser/MEditForms.h"

#include "applib/ActsEdit.h"
#include "applib/Dialogs.h"
#include "applib/FileUtils.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/IniProps.h"
#include "applib/MyBoxes.h"
#include "applib/WRichEdit.h"
#include "browser/MEditors.h"
#include "mailviews/MesgListView.h"
#include "store/MLists.h"
#include "store/MesgUtils.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTextCursor>

namespace {

const QString kSection = QStringLiteral("MEditForm");
const QString kMenuSection = QStringLiteral("Menu");
const QString kEditorSection = QStringLiteral("Editor");
// An empty plain-text message: what a new window edits, so that a typed body is written back.
const QByteArray kEmptyMessage = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";

// Built on first use, so hooks set before any window exists are kept, and every window reads the
// same set.
TMEditFormHooks &Hooks()
{
    static TMEditFormHooks hooks;
    return hooks;
}

// Used when no ChooseOpenFile hook is set; QFileDialog returns an empty string on Cancel.
QString DefaultChooseOpenFile(QWidget *Parent, const QString &Title, const QString &Filter)
{
    return QFileDialog::getOpenFileName(Parent, Title, QString(), Filter);
}

// Turns an edit action class into the factory type that TCommand::Make expects.
template <class T>
TAction *MakeAction(QObject *Parent)
{
    return new T(Parent);
}

// Registered once, so that a saved window set can open message windows again.
const bool gRegistered = [] {
    // The form the factory returns has no linked list and no message loaded.
    RegisterRestorableForm(QStringLiteral("TMEditForm"), [] {
        auto *form = new TMEditForm;
        return form;
    });
    return true;
}();

} // namespace

// Returns the previous set so a caller, such as a test, can put it back later.
TMEditFormHooks SetMEditFormHooks(TMEditFormHooks NewHooks)
{
    TMEditFormHooks old = Hooks();
    Hooks() = std::move(NewHooks);
    return old;
}

// FEditor is created in the initializer, so SetEditor and the command table's lambdas, which read
// FEditor, see a live panel.
TMEditForm::TMEditForm(QWidget *Parent) : TCommonForm(Parent), FEditor(new TMesgEditor(this))
{
    (void)gRegistered;
    FEditor->setObjectName(QStringLiteral("MesgEditor"));
    setCentralWidget(FEditor);
    SetEditor(FEditor);
    BuildCommands();
}

TMEditForm::~TMEditForm()
{
    // The base destructors move the focus, which runs the actions' update pass: by then this is
    // no message window any more, so its commands must not be asked.
    for (TAction *Action : findChildren<TAction *>())
        Action->disconnect(this);
}

// ----- commands

std::vector<TMEditForm::TCommand> TMEditForm::CommandTable()
{
    // The Enabled predicates: linked turns New message and New browser off while no list is
    // linked.
    auto always = [] { return true; };
    auto linked = [this] { return HasList(); };
    QMenu *file = FileMenu();
    QMenu *edit = FEditMenu;
    QMenu *view = FViewMenu;
    // Rows that set Make leave Enabled and Run empty; AddCommand then leaves the state and the
    // triggering to the action class itself.
    return {
        {FNewMenu, "mFileNewMesg", "mFileNewMesg", QKeySequence(Qt::CTRL | Qt::Key_N), linked, [this] { CloneWindow(); }, {}},
        {FNewMenu, "mFileNewExpl", "mFileNewExpl", QKeySequence(Qt::ALT | Qt::Key_N), linked, [this] { NewBrowser(); }, {}},
        {file, "mOpenFile", "mOpenFile", QKeySequence(Qt::CTRL | Qt::Key_O), always, [this] { ChooseAndOpenFile(); }, {}},
        {file, "mSave", "mSave", QKeySequence(Qt::CTRL | Qt::Key_S), always, [this] { Save(); }, {}},
        {file, "mSaveAs", "mSaveAs", QKeySequence(), always, [this] { SaveAs(); }, {}},
        // The task window's own "close window" entry; here it is Exit, on Esc.
        {file, "mExit", "mExitMesg", QKeySequence(Qt::Key_Escape), always, [this] { close(); }, {}},
        {edit, "AEditUndo", "AEditUndo", QKeySequence(Qt::CTRL | Qt::Key_Z), {}, {}, MakeAction<TAEditUndo>},
        {edit, "AEditRedo", "AEditRedo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), {}, {}, MakeAction<TAEditRedo>},
        {edit, "AEditCut", "AEditCut", QKeySequence(Qt::CTRL | Qt::Key_X), {}, {}, MakeAction<TAEditCut>},
        {edit, "AEditCopy", "AEditCopy", QKeySequence(Qt::CTRL | Qt::Key_C), {}, {}, MakeAction<TAEditCopy>},
        {edit, "AEditPaste", "AEditPaste", QKeySequence(Qt::CTRL | Qt::Key_V), {}, {}, MakeAction<TAEditPaste>},
        {edit, "AEditDelete", "AEditDelete", QKeySequence(Qt::Key_Delete), {}, {}, MakeAction<TAEditDelete>},
        {edit, "AEditSelectAll", "AEditSelectAll", QKeySequence(Qt::CTRL | Qt::Key_A), {}, {}, MakeAction<TAEditSelectAll>},
        {edit, "AEditFind", "AEditFind", QKeySequence(Qt::CTRL | Qt::Key_F), {}, {}, MakeAction<TAEditFind>},
        {edit, "AEditSearchAgain", "AEditSearchAgain", QKeySequence(Qt::Key_F3), {}, {}, MakeAction<TAEditSearchAgain>},
        {view, "mViews", "mViews", QKeySequence(), always, [this] { ShowViewsDialog(); }, {}},
        {view, "APrevMesg", "APrevMesg", QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { return CanStep(-1); },
         [this] { StepMessage(-1); }, {}},
        {view, "aNextMesg", "aNextMesg", QKeySequence(Qt::CTRL | Qt::Key_Period), [this] { return CanStep(1); },
         [this] { StepMessage(1); }, {}},
        {view, "aChangeCharset", "aChangeCharset", QKeySequence(), [this] { return FEditor && FEditor->Message(); },
         [this] { ChangeCharset(); }, {}},
    };
}

void TMEditForm::BuildCommands()
{
    // File > New, Edit and View sit between File and Options.
    QAction *firstFile = FileMenu()->actions().value(0);
    // Until ApplyCaptions runs, the menu titles are the caption keys themselves.
    FNewMenu = new QMenu(QStringLiteral("mFileNew"), FileMenu());
    FNewMenu->setObjectName(QStringLiteral("mFileNew"));
    FileMenu()->insertMenu(firstFile, FNewMenu);
    FEditMenu = new QMenu(QStringLiteral("EditMenu"), this);
    FEditMenu->setObjectName(QStringLiteral("EditMenu"));
    FViewMenu = new QMenu(QStringLiteral("mView"), this);
    FViewMenu->setObjectName(QStringLiteral("mView"));
    menuBar()->insertMenu(OptionsMenu()->menuAction(), FEditMenu);
    menuBar()->insertMenu(OptionsMenu()->menuAction(), FViewMenu);
    // Restarts the caption list with the three menus; AddCommand then appends each command, so
    // ApplyCaptions covers both kinds.
    FCaptions = {{FNewMenu->menuAction(), QStringLiteral("mFileNew")},
                 {FEditMenu->menuAction(), QStringLiteral("EditMenu")},
                 {FViewMenu->menuAction(), QStringLiteral("mView")}};
    // File commands go in table order above the File menu's first original entry, below the New
    // submenu; commands for other menus are appended at the end.
    for (const TCommand &command : CommandTable())
        AddCommand(command, command.Menu == FileMenu() ? firstFile : nullptr);
    ApplyCaptions();
}

void TMEditForm::AddCommand(const TCommand &Command, QAction *Before)
{
    const QString name = QString::fromLatin1(Command.Name);
    QAction *action = nullptr;
    if (name == u"mExit") {
        // The task window made it already; it only gets this window's caption and key.
        action = findChild<QAction *>(name);
    } else {
        // A command without Make gets a plain TAction driven by its Enabled and Run.
        TAction *made = Command.Make ? Command.Make(this) : new TAction(this);
        made->setObjectName(name);
        if (!Command.Make) {
            connect(made, &TAction::Update, this, [Enabled = Command.Enabled](TAction *A) { A->setEnabled(Enabled()); });
            connect(made, &QAction::triggered, this, [made, Enabled = Command.Enabled, Run = Command.Run] {
                // The update pass runs first, so the shown state matches the check that follows.
                made->UpdateAction();
                if (Enabled())  // a key pressed on a stale state is checked again
                    Run();
            });
            made->setEnabled(Command.Enabled());
        }
        Command.Menu->insertAction(Before, made);
        action = made;
    }
    // When the task window has no "mExit" child, the row is dropped without a key or a caption.
    if (!action)
        return;
    if (!Command.Key.isEmpty())
        Shortcuts().Add(action, Command.Key);
    FCaptions.emplace_back(action, QString::fromLatin1(Command.CaptionKey));
}

void TMEditForm::ApplyCaptions()
{
    for (const auto &[action, key] : FCaptions) {
        // An empty language text leaves the action's current text, so a missing entry shows the
        // key or the previous caption.
        const QString text = LangText(kMenuSection, key);
        if (action && !text.isEmpty())
            action->setText(text);
    }
}

bool TMEditForm::CanStep(int Delta) const
{
    if (!FList)
        return false;
    // Example: with 5 rows and row 4 current, Delta 1 gives target 5, which is not below 5, so the
    // answer is false; with no current row (index -1), every Delta gives false.
    const int target = ListItemIndex(FList) + Delta;
    return ListItemIndex(FList) >= 0 && target >= 0 && target < FList->ItemCount();
}

bool TMEditForm::StepMessage(int Delta)
{
    if (!CanStep(Delta))
        return false;
    // A read-only message is never asked about; declining the question keeps the current row.
    if (!FEditor->ReadOnly() && FEditor->Modified() && !AskSaveChanges())
        return false;
    TMesgListView *list = FList;
    // The list's current row moves first and is then read back, so the window always shows the
    // list's selection.
    SetListItemIndex(list, ListItemIndex(list) + Delta);
    auto *row = dynamic_cast<TMesgItem *>(list->CurrentItem());
    if (!row)
        return false;
    ShowRow(row);
    list->viewport()->update();
    return true;
}

// ----- the message

void TMEditForm::ShowRow(TMesgItem *Row)
{
    if (!Row)
        return;
    LoadItemToEditor(Row, FEditor);
    // A list row has no file, so any name left from an earlier OpenFile is cleared.
    SetFileName(QString());
    MessageShown();
    FocusBody();
}

void TMEditForm::MessageShown()
{
    // Without a manager form, only this window's own title is set.
    if (TManagerForm *manager = ManagerForm())
        manager->UpdateForms();  // every caption and Window menu names this window's title
    else
        setWindowTitle(GetDocumentTitle());
    UpdateStatusBar();
    UpdateActions();
}

void TMEditForm::FocusBody()
{
    QWidget *page = FEditor->Tabs()->currentWidget();
    // When another tab is current, the body page is chosen unless the message shows HTML and no
    // plain text.
    if (page != FEditor->BodyPage() && page != FEditor->HtmlPage())
        page = FEditor->PlainShown() || !FEditor->HtmlShown() ? FEditor->BodyPage() : FEditor->HtmlPage();
    FEditor->Tabs()->setCurrentWidget(page);
    if (auto *text = qobject_cast<QTextEdit *>(page))
        text->moveCursor(QTextCursor::Start);
    page->setFocus(Qt::OtherFocusReason);
    // Focus set while the window is hidden does not stay, so showEvent repeats it once; the flag
    // starts true for that reason.
    FBodyFocusPending = !isVisible();
}

void TMEditForm::showEvent(QShowEvent *Event)
{
    TCommonForm::showEvent(Event);
    if (FBodyFocusPending)
        FocusBody();
}

bool TMEditForm::OpenFile(const QString &Name)
{
    QString problem;
    QByteArray raw;
    // Checked in this order: extension, existence, then reading. Example: "a.txt" gets
    // NotMessageFile without the disk being touched.
    if (!HasFileExt(Name, QStringLiteral(".eml")))
        problem = LangFormat(kSection, QStringLiteral("NotMessageFile"), {Name});
    else if (!QFileInfo(Name).isFile())
        problem = LangFormat(kSection, QStringLiteral("NotFound"), {Name});
    else {
        QFile file(Name);
        if (!file.open(QIODevice::ReadOnly))
            problem = LangFormat(kSection, QStringLiteral("CannotRead"), {Name, file.errorString()});
        else
            raw = file.readAll();
    }
    std::unique_ptr<TMimeMessage> msg;
    // A file holding only whitespace is never parsed and gets NoMessage, like bytes that Parse
    // rejects.
    if (problem.isEmpty() && !raw.trimmed().isEmpty())
        msg = TMimeMessage::Parse(raw);
    if (problem.isEmpty() && !msg)
        problem = LangFormat(kSection, QStringLiteral("NoMessage"), {Name});
    if (!problem.isEmpty()) {
        TFocusKeeper keeper;
        ShowErrorBox(problem);
        return false;
    }
    // Read before msg is moved into the panel. The panel loads while read-only and only afterwards
    // becomes editable for an unsent message.
    const bool unsent = IsUnsentMessage(msg.get());
    FEditor->SetReadOnly(true);
    FEditor->LoadParsedMessage(std::move(msg), false);
    FEditor->SetReadOnly(!unsent);  // as a list row: only a draft is edited
    SetFileName(Name);
    MessageShown();
    FocusBody();
    return true;
}

void TMEditForm::SetFileNameProp(const QString &Name)
{
    // An empty name leaves the window as it is.
    if (!Name.isEmpty())
        OpenFile(Name);
}

void TMEditForm::ChooseAndOpenFile()
{
    QString chosen;
    {
        TFocusKeeper keeper;
        // The hook wins when set; otherwise the Qt open dialog is used.
        const auto choose = Hooks().ChooseOpenFile ? Hooks().ChooseOpenFile : DefaultChooseOpenFile;
        chosen = choose(this, LangText(QStringLiteral("Common"), QStringLiteral("OpenFile")),
                        BuildFileExtFilter({QStringLiteral("eml"), QStringLiteral("*.*")}));
    }
    if (!chosen.isEmpty())
        OpenFile(chosen);
}

QString TMEditForm::GetDocumentTitle() const
{
    return FEditor->Subject();
}

TTaskForm *TMEditForm::CloneWindow()
{
    // The clone is linked to the same list and edits an empty, editable message; MessageShown runs
    // after show so the captions name it.
    auto *form = new TMEditForm;
    form->LinkList(FList);
    form->FEditor->LoadMessageText(kEmptyMessage, false);
    form->FEditor->SetReadOnly(false);
    form->show();
    form->MessageShown();
    return form;
}

void TMEditForm::NewBrowser()
{
    if (!FList)
        return;
    // Only a list whose top window is a TTaskForm gets a clone; otherwise nothing happens.
    if (auto *browser = qobject_cast<TTaskForm *>(FList->window()))
        browser->CloneWindow();
}

bool TMEditForm::CloseQuery()
{
    // The base form can refuse first; the save question comes only after it agrees.
    if (!TCommonForm::CloseQuery())
        return false;
    if (FEditor->ReadOnly() || !FEditor->Modified())
        return true;
    return AskSaveChanges();
}

void TMEditForm::DefineIniProperties(TIniFiler &Filer)
{
    TCommonForm::DefineIniProperties(Filer);
    const QString section = Filer.CurrentSection();
    const bool reading = Filer.Reading();
    // A section S becomes "S\Editor" for the panel's properties; the section and the reading flag
    // are put back afterwards, so the filer goes on in S with the same direction.
    Filer.SetCurrentSection(section + u'\\' + kEditorSection);
    Filer.ProcessProperties(FEditor, reading);
    Filer.SetCurrentSection(section);
    Filer.SetReading(reading);
}

void TMEditForm::LinkList(TMesgListView *List)
{
    FList = List;
    // Re-evaluates the predicates that depend on the list, such as linked and CanStep.
    UpdateActions();
}

void TMEditForm::ShowViewsDialog()
{
    std::unique_ptr<TDialog> dialog;
    {
        // The scope only covers building, where the texts are looked up; it ends before the dialog
        // runs.
        TLangSectionScope scope(QStringLiteral("MDialogs"));
        dialog = TDialog::CreateByName(QStringLiteral("ViewsTitle"));
        dialog->AddPropCheck(this, "ShowStatusbar");
    }
    TFocusKeeper keeper;
    dialog->Execute();
}

TMEditForm *OpenMessageWindow(TMesgListView *List, TMesgItem *Row)
{
    // Shown before ShowRow, so FocusBody finds the window visible and clears the pending focus at
    // once.
    auto *form = new TMEditForm;
    form->LinkList(List);
    form->show();
    form->ShowRow(Row);
    form->activateWindow();
    return form;
}
