// The spell check as the user meets it: the program's real word list, the user's list in a
// temporary options folder, the replacement dialog driven by its keys, the notices answered by
// a box runner, and the options page.
#include "browser/SpellDlgs.h"

#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "applib/OverClasses.h"
#include "browser/GOptions.h"
#include "platform/Registry.h"
#include "support/ShortcutCheck.h"
#include "support/EventWaits.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace {

TRegistryFile &Reg()
{
    return TRegistryFile::CurrentUser();
}

// An option as the settings hold it; "<missing>" when they do not.
QString StoredOption(const char *Name)
{
    return Reg().ReadString(kProgramKey + QStringLiteral("\\SpellCheck"), QString::fromLatin1(Name))
        .value_or(QStringLiteral("<missing>"));
}

QString ReadFileText(const QString &FileName)
{
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<no file>");
    return QString::fromUtf8(file.readAll());
}

void Activate(QWidget *W)
{
    W->show();
    QApplication::setActiveWindow(W);
    QCoreApplication::processEvents();
}

// Alt + Letter, then the events until Done holds (a button's mnemonic clicks it a moment later).
void PressAlt(QWidget *Window, Qt::Key Letter, const std::function<bool()> &Done)
{
    QTest::keyClick(Window, Letter, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor(Done, testenv::kWaitMs)) << "nothing happened on Alt+" << QKeySequence(Letter).toString().toStdString();
}

// The control the focus is in, and what a screen reader names it by.
QString AccessibleName(QWidget *W)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(W);
    return a ? a->text(QAccessible::Name) : QString();
}

// A temporary options folder (where custom.dic goes), the options object, and runners for the
// dialogs and boxes that the test scripts.
class SpellCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        ASSERT_FALSE(DefaultDictionaryFile().isEmpty()) << "the build makes the word list";
        Reg().DeleteKey(kProgramKey);
        Reg().WriteString(kProgramKey, QStringLiteral("OptionsPath"), Dir.path());
        GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));
        ASSERT_NE(CreateOptions(&TOptions::staticMetaObject), nullptr);
        FPreviousDialogs = SetDialogRunner([this](TDialog &D) {
            ++DialogsShown;
            if (Dialogs.empty()) {
                ADD_FAILURE() << "unexpected dialog " << D.windowTitle().toStdString();
                return int(QDialog::Rejected);
            }
            auto step = std::move(Dialogs.front());
            Dialogs.pop_front();
            Activate(&D);
            step(D);
            return D.result();
        });
        FPreviousBoxes = SetBoxRunner([this](TTntMessageForm &Box) {
            Boxes << Box.Text();
            if (BoxAnswers.empty()) {
                ADD_FAILURE() << "unexpected box " << Box.Text().toStdString();
                return int(mrCancel);
            }
            const int answer = BoxAnswers.front();
            BoxAnswers.pop_front();
            return answer;
        });
    }
    void TearDown() override
    {
        SetDialogRunner(FPreviousDialogs);
        SetBoxRunner(FPreviousBoxes);
        FreeSpellChecker();
        FreeGlobalObjects();
        Reg().DeleteKey(kProgramKey);
        GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));
    }

    TSpellCheckDialog *Dlg(TDialog &D) { return static_cast<TSpellCheckDialog *>(&D); }
    QString CustomDic() const { return Dir.filePath(QStringLiteral("custom.dic")); }
    QString Finished() const { return LangText(QStringLiteral("SpellCheck"), QStringLiteral("CheckFinished")); }

    // Checks Text from its start; the text afterwards.
    QString Check(const QString &Text, bool ExpectEnd)
    {
        TWideRichEdit edit;
        edit.setPlainText(Text);
        edit.SetSelection(0, 0, false);
        EXPECT_EQ(RunSpellCheck(&edit, nullptr), ExpectEnd);
        EXPECT_TRUE(Dialogs.empty()) << Dialogs.size() << " dialogs not shown";
        EXPECT_TRUE(BoxAnswers.empty()) << BoxAnswers.size() << " boxes not shown";
        return edit.toPlainText();
    }

    QTemporaryDir Dir;
    std::deque<std::function<void(TDialog &)>> Dialogs;
    std::deque<int> BoxAnswers;
    QStringList Boxes;
    QStringList Words;  // the words the replacement dialog was shown with
    int DialogsShown = 0;

private:
    TDialogRunner FPreviousDialogs;
    TBoxRunner FPreviousBoxes;
};

