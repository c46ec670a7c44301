// The common form of the message windows: save names, saving with and without a panel, the
// save-changes question, loading a row.
#include "browser/Common.h"

#include "applib/ExtStreams.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "applib/Streams.h"
#include "browser/MEditors.h"
#include "store/MLists.h"
#include "store/MesgUtils.h"
#include "store/MimeMessage.h"
#include "support/ShortcutCheck.h"
#include "support/BoxAnswers.h"
#include "support/EventWaits.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

using testenv::TBoxAnswers;

namespace {

// The raw message behind the fixture's row. It has CRLF line ends, a header block, one empty line
// and a one-line body in UTF-8, as its Content-Type declares. Saved files are compared against it
// byte for byte.
const QByteArray kRaw = "From: Ann <ann@example.org>\r\n"
                        "To: Bob <bob@example.org>\r\n"
                        "Subject: Re: minutes\r\n"
                        "Date: Tue, 03 Mar 2026 10:00:00 +0000\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "\r\n"
                        "Body line \xc3\xa9\r\n";

// A panel that records what it is asked to do and writes Text on saving.
class TFakeEditor : public TAbstractMesgEditor {
public:
    // Keeps the bytes and the flag exactly as the form passes them, so the load test can read
    // Loaded and Unfiltered after each case.
    void LoadMessageText(const QByteArray &Raw, bool NoAdvertismentCut) override
    {
        Loaded = Raw;
        Unfiltered = NoAdvertismentCut;
    }
    void ReloadWithCharset(TIdCharSet C) override { FCharset = C; }
    TIdCharSet Charset() const override { return FCharset; }
    void SetReadOnly(bool R) override { FReadOnly = R; }
    bool ReadOnly() const override { return FReadOnly; }
    QString Subject() const override { return SubjectText; }
    bool Modified() const override { return FModified; }
    // Clears the modified flag and counts the calls, so the save-changes test can see for each
    // answer whether the form dropped the edits.
    void DropChanges() override
    {
        FModified = false;
        ++Drops;
    }
    void SaveAsMessage(const QString &FileName) override { Write(FileName, "message"); }
    void SaveAsText(const QString &FileName) override { Write(FileName, "text"); }

