// The message window over a real Maildir: opening ".eml" files (and refusing anything else),
// closing without needless questions, stepping through a browser's list that may go away, the
// keys and menus, and what a screen reader and the Tab key find.
#include "store/MimeMessage.h"  // GMime before Qt

#include "browser/MEditForms.h"

#include "applib/Dialogs.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "applib/WRichEdit.h"
#include "browser/MEditors.h"
#include "mailviews/MesgListView.h"
#include "platform/Registry.h"
#include "store/MaildirFixture.h"
#include "support/ShortcutCheck.h"
#include "support/StoreNotices.h"
#include "support/TestEnv.h"
#include "support/BoxAnswers.h"
#include "support/EventWaits.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextCursor>

#include <gtest/gtest.h>

using testenv::TBoxAnswers;

namespace {

QByteArray Message(const QString &Subject, const QString &Body, bool Unsent = false)
{
    return (QStringLiteral("From: Anna Berg <anna@example.org>\r\nTo: Boris <boris@example.org>\r\nSubject: ") + Subject +
            QStringLiteral("\r\nDate: Wed, 02 Mar 2022 09:15:00 +0100\r\n") + (Unsent ? QStringLiteral("Unsent: 1\r\n") : QString()) +
            QStringLiteral("Content-Type: text/plain; charset=utf-8\r\n\r\n") + Body + QStringLiteral("\r\n"))
        .toUtf8();
}

// ASSERT_TRUE in a void helper only returns from the helper, so a failed open leaves the calling
// test running with no file written.
void WriteFile(const QString &Path, const QByteArray &Bytes)
{
    QFile file(Path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Bytes);
}

// The browser window as far as the message window sees it: a task window holding the list.
class TTestBrowser : public TTaskForm {
public:
    // Counts each clone request and returns no window, so the Alt+N command can be checked through
    // Clones alone.
    TTaskForm *CloneWindow() override
    {
        ++Clones;
        return nullptr;
    }
    int Clones = 0;
};

// Each test gets the temporary Maildir from the base fixture, plus Dir for loose message files, a
// registry file inside Dir, and a TMainForm that uses it to track and save windows.
class MEditFormTest : public TTempMaildirTest {
protected:
    void SetUp() override
    {
        TTempMaildirTest::SetUp();
        ASSERT_TRUE(Dir.isValid());
        // The registry file sits in the temporary directory, so the window set saved by SaveForms
        // is written there and not to a lasting location.
        Registry = std::make_unique<TRegistryFile>(Dir.filePath(QStringLiteral("registry.reg")));
        Manager = std::make_unique<TMainForm>();
        Manager->SetRegistry(Registry.get());
    }
    // Forms other than Browser are deleted first and Browser on its own. Browser is a QPointer, so
    // deleting it after a test already removed it deletes null and does nothing.
    void TearDown() override
    {
        for (TTaskForm *form : Manager->Forms())
            if (form != Browser)
                delete form;
        delete Browser;
        // Windows closed with deleteLater are destroyed here, before List is released, because the
        // view was given List.get() and must not outlive it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        List.reset();
        Manager.reset();
        TTempMaildirTest::TearDown();
    }

    QString File(const QString &Name) const { return Dir.filePath(Name); }