// One answer of the replacement dialog, given by its key.
struct TAnswerCase {
    const char *name;
    QString text;
    QList<Qt::Key> keys;  // one per showing of the dialog; Escape cancels
    bool reachedEnd;
    QString result;
    QStringList shownWords;
};

TEST_F(SpellCheck, TheReplacementDialogIgnoresChangesAndCancelsByItsKeys)
{
    {
        QString filtered;
        ASSERT_FALSE(SpellChecker()->CheckWord(QStringLiteral("blorpt"), filtered));
        ASSERT_FALSE(SpellChecker()->CheckWord(QStringLiteral("teh"), filtered));
        ASSERT_EQ(SpellChecker()->GetSpellSuggestions(QStringLiteral("teh")).value(0), QStringLiteral("the"));
    }
    const QString blorpt = QStringLiteral("blorpt"), teh = QStringLiteral("teh");
    const TAnswerCase cases[] = {
        {"ignore once", QStringLiteral("a blorpt and a blorpt"), {Qt::Key_I, Qt::Key_Escape}, false,
         QStringLiteral("a blorpt and a blorpt"), {blorpt, blorpt}},
        {"ignore all", QStringLiteral("a blorpt and a blorpt"), {Qt::Key_G}, true,
         QStringLiteral("a blorpt and a blorpt"), {blorpt}},
        {"change", QStringLiteral("teh cat and teh dog"), {Qt::Key_C, Qt::Key_I}, true,
         QStringLiteral("the cat and teh dog"), {teh, teh}},
        {"change all", QStringLiteral("teh cat and teh dog"), {Qt::Key_A}, true,
         QStringLiteral("the cat and the dog"), {teh}},
        {"cancel", QStringLiteral("teh cat"), {Qt::Key_Escape}, false, QStringLiteral("teh cat"), {teh}},
    };
    for (const TAnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        FreeSpellChecker();  // "ignore all" lasts as long as the checker
        Words.clear();
        Boxes.clear();
        for (Qt::Key key : c.keys)
            Dialogs.push_back([this, key](TDialog &D) {
                TSpellCheckDialog *dlg = Dlg(D);
                Words << dlg->WrongEdit()->text();
                EXPECT_EQ(D.focusWidget(), dlg->ChangeToEdit());
                if (key == Qt::Key_Escape)
                    QTest::keyClick(D.focusWidget(), Qt::Key_Escape);
                else
                    PressAlt(&D, key, [&D] { return !D.isVisible(); });
            });
        if (c.reachedEnd)
            BoxAnswers.push_back(mrOk);
        EXPECT_EQ(Check(c.text, c.reachedEnd), c.result);
        EXPECT_EQ(Words, c.shownWords);
        EXPECT_EQ(Boxes, c.reachedEnd ? QStringList{Finished()} : QStringList());
    }
    // Nothing was added to the user's list.
    EXPECT_FALSE(QFile::exists(CustomDic()));
}