    QByteArray Loaded;
    bool Unfiltered = false;
    QString SubjectText = QStringLiteral("re: x");
    int Drops = 0;
    // When set, Write throws after the first three bytes. The target then holds a partial write,
    // and the test checks that the form keeps the old file.
    bool FailHalfWay = false;
    // Starts true so that AskSaveChanges has changes to ask about.
    bool FModified = true;

private:
    // Writes Text in two parts: the first three bytes, then the rest. With FailHalfWay the
    // EWriteError comes between them, so "message" leaves just "mes" in the file. A file that
    // cannot be opened gives EFCreateError instead.
    void Write(const QString &FileName, const QByteArray &Text)
    {
        QFile f(FileName);
        if (!f.open(QIODevice::WriteOnly))
            throw EFCreateError(QStringLiteral("cannot create"), FileName, 0);
        f.write(Text.left(3));
        if (FailHalfWay)
            throw EWriteError(QStringLiteral("disk full"));
        f.write(Text.mid(3));
    }
    TIdCharSet FCharset = TIdCharSet::csNone;
    // Starts true, so the load test sees the form set it to false for unsent rows rather than
    // reading the default.
    bool FReadOnly = true;
};

// Stands in for a message window. It returns the fixture's row as the current one and counts
// status-bar updates and focus changes instead of acting on them.
class TTestCommonForm : public TCommonForm {
public:
    TMesgItem *CurrentRow() const override { return Row; }
    void DoActiveControlChange() override { ++ControlChanges; }
    TMesgItem *Row = nullptr;
    int StatusUpdates = 0;
    int ControlChanges = 0;

protected:
    void UpdateStatusBar() override { ++StatusUpdates; }
};

// Answers with Answer after taking the focus, as a real box does.
TBoxAnswers::TAnswer TakingFocus(int Answer)
{
    // Shows the box and moves the focus to its first button before answering. The form's focus
    // restoring is then tested against a box that really took the focus away. The EXPECT fails the
    // test if the focus does not arrive within kWaitMs.
    return [Answer](TTntMessageForm &Box) {
        Box.show();
        Box.activateWindow();
        if (!Box.Buttons().empty()) {
            QPushButton *button = Box.Buttons().front();
            button->setFocus();
            EXPECT_TRUE(QTest::qWaitFor([button] { return QApplication::focusWidget() == button; }, testenv::kWaitMs));
        }
        return Answer;
    };
}

class CommonFormTest : public ::testing::Test {
protected:
    // Loaded once for the suite, so labels and error texts come from the English strings that
    // Label and LangText read.
    static void SetUpTestSuite() { GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini")); }
    // Each test starts with one row in List and a fresh form whose current row it is. The row's
    // stream holds kRaw and its subject is set.
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        Row = static_cast<TMesgItem *>(List.CreateItem());
        auto stream = std::make_shared<TFastMemoryStream>();
        stream->Write(kRaw.constData(), kRaw.size());
        Row->SetStream(stream);
        List.Add(Row);  // the list frees it
        Row->Subject = QStringLiteral("Re: minutes");
        Form = new TTestCommonForm;
        Form->Row = Row;
    }
    void TearDown() override
    {
        delete Form;
        // The hooks are process-wide; clearing them stops one test's file or charset chooser from
        // reaching the next test.
        SetCommonFormHooks({});
    }
    QByteArray Contents(const QString &Name)
    {
        QFile f(Dir.filePath(Name));
        // Gives "<missing>" when the file does not exist, so absence compares like any other
        // expected value, as in the save-changes cases.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    void Put(const QString &Name, const QByteArray &Bytes)
    {
        QFile f(Dir.filePath(Name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Bytes);
    }
    // Hidden files are listed too, so a leftover temporary file from a save would show up in the
    // comparison.
    QStringList FilesInDir() { return QDir(Dir.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir Dir;
    TMesgItems List;
    TMesgItem *Row = nullptr;
    TTestCommonForm *Form = nullptr;
};

// Builds a field label as the text form writes it: the localized name from the "MesgFields"
// section, then a colon and a blank.
QString Label(const char *Key)
{
    return LangText(QStringLiteral("MesgFields"), QString::fromLatin1(Key)) + QStringLiteral(": ");
}

} // namespace

TEST(ProposedFileName, ForbiddenCharactersGoAndTheExtensionWith)
{
    struct {
        const char *Subject, *Name;
    } const cases[] = {
        {"re: x", "re  x"},        // lower-case "re:" keeps a blank for its colon
        {"Re: x", "Re x"},         // any other colon just goes
        {"a/b", "ab"},
        {"..", "_"},               // only dots: the file-name rule
        {"Report.pdf", "Report"},  // the extension goes
        {"what? <why> |now|", "what why now"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TCommonForm::ProposedFileName(QString::fromUtf8(c.Subject)), QString::fromUtf8(c.Name)) << c.Subject;
    // A 400-character subject must give a name of at most 255 UTF-8 bytes.
    EXPECT_LE(TCommonForm::ProposedFileName(QString(400, u'x')).toUtf8().size(), 255);
}

TEST_F(CommonFormTest, WithoutPanelTheMessageIsSavedByteForByte)
{
    // No editor is set, so the form writes the row's stream itself.
    ASSERT_TRUE(Form->SaveMessageTo(Dir.filePath(QStringLiteral("m.eml"))));
    EXPECT_EQ(Contents(QStringLiteral("m.eml")), kRaw);
    EXPECT_EQ(FilesInDir(), QStringList{QStringLiteral("m.eml")});  // no temporary file left
}

TEST_F(CommonFormTest, WithoutPanelTextIsLabelLinesEmptyLineAndBody)
{
    // The upper-case ".TXT" still selects the text form, so the extension check ignores case.
    ASSERT_TRUE(Form->SaveMessageTo(Dir.filePath(QStringLiteral("m.TXT"))));
    // The expected date is formatted by the same function and detail level the form uses, so the
    // check follows the locale's format.
    const QString date = FormatMesgDate(TDateDetails::ddDateAndTime, QDateTime::fromSecsSinceEpoch(1772532000));
    // Header lines end in a bare LF and one empty line follows them, while the body keeps the CRLF
    // from the raw message.
    const QString expected = Label("From") + QStringLiteral("Ann <ann@example.org>\n") + Label("To") +
                             QStringLiteral("Bob <bob@example.org>\n") + Label("Subject") + QStringLiteral("Re: minutes\n") +
                             Label("Date") + date + QStringLiteral("\n\nBody line \u00e9\r\n");
    const QByteArray saved = Contents(QStringLiteral("m.TXT"));
    EXPECT_FALSE(saved.startsWith("\xef\xbb\xbf"));  // UTF-8 without a byte-order mark
    EXPECT_EQ(QString::fromUtf8(saved), expected);

    // Copy lines appear when the message has copies.
    QByteArray withCopies = kRaw;
    withCopies.insert(0, "Cc: Cy <cy@example.org>\r\nBcc: Di <di@example.org>\r\n");
    // Checks the label order To, CC, BC, Subject through MessageToTextString directly, without
    // saving a file.
    const QString text = MessageToTextString(*TMimeMessage::Parse(withCopies));
    EXPECT_TRUE(text.contains(Label("To") + QStringLiteral("Bob <bob@example.org>\n") + Label("CC") +
                              QStringLiteral("Cy <cy@example.org>\n") + Label("BC") + QStringLiteral("Di <di@example.org>\n") +
                              Label("Subject")))
        << text.toStdString();
}

TEST_F(CommonFormTest, SaveKeepsAnEmlNameOfAnyCase)
{
    // An existing file of that name is overwritten in place; FilesInDir then shows that no second
    // file was made beside it.
    Put(QStringLiteral("x.EML"), "old");
    Form->SetFileName(Dir.filePath(QStringLiteral("x.EML")));
    ASSERT_TRUE(Form->Save());
    EXPECT_EQ(Contents(QStringLiteral("x.EML")), kRaw);
    EXPECT_EQ(FilesInDir(), QStringList{QStringLiteral("x.EML")});

    Form->SetFileName(Dir.filePath(QStringLiteral("y.txt")));  // another extension becomes ".eml"
    ASSERT_TRUE(Form->Save());
    // Only y.eml is written under the new name; y.txt is never created.
    EXPECT_EQ(Contents(QStringLiteral("y.eml")), kRaw);
}

TEST_F(CommonFormTest, ASaveFailingHalfWayKeepsTheOldFile)
{
    // The form owns the editor through its parent, so deleting the form in TearDown frees it.
    TFakeEditor *editor = new TFakeEditor;
    editor->setParent(Form);
    editor->FailHalfWay = true;
    Form->SetEditor(editor);
    Put(QStringLiteral("m.eml"), "the old message");
    // TBoxAnswers answers every box with OK and records its text, so the test can count the boxes
    // shown.
    TBoxAnswers box(TakingFocus(mrOk));
    // The editor writes three bytes and then throws. The form must report failure, leave the old
    // contents unchanged and leave no partial temporary file behind.
    EXPECT_FALSE(Form->SaveMessageTo(Dir.filePath(QStringLiteral("m.eml"))));
    EXPECT_EQ(Contents(QStringLiteral("m.eml")), QByteArray("the old message"));
    EXPECT_EQ(FilesInDir(), QStringList{QStringLiteral("m.eml")});
    ASSERT_EQ(box.Texts.size(), 1);
    // The error text begins with entry 4 of the "Error" section and names the target path.
    EXPECT_TRUE(box.Texts[0].startsWith(LangText(QStringLiteral("Error"), 4))) << box.Texts[0].toStdString();
    EXPECT_TRUE(box.Texts[0].contains(Dir.filePath(QStringLiteral("m.eml"))));

    editor->FailHalfWay = false;
    // Once writing succeeds, the same form replaces the file. The editor writes "message" through
    // SaveAsMessage and "text" through SaveAsText, so the contents show that the extension picks
    // the method.
    ASSERT_TRUE(Form->SaveMessageTo(Dir.filePath(QStringLiteral("m.eml"))));
    EXPECT_EQ(Contents(QStringLiteral("m.eml")), QByteArray("message"));
    ASSERT_TRUE(Form->SaveMessageTo(Dir.filePath(QStringLiteral("m.txt"))));
    EXPECT_EQ(Contents(QStringLiteral("m.txt")), QByteArray("text"));
}

TEST_F(CommonFormTest, ASaveIntoAReadOnlyFolderKeepsTheOldFile)
{
    Put(QStringLiteral("m.eml"), "the old message");
    // Without the owner's write permission, creating any file in the folder fails.
    QFile::setPermissions(Dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    {
        QFile probe(Dir.filePath(QStringLiteral("probe")));
        if (probe.open(QIODevice::WriteOnly)) {  // the super-user writes anywhere
            probe.remove();
            // Write permission comes back before skipping, so the temporary folder can still be
            // removed.
            QFile::setPermissions(Dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            GTEST_SKIP() << "the folder cannot be made read-only for this user";
        }
    }
    TBoxAnswers box(TakingFocus(mrOk));
    EXPECT_FALSE(Form->SaveMessageTo(Dir.filePath(QStringLiteral("m.eml"))));
    // Permission is restored before reading back and before the fixture removes the folder.
    QFile::setPermissions(Dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(Contents(QStringLiteral("m.eml")), QByteArray("the old message"));
    ASSERT_EQ(box.Texts.size(), 1);
    // This failure reports entry 2 of the "Error" section, not entry 4 as when writing stops half
    // way.
    EXPECT_TRUE(box.Texts[0].startsWith(LangText(QStringLiteral("Error"), 2))) << box.Texts[0].toStdString();
}

TEST_F(CommonFormTest, SaveChangesQuestionAnswersAndGivesTheFocusBack)
{
    TFakeEditor *editor = new TFakeEditor;
    editor->setParent(Form);
    Form->SetEditor(editor);
    Form->SetFileName(Dir.filePath(QStringLiteral("q.eml")));
    // The line edit holds the focus before the question, so the test can check that the focus
    // returns to it after the box closes.
    auto *edit = new QLineEdit(Form);
    edit->setAccessibleName(QStringLiteral("Test edit"));
    Form->setCentralWidget(edit);
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form, testenv::kWaitMs));
    Form->activateWindow();
    edit->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == edit; }, testenv::kWaitMs));
    // Checks the shown form's accelerators for clashes.
    EXPECT_NO_SHORTCUT_CLASHES(Form);

    // Cancel returns false and drops nothing. No returns true and drops the edits. Yes saves
    // through the editor, which writes "message" to q.eml.
    struct {
        int Answer;
        bool Result;
        int Drops;
        QByteArray File;
    } const cases[] = {
        {mrCancel, false, 0, "<missing>"},
        {mrNo, true, 1, "<missing>"},
        {mrYes, true, 1, "message"},
    };
    // The cases share one editor and one file, so their order matters. The file stays missing
    // until Yes, and Drops counts across cases: it reaches 1 at No and is still 1 after Yes.
    for (const auto &c : cases) {
        TBoxAnswers box(TakingFocus(c.Answer));
        EXPECT_EQ(Form->AskSaveChanges(), c.Result) << c.Answer;
        ASSERT_EQ(box.Texts.size(), 1);
        EXPECT_EQ(box.Texts[0], LangText(QStringLiteral("MesgTrailmap"), QStringLiteral("Confirm")));
        EXPECT_EQ(editor->Drops, c.Drops) << c.Answer;
        EXPECT_EQ(Contents(QStringLiteral("q.eml")), c.File) << c.Answer;
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == edit; }, testenv::kWaitMs)) << c.Answer;
    }
}