    // A browser window whose list shows a store folder of three messages, the first current.
    void OpenBrowser()
    {
        // Creates the "Letters" folder under the root, saves three messages into it, and points a
        // list view in a test browser at that folder.
        TOEFolders folders;
        const TFolderId folder = folders.CreateFolder(FOLDERID_ROOT, QStringLiteral("Letters"));
        ASSERT_GT(folder, 0);
        folders.OEOpenFolder(folder);
        for (int i = 1; i <= 3; ++i) {
            TFastMemoryStream stream;
            const QByteArray raw = Message(QStringLiteral("Letter %1").arg(i), QStringLiteral("Line %1 of the letter.").arg(i));
            stream.WriteBuffer(raw.constData(), raw.size());
            // WriteBuffer leaves the position at the end, so the stream is rewound before
            // SaveStream reads it.
            stream.SetPosition(0);
            folders.SaveStream(stream);
        }
        List = std::make_unique<TOeMesgItems>();
        Browser = new TTestBrowser;
        View = new TMesgListView(Browser);
        // Sorting by subject puts the rows in the order Letter 1, Letter 2, Letter 3. The step
        // tests rely on row 0 being "Letter 1" and row 1 being "Letter 2".
        View->SetMessageSort(msSubject);
        View->SetMesgItems(List.get());
        Browser->setCentralWidget(View);
        Browser->show();
        List->SetFolderId(folder);
        // The list fills in while the test waits, so the wait lasts until loading has stopped and
        // all three rows are in the view.
        ASSERT_TRUE(testenv::waitUntil([&] { return !List->Loading() && View->ItemCount() == 3; }));
        View->SetItemIndex(0);
        ASSERT_TRUE(View->CurrentItem());
    }
    // Yields nullptr when the current item is not a TMesgItem.
    TMesgItem *CurrentRow() const { return dynamic_cast<TMesgItem *>(View->CurrentItem()); }

    // Finds an action by its object name. EXPECT_TRUE is used because ASSERT cannot appear in a
    // function that returns a value; a missing name is reported with that name.
    static QAction *Command(QWidget *Form, const char *Name)
    {
        auto *action = Form->findChild<QAction *>(QString::fromLatin1(Name));
        EXPECT_TRUE(action) << Name;
        return action;
    }
    // UpdateActions runs before the enabled state is read, so the answer reflects the form as it
    // is now.
    static bool Enabled(QWidget *Form, const char *Name)
    {
        UpdateActions();
        return Command(Form, Name)->isEnabled();
    }
    static void Run(QWidget *Form, const char *Name)
    {
        UpdateActions();
        Command(Form, Name)->trigger();
    }
    // The window is activated and the wait is bounded by testenv::kWaitMs. A false result lets
    // callers stop before sending keys to an inactive window.
    static bool WaitActive(QWidget *Window)
    {
        Window->activateWindow();
        return QTest::qWaitForWindowActive(Window, testenv::kWaitMs);
    }