TEST_F(SpellCheck, ConfirmWordNoStaysInTheDialogYesAddsTheWordAndChanges)
{
    const QString confirm = LangFormat(QStringLiteral("SpellCheck"), QStringLiteral("ConfirmWord"), {QStringLiteral("blorpish")});
    Dialogs.push_back([&](TDialog &D) {
        TSpellCheckDialog *dlg = Dlg(D);
        EXPECT_EQ(dlg->ChangeToEdit()->text(), QStringLiteral("the"));  // the first suggestion
        EXPECT_TRUE(dlg->SuggestList()->count() > 1);
        QLineEdit *changeTo = dlg->ChangeToEdit();
        QTest::keyClick(changeTo, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(changeTo, QStringLiteral("blorpish"));
        EXPECT_EQ(changeTo->text(), QStringLiteral("blorpish"));
        // What the user typed is what Enter applies now.
        EXPECT_TRUE(dlg->ChangeButton()->isDefault());

        BoxAnswers = {mrNo};
        PressAlt(&D, Qt::Key_C, [this] { return !Boxes.isEmpty(); });
        EXPECT_EQ(Boxes, QStringList{confirm});
        EXPECT_TRUE(D.isVisible());
        EXPECT_EQ(D.result(), 0);
        EXPECT_FALSE(QFile::exists(CustomDic()));

        BoxAnswers = {mrYes};
        PressAlt(&D, Qt::Key_C, [&D] { return !D.isVisible(); });
        EXPECT_EQ(Boxes, (QStringList{confirm, confirm}));
        EXPECT_EQ(D.result(), int(QDialog::Accepted));
    });
    // The added word is known at once: its second use is not asked about.
    BoxAnswers = {};
    const QString text = QStringLiteral("teh cat blorpish");
    TWideRichEdit edit;
    edit.setPlainText(text);
    const TBoxRunner previous = SetBoxRunner([this](TTntMessageForm &Box) {
        Boxes << Box.Text();
        if (BoxAnswers.empty())
            return int(mrOk);  // the end of the check
        const int answer = BoxAnswers.front();
        BoxAnswers.pop_front();
        return answer;
    });
    EXPECT_TRUE(RunSpellCheck(&edit, nullptr));
    SetBoxRunner(previous);
    EXPECT_EQ(edit.toPlainText(), QStringLiteral("blorpish cat blorpish"));
    EXPECT_EQ(Boxes.size(), 3);
    EXPECT_EQ(Boxes.value(2), Finished());
    EXPECT_EQ(ReadFileText(CustomDic()), QStringLiteral("blorpish\n"));

    // A new checker (the next start) reads it from the options folder.
    FreeSpellChecker();
    QString filtered;
    EXPECT_TRUE(SpellChecker()->CheckWord(QStringLiteral("blorpish"), filtered));
}

TEST_F(SpellCheck, RepeatedWordsAndDoubledSpacesAreNoticedAndMended)
{
    const QString section = QStringLiteral("SpellCheck");
    struct {
        const char *name;
        QString text;
        int answer;
        bool reachedEnd;
        QString result;
        QString notice;
    } const cases[] = {
        {"repeated word removed", QStringLiteral("the the cat"), mrYes, true, QStringLiteral("the cat"),
         LangFormat(section, QStringLiteral("RepeativeFound"), {QStringLiteral("the")})},
        {"repeated word kept", QStringLiteral("the the cat"), mrNo, true, QStringLiteral("the the cat"),
         LangFormat(section, QStringLiteral("RepeativeFound"), {QStringLiteral("the")})},
        {"repeated word stops", QStringLiteral("the the cat"), mrCancel, false, QStringLiteral("the the cat"),
         LangFormat(section, QStringLiteral("RepeativeFound"), {QStringLiteral("the")})},
        {"doubled spaces removed", QStringLiteral("big  cat"), mrYes, true, QStringLiteral("big cat"),
         LangFormat(section, QStringLiteral("DuplFound"), {QStringLiteral("big  ")})},
        {"doubled spaces stop", QStringLiteral("big  cat"), mrCancel, false, QStringLiteral("big  cat"),
         LangFormat(section, QStringLiteral("DuplFound"), {QStringLiteral("big  ")})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Boxes.clear();
        BoxAnswers = {c.answer};
        if (c.reachedEnd)
            BoxAnswers.push_back(mrOk);
        EXPECT_EQ(Check(c.text, c.reachedEnd), c.result);
        EXPECT_EQ(Boxes.value(0), c.notice);
        EXPECT_EQ(Boxes.size(), c.reachedEnd ? 2 : 1);
    }
    EXPECT_EQ(DialogsShown, 0);
}

TEST_F(SpellCheck, TheReplacementDialogIsNamedAndWalkedInItsOrder)
{
    Dialogs.push_back([](TDialog &D) {
        auto *dlg = static_cast<TSpellCheckDialog *>(&D);
        EXPECT_EQ(D.windowTitle(), LangText(QStringLiteral("SpellCheck"), QStringLiteral("DlgTitle")));
        const std::pair<QWidget *, QString> named[] = {
            {dlg->WrongEdit(), QStringLiteral("Not in the word list:")},
            {dlg->ChangeToEdit(), QStringLiteral("Change to:")},
            {dlg->SuggestList(), QStringLiteral("Suggestions:")},
            {dlg->IgnoreButton(), QStringLiteral("Ignore")},
            {dlg->IgnoreAllButton(), QStringLiteral("Ignore all")},
            {dlg->ChangeButton(), QStringLiteral("Change")},
            {dlg->ChangeAllButton(), QStringLiteral("Change all")},
            {dlg->StopButton(), QStringLiteral("Cancel")},
        };
        for (const auto &[w, name] : named)
            EXPECT_EQ(AccessibleName(w), name) << w->objectName().toStdString();
        for (QWidget *w : D.findChildren<QWidget *>()) {
            if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) {
                EXPECT_FALSE(AccessibleName(w).isEmpty()) << w->metaObject()->className();
            }
        }
        EXPECT_NO_SHORTCUT_CLASHES(&D);

        // Tab goes through the rows, then the buttons left to right, and back to the start.
        QList<QWidget *> order{D.focusWidget()};
        for (int i = 0; i < 8; ++i) {
            QTest::keyClick(D.focusWidget(), Qt::Key_Tab);
            order << D.focusWidget();
        }
        const QList<QWidget *> expected{dlg->ChangeToEdit(),   dlg->SuggestList(),     dlg->IgnoreButton(),
                                        dlg->IgnoreAllButton(), dlg->ChangeButton(),    dlg->ChangeAllButton(),
                                        dlg->StopButton(),     dlg->WrongEdit(),       dlg->ChangeToEdit()};
        EXPECT_EQ(order, expected);

        // What is typed is completed from the suggestions.
        QTest::keyClick(dlg->ChangeToEdit(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(dlg->ChangeToEdit(), QStringLiteral("th"));
        EXPECT_EQ(dlg->ChangeToEdit()->text(), QStringLiteral("the"));
        EXPECT_EQ(dlg->ChangeToEdit()->selectedText(), QStringLiteral("e"));

        // Choosing a suggestion with the arrows puts it into "Change to".
        dlg->SuggestList()->setFocus();
        QTest::keyClick(dlg->SuggestList(), Qt::Key_Down);
        EXPECT_EQ(dlg->ChangeToEdit()->text(), dlg->SuggestList()->item(1)->text());
        EXPECT_TRUE(dlg->ChangeButton()->isDefault());
        QTest::keyClick(D.focusWidget(), Qt::Key_Escape);
    });
    EXPECT_EQ(Check(QStringLiteral("teh"), false), QStringLiteral("teh"));
}

// A screen reader reads the dialog's description as it opens: the word not found and the line
// it stands in, for every word found (the dialog opens anew for each). One that took no note of
// the dialog closing must still meet a window new to it, not the same dialog and field again
// (it would say only the new selection): the dialog and its controls are new accessible objects.
TEST_F(SpellCheck, TheDialogDescribesEachWordFoundAndItsLine)
{
    QStringList descriptions;
    QList<QAccessible::Id> dialogIds, fieldIds;
    for (int i = 0; i < 2; ++i)
        Dialogs.push_back([&, this](TDialog &D) {
            QAccessibleInterface *dialog = QAccessible::queryAccessibleInterface(&D);
            descriptions << (dialog ? dialog->text(QAccessible::Description) : QString());
            dialogIds << (dialog ? QAccessible::uniqueId(dialog) : 0);
            QAccessibleInterface *field = QAccessible::queryAccessibleInterface(Dlg(D)->ChangeToEdit());
            fieldIds << (field ? QAccessible::uniqueId(field) : 0);
            PressAlt(&D, Qt::Key_I, [&D] { return !D.isVisible(); });
        });
    BoxAnswers.push_back(mrOk);
    Check(QStringLiteral("Dear Galina,\nthe blorpt sat on the mat"), true);
    EXPECT_EQ(descriptions, (QStringList{QStringLiteral("Not in the word list: Galina, in: Dear Galina,"),
                                         QStringLiteral("Not in the word list: blorpt, in: the blorpt sat on the mat")}));
    ASSERT_EQ(dialogIds.size(), 2);
    ASSERT_EQ(fieldIds.size(), 2);
    EXPECT_NE(dialogIds[0], dialogIds[1]);
    EXPECT_NE(fieldIds[0], fieldIds[1]);
}

TEST_F(SpellCheck, WithoutListsTheUserIsToldAndNoListIsWrittenOver)
{
    // A user list that cannot be read is left alone; added words are known for the run.
    ASSERT_TRUE(QDir().mkdir(CustomDic()));
    BoxAnswers = {mrOk};
    TRichSpellCheckerDlg *checker = SpellChecker();
    ASSERT_EQ(Boxes.size(), 1);
    EXPECT_TRUE(Boxes[0].startsWith(LangFormat(QStringLiteral("SpellCheck"), QStringLiteral("UserListNotRead"),
                                               {CustomDic(), QString()}).section(u'(', 0, 0)))
        << Boxes[0].toStdString();
    EXPECT_EQ(checker->UserDictionaryFile(), QString());
    checker->AddUserWord(QStringLiteral("blorpish"));
    QString filtered;
    EXPECT_TRUE(checker->CheckWord(QStringLiteral("blorpish"), filtered));
    EXPECT_TRUE(QFileInfo(CustomDic()).isDir());

    // Without the main list the check does not start.
    checker->Dictionary().Clear();
    Boxes.clear();
    BoxAnswers = {mrOk};
    EXPECT_EQ(Check(QStringLiteral("teh cat"), false), QStringLiteral("teh cat"));
    ASSERT_EQ(Boxes.size(), 1);
    EXPECT_TRUE(Boxes[0].startsWith(QStringLiteral("The spelling cannot be checked"))) << Boxes[0].toStdString();
    EXPECT_EQ(DialogsShown, 0);
}

TEST_F(SpellCheck, TheKeptDialogSpeaksTheLanguageInForce)
{
    QStringList titles;
    const auto cancel = [&titles](TDialog &D) {
        titles << D.windowTitle() + u'|' + static_cast<TSpellCheckDialog *>(&D)->IgnoreButton()->text();
        QTest::keyClick(D.focusWidget(), Qt::Key_Escape);
    };
    Dialogs = {cancel};
    Check(QStringLiteral("teh"), false);
    const QString other = Dir.filePath(QStringLiteral("other.ini"));
    QFile file(other);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[SpellCheck]\nDlgTitle=Rechtschreibung\nIgnore=&Weiter\n");
    file.close();
    GlobStrings().LoadFile(other);
    Dialogs = {cancel};
    Check(QStringLiteral("teh"), false);
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Spelling|&Ignore"), QStringLiteral("Rechtschreibung|&Weiter")}));
}

TEST_F(SpellCheck, TheOptionsPageWritesTheOptionsEvenWhenCancelled)
{
    ASSERT_EQ(ExistingSpellChecker(), nullptr);
    ASSERT_EQ(StoredOption("IgnoreNumbers"), QStringLiteral("<missing>"));
    // Cancelled, with a box changed on the way: nothing changes, but the options are written.
    Dialogs.push_back([](TDialog &D) {
        EXPECT_EQ(D.windowTitle(), LangText(QStringLiteral("SpellCheck"), QStringLiteral("OptionsTitle")));
        QStringList names;
        for (auto *check : D.findChildren<TVarCheck *>()) {
            names << check->objectName();
            EXPECT_FALSE(AccessibleName(check).isEmpty());
        }
        const QStringList expected{QStringLiteral("IgnoreAllUpperCase"), QStringLiteral("IgnoreNumbers"),
                                   QStringLiteral("IgnoreInternet"),     QStringLiteral("IgnoreFiles"),
                                   QStringLiteral("IgnoreBrackets"),     QStringLiteral("DuplicateSpaces"),
                                   QStringLiteral("DuplicateWords"),     QStringLiteral("MainDicOnly"),
                                   QStringLiteral("AlwaysSuggest")};
        EXPECT_EQ(names, expected);
        EXPECT_NO_SHORTCUT_CLASHES(&D);
        auto *numbers = D.findChild<TVarCheck *>(QStringLiteral("IgnoreNumbers"));
        PressAlt(&D, Qt::Key_N, [numbers] { return !numbers->isChecked(); });
        QTest::keyClick(D.focusWidget(), Qt::Key_Escape);
    });
    ShowSpellCheckOptions(nullptr);
    EXPECT_EQ(StoredOption("IgnoreNumbers"), QStringLiteral("True"));
    EXPECT_EQ(StoredOption("MainDicOnly"), QStringLiteral("False"));
    EXPECT_EQ(ExistingSpellChecker(), nullptr);  // the temporary checker went

    // Accepted: the process-wide checker takes the change, and so does the next one made.
    EXPECT_TRUE(SpellChecker()->IgnoreNumbers);
    Dialogs.push_back([](TDialog &D) {
        auto *numbers = D.findChild<TVarCheck *>(QStringLiteral("IgnoreNumbers"));
        numbers->setFocus();
        QTest::keyClick(numbers, Qt::Key_Space);
        EXPECT_FALSE(numbers->isChecked());
        QTest::keyClick(numbers, Qt::Key_Return);
    });
    ShowSpellCheckOptions(nullptr);
    EXPECT_FALSE(SpellChecker()->IgnoreNumbers);
    EXPECT_EQ(StoredOption("IgnoreNumbers"), QStringLiteral("False"));
    FreeSpellChecker();
    EXPECT_FALSE(SpellChecker()->IgnoreNumbers);
}

} // namespace