TEST_F(CommonFormTest, SaveAsProposesTheSubjectAndTakesTheChosenFile)
{
    TFakeEditor *editor = new TFakeEditor;
    editor->setParent(Form);
    Form->SetEditor(editor);
    QString proposed, filter;
    QString answer = Dir.filePath(QStringLiteral("chosen"));
    TCommonFormHooks hooks;
    // Replaces the file dialog. It records the proposed name and filter and returns whatever
    // answer holds at call time, because answer is captured by reference.
    hooks.ChooseSaveFile = [&](QWidget *, const QString &, const QString &Proposed, const QString &Filter) {
        proposed = Proposed;
        filter = Filter;
        return answer;
    };
    SetCommonFormHooks(hooks);
    ASSERT_TRUE(Form->SaveAs());
    // The proposal is the ProposedFileName of the editor's subject "re: x", which is "re  x",
    // inside some folder.
    EXPECT_TRUE(proposed.endsWith(QStringLiteral("/re  x"))) << proposed.toStdString();
    EXPECT_TRUE(filter.contains(QStringLiteral("*.eml")) && filter.contains(QStringLiteral("*.txt")));
    EXPECT_EQ(Contents(QStringLiteral("chosen.eml")), QByteArray("message"));  // ".eml" by default

    answer.clear();  // cancelled
    EXPECT_FALSE(Form->SaveAs());
}