    QTemporaryDir Dir;
    std::unique_ptr<TRegistryFile> Registry;
    std::unique_ptr<TMainForm> Manager;
    std::unique_ptr<TOeMesgItems> List;
    // Browser and View are QPointers, so they turn null when deleted. The step test relies on this
    // to see that deleting Browser also took its child View.
    QPointer<TTestBrowser> Browser;
    QPointer<TMesgListView> View;
};

TEST_F(MEditFormTest, AnEmlFileOfAnyCaseLoadsAndTheCaptionsFollow)
{
    // The upper-case ".EML" checks that the extension test ignores case.
    WriteFile(File(QStringLiteral("x.EML")), Message(QStringLiteral("Quarterly figures"), QStringLiteral("The figures.")));
    auto *other = new TMEditForm;
    auto *form = new TMEditForm;
    Manager->UpdateForms();
    ASSERT_TRUE(form->OpenFile(File(QStringLiteral("x.EML"))));
    EXPECT_EQ(form->FileName(), File(QStringLiteral("x.EML")));
    EXPECT_EQ(form->GetDocumentTitle(), QStringLiteral("Quarterly figures"));
    // form was created second, after other, so its caption starts with "2: " followed by the
    // subject that OpenFile loaded.
    EXPECT_TRUE(form->windowTitle().startsWith(QStringLiteral("2: Quarterly figures - "))) << form->windowTitle().toStdString();
    EXPECT_TRUE(form->WindowMenu()->actions().value(1)->text().contains(QStringLiteral("Quarterly figures")));
    // The entry at index 1 of the Window menu names form. It must match in both windows, so
    // loading a file in one window also renews the other window's menu.
    EXPECT_TRUE(other->WindowMenu()->actions().value(1)->text().contains(QStringLiteral("Quarterly figures")));
    EXPECT_EQ(form->MesgEditor()->BodyEdit()->toPlainText(), QStringLiteral("The figures."));
    // A received message without the Unsent header opens read-only.
    EXPECT_TRUE(form->MesgEditor()->ReadOnly());
}

// Each failing path must show exactly one box containing the full path and must leave the file
// name, title and body of shown.eml in place.
TEST_F(MEditFormTest, WhatCannotLoadChangesNothingAndNamesTheFile)
{
    WriteFile(File(QStringLiteral("shown.eml")), Message(QStringLiteral("Shown"), QStringLiteral("Kept body.")));
    WriteFile(File(QStringLiteral("letter.msg")), Message(QStringLiteral("Other"), QStringLiteral("Other body.")));
    WriteFile(File(QStringLiteral("empty.eml")), QByteArray());
    // A directory named like a message file checks that the ".eml" ending alone does not let a
    // load through.
    QDir().mkpath(File(QStringLiteral("folder.eml")));
    auto *form = new TMEditForm;
    ASSERT_TRUE(form->OpenFile(File(QStringLiteral("shown.eml"))));
    for (const QString &name : {QStringLiteral("letter.msg"), QStringLiteral("missing.eml"), QStringLiteral("empty.eml"),
                               QStringLiteral("folder.eml")}) {
        SCOPED_TRACE(name.toStdString());
        // The box helper answers every message box with OK and records its text. Making it inside
        // the loop gives each path its own count.
        TBoxAnswers boxes(mrOk);
        EXPECT_FALSE(form->OpenFile(File(name)));
        ASSERT_EQ(boxes.Texts.size(), 1);
        EXPECT_TRUE(boxes.Texts[0].contains(File(name)));
        EXPECT_EQ(form->FileName(), File(QStringLiteral("shown.eml")));
        EXPECT_EQ(form->GetDocumentTitle(), QStringLiteral("Shown"));
        EXPECT_EQ(form->MesgEditor()->BodyEdit()->toPlainText(), QStringLiteral("Kept body."));
    }
    // The open dialog offers message files and all files, not ".msg"; a ".msg" chosen among all
    // files gets the same error.
    QString filter;
    // The hook stands in for the open dialog: it records the filter it is given and returns
    // letter.msg, so a ".msg" picked under "all files" goes through the same load and error as
    // above. SetMEditFormHooks returns the hooks it replaced.
    const TMEditFormHooks old = SetMEditFormHooks({[&](QWidget *, const QString &, const QString &Filter) {
        filter = Filter;
        return File(QStringLiteral("letter.msg"));
    }});
    {
        TBoxAnswers boxes(mrOk);
        Run(form, "mOpenFile");
        EXPECT_EQ(boxes.Texts.size(), 1);
    }
    // The previous hooks are put back so later code gets the real open dialog.
    SetMEditFormHooks(old);
    EXPECT_TRUE(filter.contains(QStringLiteral("*.eml")));
    EXPECT_FALSE(filter.contains(QStringLiteral("msg")));
    // "(*)" is the all-files entry of the filter.
    EXPECT_TRUE(filter.contains(QStringLiteral("(*)")));
    EXPECT_EQ(form->GetDocumentTitle(), QStringLiteral("Shown"));
}

TEST_F(MEditFormTest, OnlyAChangedDraftAsksBeforeClosingAndEscRunsTheQuestion)
{
    WriteFile(File(QStringLiteral("read.eml")), Message(QStringLiteral("Received"), QStringLiteral("Hello.")));
    WriteFile(File(QStringLiteral("draft.eml")), Message(QStringLiteral("Draft"), QStringLiteral("Dear Boris,"), true));
    // Read-only, and an unchanged draft: closed without a question (any box fails the test).
    for (const QString &name : {QStringLiteral("read.eml"), QStringLiteral("draft.eml")}) {
        QPointer<TMEditForm> form = new TMEditForm;
        ASSERT_TRUE(form->OpenFile(File(name)));
        form->show();
        ASSERT_TRUE(WaitActive(form));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        // Closing deletes the window later, so deferred deletes are flushed before the QPointer is
        // checked for null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(form) << name.toStdString();
    }
    // A changed draft: Esc asks; Cancel stays, No closes.
    QPointer<TMEditForm> form = new TMEditForm;
    ASSERT_TRUE(form->OpenFile(File(QStringLiteral("draft.eml"))));
    // The "Unsent: 1" header makes this draft open editable, which is what allows it to become
    // modified.
    ASSERT_FALSE(form->MesgEditor()->ReadOnly());
    form->show();
    ASSERT_TRUE(WaitActive(form));
    // Focus must start in the body, or the typed text would go to another control.
    ASSERT_EQ(QApplication::focusWidget(), form->MesgEditor()->BodyEdit());
    QTest::keyClicks(form->MesgEditor()->BodyEdit(), QStringLiteral("More."));
    ASSERT_TRUE(form->MesgEditor()->Modified());
    {
        // Cancel answers the close question, so the window must survive the flush below.
        TBoxAnswers boxes(mrCancel);
        QTest::keyClick(form->MesgEditor()->BodyEdit(), Qt::Key_Escape);
        EXPECT_EQ(boxes.Texts.size(), 1);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(form);
    {
        // No answers the same question, and the window is then closed and deleted.
        TBoxAnswers boxes(mrNo);
        QTest::keyClick(form->MesgEditor()->BodyEdit(), Qt::Key_Escape);
        EXPECT_EQ(boxes.Texts.size(), 1);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(form);
}

TEST_F(MEditFormTest, NextFocusesTheBodyAtItsStartAndAGoneListMakesStepsInert)
{
    OpenBrowser();
    // OpenMessageWindow shows the current row (Letter 1) and links the window to View for
    // stepping. Previous is disabled because row 0 is the first row.
    QPointer<TMEditForm> form = OpenMessageWindow(View, CurrentRow());
    ASSERT_TRUE(WaitActive(form));
    EXPECT_EQ(form->GetDocumentTitle(), QStringLiteral("Letter 1"));
    EXPECT_EQ(QApplication::focusWidget(), form->MesgEditor()->BodyEdit());
    EXPECT_FALSE(Enabled(form, "APrevMesg"));
    ASSERT_TRUE(Enabled(form, "aNextMesg"));
    // The caret is moved away, then Next (Ctrl+period) shows the next row.
    form->MesgEditor()->BodyEdit()->moveCursor(QTextCursor::End);
    QTest::keyClick(form->MesgEditor()->BodyEdit(), Qt::Key_Period, Qt::ControlModifier);
    EXPECT_EQ(form->GetDocumentTitle(), QStringLiteral("Letter 2"));
    EXPECT_EQ(View->GetItemIndex(), 1);
    EXPECT_EQ(QApplication::focusWidget(), form->MesgEditor()->BodyEdit());
    EXPECT_EQ(form->MesgEditor()->BodyEdit()->textCursor().position(), 0);
    EXPECT_TRUE(form->windowTitle().contains(QStringLiteral("Letter 2")));
    Run(form, "APrevMesg");
    EXPECT_EQ(form->GetDocumentTitle(), QStringLiteral("Letter 1"));
    EXPECT_TRUE(Enabled(form, "mFileNewExpl"));
    // Alt+N asks the linked browser for a clone, which TTestBrowser only counts.
    Run(form, "mFileNewExpl");  // Alt+N: the browser window is cloned
    EXPECT_EQ(Browser->Clones, 1);

    // The browser goes: the window stays, its steps and list entries are disabled and inert.
    delete Browser;
    ASSERT_FALSE(View);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->LinkedList(), nullptr);
    for (const char *name : {"APrevMesg", "aNextMesg", "mFileNewMesg", "mFileNewExpl"})
        EXPECT_FALSE(Enabled(form, name)) << name;
    // With no list, stepping returns false and the shown message stays the same.
    EXPECT_FALSE(form->StepMessage(1));
    // NewBrowser has no browser to clone here. The window is left showing Letter 1 and stays
    // visible.
    form->NewBrowser();
    EXPECT_EQ(form->GetDocumentTitle(), QStringLiteral("Letter 1"));
    EXPECT_TRUE(form->isVisible());
}

TEST_F(MEditFormTest, StepsAskFirstWhenTheDraftChanged)
{
    OpenBrowser();
    QPointer<TMEditForm> form = OpenMessageWindow(View, CurrentRow());
    // The letter is made editable and changed, so stepping away has an unsaved change to ask
    // about.
    form->MesgEditor()->SetReadOnly(false);
    form->MesgEditor()->BodyEdit()->insertPlainText(QStringLiteral("edit "));
    {
        TBoxAnswers boxes(mrCancel);
        // Cancel stops the step. Both the window and the list stay on row 0.
        EXPECT_FALSE(form->StepMessage(1));
        EXPECT_EQ(boxes.Texts.size(), 1);
    }
    EXPECT_EQ(form->GetDocumentTitle(), QStringLiteral("Letter 1"));
    EXPECT_EQ(View->GetItemIndex(), 0);
    // This box helper lives until the end of the test and answers No, so the step goes ahead
    // without saving.
    TBoxAnswers boxes(mrNo);
    EXPECT_TRUE(form->StepMessage(1));
    EXPECT_EQ(form->GetDocumentTitle(), QStringLiteral("Letter 2"));
}

TEST_F(MEditFormTest, KeysMenusAndWhatAScreenReaderFinds)
{
    OpenBrowser();
    QPointer<TMEditForm> form = OpenMessageWindow(View, CurrentRow());
    ASSERT_TRUE(WaitActive(form));
    // Checks that no two of the form's actions share a key.
    EXPECT_NO_SHORTCUT_CLASHES(form);
    const QList<std::pair<const char *, QKeySequence>> keys = {
        {"mFileNewMesg", QKeySequence(Qt::CTRL | Qt::Key_N)},   {"mFileNewExpl", QKeySequence(Qt::ALT | Qt::Key_N)},
        {"mOpenFile", QKeySequence(Qt::CTRL | Qt::Key_O)},      {"mSave", QKeySequence(Qt::CTRL | Qt::Key_S)},
        {"mExit", QKeySequence(Qt::Key_Escape)},                {"APrevMesg", QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {"aNextMesg", QKeySequence(Qt::CTRL | Qt::Key_Period)}, {"AEditCopy", QKeySequence(Qt::CTRL | Qt::Key_C)}};
    for (const auto &[name, key] : keys) {
        // Each command must carry its key and also be registered in the form's shortcut table.
        EXPECT_EQ(Command(form, name)->shortcut(), key) << name;
        const auto &entries = form->Shortcuts().Entries();
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto &E) { return E.Action == Command(form, name); }))
            << name;
    }
    QStringList titles;
    for (QAction *menu : form->menuBar()->actions())
        titles << menu->text();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("&File"), QStringLiteral("&Edit"), QStringLiteral("&View"), QStringLiteral("&Options"),
                                   QStringLiteral("&Window"), QStringLiteral("&Help")}));
    EXPECT_EQ(Command(form, "mExit")->text(), QStringLiteral("&Exit"));
    // The expected text is "&Open.." with two dots, exactly as the form sets it.
    EXPECT_EQ(Command(form, "mOpenFile")->text(), QStringLiteral("&Open.."));

    // Every focusable control a screen reader reaches has a name and a role.
    std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *Iface) {
        QWidget *widget = qobject_cast<QWidget *>(Iface->object());
        // Only visible controls that Tab can reach are checked. Hidden and unfocusable widgets may
        // lack a name.
        if (widget && widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus)) {
            EXPECT_FALSE(Iface->text(QAccessible::Name).isEmpty()) << widget->metaObject()->className() << " "
                                                                  << widget->objectName().toStdString();
            EXPECT_NE(Iface->role(), QAccessible::NoRole) << widget->metaObject()->className();
        }
        for (int i = 0; i < Iface->childCount(); ++i)
            if (QAccessibleInterface *child = Iface->child(i))
                walk(child);
    };
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(form.data());
    ASSERT_TRUE(root);
    walk(root);

    // Tab: the header fields in order, the page tabs, then the body.
    QStringList order;
    // The walk starts on the first header field and records where focus is before each of ten Tab
    // presses, so the press after Body is sent but not checked.
    QWidget *w = form->MesgEditor()->Field(QStringLiteral("FromRealName"));
    w->setFocus();
    for (int i = 0; i < 10; ++i) {
        QWidget *now = QApplication::focusWidget();
        // A tab bar is recorded as "tabs" whatever its object name is.
        order << (qobject_cast<QTabBar *>(now) ? QStringLiteral("tabs") : now->objectName());
        QTest::keyClick(now, Qt::Key_Tab);
    }
    EXPECT_EQ(order, (QStringList{QStringLiteral("FromRealName"), QStringLiteral("FromEmail"), QStringLiteral("ToRealName"),
                                  QStringLiteral("ToEmail"), QStringLiteral("CC"), QStringLiteral("BC"), QStringLiteral("Date"),
                                  QStringLiteral("Subject"), QStringLiteral("tabs"), QStringLiteral("Body")}));
}

TEST_F(MEditFormTest, ViewsDialogSwitchesTheStatusBar)
{
    auto *form = new TMEditForm;
    form->show();
    QString caption;
    // The runner replaces running the dialog modally. It checks that the status bar box starts on,
    // clears it, accepts with OK, and returns the dialog's result as the run's outcome.
    const TDialogRunner old = SetDialogRunner([&](TDialog &Dialog) {
        caption = Dialog.windowTitle();
        auto *check = Dialog.findChild<QAbstractButton *>(QStringLiteral("ShowStatusbar"));
        EXPECT_TRUE(check);
        if (check) {
            EXPECT_TRUE(check->isChecked());
            check->setChecked(false);
        }
        Dialog.OkButton()->click();
        return Dialog.result();
    });
    Run(form, "mViews");
    // The previous runner is restored right after the one run, before the checks.
    SetDialogRunner(old);
    // The caption is checked for non-empty first, so an empty language entry cannot make the
    // equality below pass.
    EXPECT_FALSE(caption.isEmpty());
    EXPECT_EQ(caption, LangText(QStringLiteral("MDialogs"), QStringLiteral("ViewsTitle")));
    EXPECT_FALSE(form->ShowStatusBar());
    EXPECT_FALSE(form->statusBar()->isVisible());
}