TEST_F(CommonFormTest, OptionsEntriesExistOnlyWithTheirDialogs)
{
    // The form made in SetUp, before any hooks were set, has neither the options action nor the
    // add-filter action.
    EXPECT_EQ(Form->findChild<QAction *>(QStringLiteral("mEditorOptions")), nullptr);
    EXPECT_EQ(Form->findChild<QAction *>(QStringLiteral("MAddFilter")), nullptr);

    QList<int> pages;
    int samples = 0;
    TCommonFormHooks hooks;
    hooks.EditorOptions = [&](QWidget *, int Page) { pages << Page; };
    hooks.AddFilterSample = [&](QWidget *) { ++samples; };
    SetCommonFormHooks(hooks);
    // Made after SetCommonFormHooks, so the actions exist. It is a local object, unlike Form, and
    // is destroyed at the end of the test.
    TTestCommonForm form;
    form.findChild<QAction *>(QStringLiteral("mEditorOptions"))->trigger();
    form.findChild<QAction *>(QStringLiteral("mFilter"))->trigger();
    form.findChild<QAction *>(QStringLiteral("MAddFilter"))->trigger();
    // mEditorOptions opens page 0 and mFilter opens page 1, while MAddFilter calls the sample hook
    // once.
    EXPECT_EQ(pages, (QList<int>{0, 1}));
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(form.findChild<QAction *>(QStringLiteral("mFilter"))->text(), LangText(QStringLiteral("Menu"), QStringLiteral("mFilter")));
    EXPECT_NO_SHORTCUT_CLASHES(&form);
}

TEST_F(CommonFormTest, LoadItemShowsDigestsUncutAndOnlyUnsentMessagesEditable)
{
    // A local editor that is never set on the form; LoadItemToEditor takes it as an argument.
    TFakeEditor editor;
    // Only the digest subject loads without the advertisement cut, and only the row flagged
    // mfUnsent becomes editable.
    struct {
        const char *Subject;
        std::uint8_t Flags;
        bool Unfiltered, ReadOnly;
    } const cases[] = {
        {"Re: minutes", 0, false, true},
        {"List Digest Number 12", 0, true, true},
        {"draft", mfUnsent, false, false},
    };
    for (const auto &c : cases) {
        Row->Subject = QString::fromLatin1(c.Subject);
        Row->Flags = c.Flags;
        Form->LoadItemToEditor(Row, &editor);
        EXPECT_EQ(editor.Loaded, kRaw);
        EXPECT_EQ(editor.Unfiltered, c.Unfiltered) << c.Subject;
        EXPECT_EQ(editor.ReadOnly(), c.ReadOnly) << c.Subject;
    }
    Form->LoadItemToEditor(nullptr, &editor);  // nothing to show: nothing happens
}

TEST_F(CommonFormTest, ChangeCharsetReloadsInTheChosenCharset)
{
    TFakeEditor *editor = new TFakeEditor;
    editor->setParent(Form);
    Form->SetEditor(editor);
    // Looked up by name, so the check compares the same charset value that the hook hands back.
    const TIdCharSet koi = CharsetFromName(QStringLiteral("koi8-r"));
    TCommonFormHooks hooks;
    // Stands in for the charset dialog: it writes the choice into C and returns true for a
    // confirmed choice.
    hooks.ChooseCharset = [&](QWidget *, TIdCharSet &C) {
        C = koi;
        return true;
    };
    SetCommonFormHooks(hooks);
    Form->ChangeCharset();
    EXPECT_EQ(editor->Charset(), koi);
}

TEST_F(CommonFormTest, StatusBarAndFocusChangesReachTheWindow)
{
    TManagerForm manager;  // follows the focus for its windows
    auto *form = new TTestCommonForm;
    // A new form shows its status bar and hides its toolbar by default.
    EXPECT_TRUE(form->ShowStatusBar());
    EXPECT_FALSE(form->ShowToolbar());
    form->SetShowStatusBar(false);
    // Delivering the pending WM_UPDATE_STATUSBAR events by hand makes UpdateStatusBar run exactly
    // once after SetShowStatusBar.
    QCoreApplication::sendPostedEvents(form, WM_UPDATE_STATUSBAR);
    EXPECT_EQ(form->StatusUpdates, 1);

    auto *edit = new QLineEdit(form);
    edit->setAccessibleName(QStringLiteral("Edit"));
    form->setCentralWidget(edit);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form, testenv::kWaitMs));
    form->activateWindow();
    edit->setFocus();
    // Focusing the edit must reach DoActiveControlChange; waiting allows for the focus events
    // arriving later.
    EXPECT_TRUE(QTest::qWaitFor([form] { return form->ControlChanges > 0; }, testenv::kWaitMs));
    // The form has no parent, so it is deleted here.
    delete form;
}