// The body of a shown message is searched by Ctrl+F (its dialog) and F3 (the next one); a text
// that is not there is said in a box.
TEST_F(MEditFormTest, FindAndSearchAgainWorkInTheReadOnlyBody)
{
    OpenBrowser();
    auto *form = OpenMessageWindow(View, CurrentRow());
    ASSERT_TRUE(form && WaitActive(form));
    auto *body = qobject_cast<TFindRichEdit *>(form->MesgEditor()->BodyEdit());
    ASSERT_TRUE(body) << "the body cannot search";
    // A known text gives known positions. "one letter, " holds 12 characters, so the first
    // "letter" starts at 4 and the one inside "letters" starts at 12 + 4 = 16.
    body->setPlainText(QStringLiteral("one letter, two letters, one more letter"));
    body->setFocus();
    // Focus changes arrive through the event loop, so the test waits up to 30 seconds for the body
    // to hold it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == body; }, 30000));
    ASSERT_TRUE(Enabled(form, "AEditFind"));
    ASSERT_TRUE(Enabled(form, "AEditSearchAgain"));

    QString asked;
    // The runner records which dialog ran, enters "letter" in its combo box, and accepts. Find
    // then selects the first match, at position 4.
    const TDialogRunner old = SetDialogRunner([&](TDialog &Dialog) {
        asked = Dialog.objectName();
        auto *what = Dialog.findChild<QComboBox *>();
        EXPECT_TRUE(what);
        if (what)
            what->setCurrentText(QStringLiteral("letter"));
        Dialog.OkButton()->click();
        return Dialog.result();
    });
    Run(form, "AEditFind");
    SetDialogRunner(old);
    EXPECT_EQ(asked, QStringLiteral("FindDialog"));
    EXPECT_EQ(body->textCursor().selectedText(), QStringLiteral("letter"));
    EXPECT_EQ(body->textCursor().selectionStart(), 4);

    // Search Again starts after the current selection at 4, so it finds the next match, at 16.
    Run(form, "AEditSearchAgain");
    EXPECT_EQ(body->textCursor().selectionStart(), 16) << "F3 finds the next one";

    // A default box helper collects the text of the box shown for a search that finds nothing.
    TBoxAnswers boxes;
    body->Search(QStringLiteral("parcel"));
    EXPECT_EQ(boxes.Texts, QStringList{QStringLiteral("Cannot find \"parcel\".")});
}

TEST_F(MEditFormTest, ANewMessageWindowIsEditableAndKeepsWhatIsTyped)
{
    OpenBrowser();
    auto *form = OpenMessageWindow(View, CurrentRow());
    Run(form, "mFileNewMesg");
    // The new window is taken as the last form the manager lists, and it must differ from the
    // window that made it.
    auto *made = qobject_cast<TMEditForm *>(Manager->Forms().last());
    ASSERT_TRUE(made && made != form);
    // The new window is linked to the same list view as the window that made it.
    EXPECT_EQ(made->LinkedList(), View.data());
    ASSERT_FALSE(made->MesgEditor()->ReadOnly());
    made->MesgEditor()->BodyEdit()->insertPlainText(QStringLiteral("New text"));
    made->MesgEditor()->Field(QStringLiteral("Subject"))->setText(QStringLiteral("Fresh"));
    made->MesgEditor()->SaveAsMessage(File(QStringLiteral("new.eml")));
    // The saved file is parsed back, so the check covers what was written to disk and not just the
    // editor's state.
    const auto msg = TMimeMessage::Parse(FileBytes(File(QStringLiteral("new.eml"))));
    ASSERT_TRUE(msg);
    QByteArray body;
    QString charset;
    msg->BodyText(body, charset);
    // trimmed() drops the line ending written after the body.
    EXPECT_EQ(body.trimmed(), QByteArray("New text"));
    EXPECT_TRUE(IsRestorableForm(QStringLiteral("TMEditForm")));
}

} // namespace

namespace {

// A message window showing a file is part of the saved window set and comes back with it.
TEST_F(MEditFormTest, TheWindowSetBringsAMessageWindowBackWithItsFile)
{
    WriteFile(File(QStringLiteral("kept.eml")), Message(QStringLiteral("Kept letter"), QStringLiteral("Still here.")));
    auto *form = new TMEditForm;
    ASSERT_TRUE(form->OpenFile(File(QStringLiteral("kept.eml"))));
    form->SetShowStatusBar(false);
    // The file path and the status bar setting are saved with the window set. The window is then
    // deleted, which also takes it off the manager's list.
    ASSERT_TRUE(Manager->SaveForms());
    delete form;
    ASSERT_TRUE(Manager->Forms().isEmpty());
    Manager->RestoreForms();
    // Restoring must make exactly one window, a message window, with the saved file and the status
    // bar still off.
    ASSERT_EQ(Manager->Forms().size(), 1);
    auto *restored = qobject_cast<TMEditForm *>(Manager->Forms().first());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->FileName(), File(QStringLiteral("kept.eml")));
    EXPECT_EQ(restored->GetDocumentTitle(), QStringLiteral("Kept letter"));
    EXPECT_FALSE(restored->ShowStatusBar());
}

// The Menu key and Shift+F10 on the attachment list open the list's own menu (Add, Delete, Save
// as) on its first command that can run, never the message list's menu of edit commands; Enter
// there saves the attachment.
TEST_F(MEditFormTest, TheAttachmentListOpensItsOwnMenuFromTheKeyboard)
{
    // Known attachment bytes are sent base64-encoded inside a multipart message, so comparing the
    // saved file with them checks the decoding.
    const QByteArray attachment("%PDF-1.4 not much of a report\n");
    const QByteArray raw =
        "From: Anna Berg <anna@example.org>\r\nTo: Boris <boris@example.org>\r\nSubject: Report\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe report is attached.\r\n"
        "--b1\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" + attachment.toBase64() + "\r\n--b1--\r\n";
    WriteFile(File(QStringLiteral("report.eml")), raw);
    auto *form = new TMEditForm;
    ASSERT_TRUE(form->OpenFile(File(QStringLiteral("report.eml"))));
    form->show();
    ASSERT_TRUE(WaitActive(form));
    TMesgEditor *editor = form->MesgEditor();
    TAttachmentList *list = editor->AttachmentList();
    ASSERT_EQ(list->Rows().size(), 1u);
    // The attachment page is made current so the list is visible and can take focus.
    editor->Tabs()->setCurrentWidget(editor->AttachPage());
    list->SetItemIndex(0);
    list->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == list; }, 30000));
    QString offered;
    // The name chooser records the name it is offered, takes focus away as a file dialog would,
    // and returns saved.pdf. This lets the test check that focus goes back to the list after
    // saving.
    editor->AttachmentOrder().ChooseSaveName = [&](QWidget *, const QString &Name) {
        offered = Name;
        if (QWidget *w = QApplication::focusWidget())
            w->clearFocus();  // a file dialog takes the focus
        return File(QStringLiteral("saved.pdf"));
    };

    const std::pair<Qt::Key, Qt::KeyboardModifiers> openers[] = {{Qt::Key_Menu, Qt::NoModifier}, {Qt::Key_F10, Qt::ShiftModifier}};
    for (const auto &[key, modifiers] : openers) {
        SCOPED_TRACE(key);
        QTest::keyClick(list, key, modifiers);
        // The popup opens through the event loop, so the test waits for it before reading it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activePopupWidget() != nullptr; }, 30000));
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        EXPECT_EQ(menu, list->CommandMenu());
        // A read-only message: Add and Delete cannot run, Save as can, and it is the item on.
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu && menu->activeAction(); }, 30000));
        // The expected item text is read from the language table, so the check does not depend on
        // the interface language.
        EXPECT_EQ(menu->activeAction()->text(), LangText(QStringLiteral("OrderListBox"), 5));
        // The Menu key pass closes the menu with Escape, so only the Shift+F10 pass runs Save as.
        // The offered name and the file checked after the loop come from that pass.
        if (key == Qt::Key_Menu) {
            QTest::keyClick(menu, Qt::Key_Escape);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !QApplication::activePopupWidget() && QApplication::focusWidget() == list; }, 30000));
        } else {
            QTest::keyClick(menu, Qt::Key_Return);
        }
    }
    // The offered name comes from the attachment's filename parameter.
    EXPECT_EQ(offered, QStringLiteral("report.pdf"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == list; }, 30000)) << "the focus came back";
    QFile saved(File(QStringLiteral("saved.pdf")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The saved file must hold exactly the decoded attachment bytes.
    EXPECT_EQ(saved.readAll(), attachment);
}

} // namespace
