// The language chooser: the files it lists, choosing the file in use, and a switch reaching
// every text of an open window (menus, a popup, page tabs, the status bar), through the real
// options object, the real language files and a dialog driven by keys.
#include "browser/OptionsDialogs.h"

#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/MyBoxes.h"
#include "browser/Common.h"
#include "browser/GOptions.h"
#include "browser/MEditors.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "platform/Registry.h"
#include "support/AccessibleName.h"
#include "support/BoxAnswers.h"
#include "support/ShortcutCheck.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const QByteArray kSecondLanguage = "[Common]\nOk=Gut\nCancel=Abbrechen\n"
                                   "[Menu]\nFileMenu=&Datei\nmExit=&Schliessen\n"
                                   "[MesgEditor]\nBody=&Text\nAttach=&Anlagen\nAdd=&Kopf\n"
                                   "[FolderTreeView]\nName=Ordner\nCopy=Ordner &kopieren\n"
                                   "[MesgTrailmap]\nStatusBar=Nachrichten: %d, ungelesen: %d\n"
                                   "[OptionsDialogs]\nLangFile=&Sprache:\n"
                                   "[MesgFields]\nSubject=Betreff\n[MesgListView]\nName=Nachrichten\n";

TRegistryFile &Reg()
{
    return TRegistryFile::CurrentUser();
}

void WriteFile(const QString &FileName, const QByteArray &Bytes)
{
    QFile file(FileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(Bytes);
}

// A window with texts of every kind: menus, a tree with its popup, a panel with pages, and a
// status bar made from a language text.
class TLanguageTestForm : public TCommonForm {
public:
    TLanguageTestForm()
    {
        auto *editor = new TQuickMesgEditor(this);
        SetEditor(editor);
        setCentralWidget(editor);
        Tree = new TFolderTreeView(this);
        List = new TMesgListView(this);
        UpdateStatusBar();
    }
    // The captions of the message list's columns.
    QStringList ColumnCaptions() const
    {
        QStringList captions;
        for (int i = 0; i < List->Columns().Count(); ++i)
            captions << List->Columns()[i]->Caption();
        return captions;
    }
    TQuickMesgEditor *Panel() const { return static_cast<TQuickMesgEditor *>(Editor()); }
    TFolderTreeView *Tree;
    TMesgListView *List;

protected:
    void UpdateStatusBar() override
    {
        statusBar()->showMessage(LangFormat(QStringLiteral("MesgTrailmap"), QStringLiteral("StatusBar"), {3, 1}));
    }
};

// Counts the language changes a window is told of.
class TLanguageWatcher : public QWidget {
public:
    int Changes = 0;

protected:
    void changeEvent(QEvent *Event) override
    {
        if (Event->type() == QEvent::LanguageChange)
            ++Changes;
        QWidget::changeEvent(Event);
    }
};

using testenv::AccessibleName;

void Activate(QWidget *W)
{
    W->show();
    QApplication::setActiveWindow(W);
    QCoreApplication::processEvents();
}

// A folder of language files beside the real one, the options object made on a fresh settings
// key, and the language table put back afterwards.
class LanguageChooser : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        Reg().DeleteKey(kProgramKey);
        Reg().WriteString(kProgramKey, QStringLiteral("OptionsPath"), Dir.filePath(QStringLiteral("options")));
        Local = Dir.filePath(QStringLiteral("local"));
        ASSERT_TRUE(QDir().mkpath(Local));
        ASSERT_TRUE(QFile::copy(LocalFolder() + QStringLiteral("/english.ini"), Local + QStringLiteral("/english.ini")));
        WriteFile(Local + QStringLiteral("/test.ini"), kSecondLanguage);
        WriteFile(Local + QStringLiteral("/OTHER.INI"), kSecondLanguage);
        WriteFile(Local + QStringLiteral("/notes.txt"), "[Common]\n");
        ASSERT_TRUE(QDir().mkpath(Local + QStringLiteral("/folder.ini")));
        GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));
        ASSERT_NE(CreateOptions(&TOptions::staticMetaObject), nullptr);
        // The copy in the test's folder is the language in use.
        Options()->SetLanguageFile(Local + QStringLiteral("/english.ini"));
        ASSERT_EQ(Options()->LanguageFile(), Local + QStringLiteral("/english.ini"));
    }
    void TearDown() override
    {
        FreeGlobalObjects();
        Reg().DeleteKey(kProgramKey);
        GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini"));
    }

    // Opens a dialog with the chooser, picks the entry Caption by keys and accepts with Enter.
    void ChooseByKeys(const QString &Caption)
    {
        TDialog dlg(QStringLiteral("Options"));
        TLanguageCombo *combo = AddLanguageRow(dlg, Local);
        dlg.AddOkCancelButtons();
        const int wanted = combo->findText(Caption);
        ASSERT_GE(wanted, 0) << Caption.toStdString();
        const TDialogRunner previous = SetDialogRunner([&](TDialog &D) {
            Activate(&D);
            combo->setFocus();
            QTest::keyClick(combo, Qt::Key_Home);
            for (int i = 0; i < wanted; ++i)
                QTest::keyClick(combo, Qt::Key_Down);
            QTest::keyClick(combo, Qt::Key_Return);
            return D.result();
        });
        EXPECT_TRUE(dlg.Execute());
        SetDialogRunner(previous);
    }

    QTemporaryDir Dir;
    QString Local;
};

TEST_F(LanguageChooser, ListsTheIniFilesByTheirExactNamesWithTheirDisplayNames)
{
    TLanguageDlg chooser(Local);
    QStringList captions;
    for (const TLanguageFileEntry &file : chooser.Files())
        captions << file.Caption();
    // Without an entry in "Languages" a file still shows, its display name empty; folders and
    // other files do not.
    const QStringList expected{QStringLiteral("English (english.ini)"), QStringLiteral(" (OTHER.INI)"),
                               QStringLiteral(" (test.ini)")};
    EXPECT_EQ(captions, expected);
    EXPECT_EQ(chooser.LangFile(), QStringLiteral("english.ini"));

    TDialog dlg(QStringLiteral("Options"));
    TLanguageCombo *combo = AddLanguageRow(dlg, Local);
    dlg.AddOkCancelButtons();
    Activate(&dlg);
    EXPECT_EQ(combo->currentText(), QStringLiteral("English (english.ini)"));
    EXPECT_EQ(AccessibleName(combo), QStringLiteral("Language file:"));
    for (QWidget *w : dlg.findChildren<QWidget *>()) {
        if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) {
            EXPECT_FALSE(AccessibleName(w).isEmpty()) << w->metaObject()->className();
        }
    }
    EXPECT_NO_SHORTCUT_CLASHES(&dlg);
    // Alt+L reaches the chooser; Tab goes on to OK.
    QTest::keyClick(&dlg, Qt::Key_L, Qt::AltModifier);
    EXPECT_EQ(dlg.focusWidget(), combo);
    // The label names the box; its choice is read with it (as its description) and follows the
    // arrows.
    auto description = [combo] { return QAccessible::queryAccessibleInterface(combo)->text(QAccessible::Description); };
    EXPECT_EQ(description(), QStringLiteral("English (english.ini)"));
    QTest::keyClick(combo, Qt::Key_Down);
    EXPECT_EQ(description(), QStringLiteral(" (OTHER.INI)"));
    QTest::keyClick(combo, Qt::Key_Tab);
    EXPECT_EQ(dlg.focusWidget(), dlg.OkButton());
}

TEST_F(LanguageChooser, ChoosingTheFileInUseDoesNothing)
{
    TLanguageWatcher watcher;
    const QString before = GlobStrings().FileName();
    ChooseByKeys(QStringLiteral("English (english.ini)"));
    EXPECT_EQ(watcher.Changes, 0);
    EXPECT_EQ(GlobStrings().FileName(), before);
    // The same file by another name of it is still the file in use.
    TLanguageDlg(Local).SetLangFile(Local + QStringLiteral("/../local/english.ini"));
    EXPECT_EQ(watcher.Changes, 0);
    EXPECT_EQ(Options()->LanguageFile(), Local + QStringLiteral("/english.ini"));
}

TEST_F(LanguageChooser, ASwitchTranslatesMenusPopupsTabsAndTheStatusBarOfEveryWindow)
{
    TLanguageTestForm form;
    TLanguageTestForm second;
    QTabWidget *tabs = form.Panel()->Tabs();
    ASSERT_EQ(form.FileMenu()->title(), QStringLiteral("&File"));
    ASSERT_EQ(tabs->tabText(tabs->indexOf(form.Panel()->BodyPage())), QStringLiteral("&Body"));
    ASSERT_EQ(form.statusBar()->currentMessage(), QStringLiteral("Messages: 3, unread: 1"));
    // A menu the manager shares between the windows (the options' end frees it).
    auto *shared = new QMenu;
    QAction *sharedExit = shared->addAction(QStringLiteral("Close"));
    sharedExit->setObjectName(QStringLiteral("mExit"));
    SetSharedMenus(shared, nullptr, nullptr);
    const QStringList englishColumns = form.ColumnCaptions();
    ASSERT_TRUE(englishColumns.contains(QStringLiteral("Subject")));

    ChooseByKeys(QStringLiteral(" (test.ini)"));
    EXPECT_EQ(Options()->LanguageFile(), Local + QStringLiteral("/test.ini"));
    EXPECT_EQ(Reg().ReadString(kProgramKey, QStringLiteral("LanguageFile")).value_or(QString()), Local + QStringLiteral("/test.ini"));

    for (TLanguageTestForm *w : {&form, &second}) {
        EXPECT_EQ(w->FileMenu()->title(), QStringLiteral("&Datei"));
        EXPECT_EQ(w->findChild<QAction *>(QStringLiteral("mExit"))->text(), QStringLiteral("&Schliessen"));
        EXPECT_TRUE(w->Tree->CopyAction()->text().startsWith(QStringLiteral("Ordner &kopieren\t")))
            << w->Tree->CopyAction()->text().toStdString();
        EXPECT_EQ(w->Tree->accessibleName(), QStringLiteral("Ordner"));
        QTabWidget *t = w->Panel()->Tabs();
        EXPECT_EQ(t->tabText(t->indexOf(w->Panel()->BodyPage())), QStringLiteral("&Text"));
        EXPECT_EQ(t->tabText(t->indexOf(w->Panel()->AttachPage())), QStringLiteral("&Anlagen"));
        EXPECT_EQ(w->statusBar()->currentMessage(), QStringLiteral("Nachrichten: 3, ungelesen: 1"));
        EXPECT_EQ(w->List->accessibleName(), QStringLiteral("Nachrichten"));
        QStringList columns = englishColumns;
        columns.replace(columns.indexOf(QStringLiteral("Subject")), QStringLiteral("Betreff"));
        for (QString &c : columns)
            if (c != QStringLiteral("Betreff"))
                c.clear();  // the second language has no other column names
        EXPECT_EQ(w->ColumnCaptions(), columns);
    }
    EXPECT_EQ(sharedExit->text(), QStringLiteral("&Schliessen"));
    EXPECT_NO_SHORTCUT_CLASHES(&form);

    // And back: the display names are those of the language in force, which has none.
    ChooseByKeys(QStringLiteral(" (english.ini)"));
    EXPECT_EQ(form.FileMenu()->title(), QStringLiteral("&File"));
    EXPECT_EQ(tabs->tabText(tabs->indexOf(form.Panel()->BodyPage())), QStringLiteral("&Body"));
    EXPECT_EQ(form.statusBar()->currentMessage(), QStringLiteral("Messages: 3, unread: 1"));
    EXPECT_EQ(form.ColumnCaptions(), englishColumns);
}

TEST_F(LanguageChooser, AFileGoneSinceTheListWasReadIsRefusedWithABox)
{
    TLanguageDlg chooser(Local);
    ASSERT_TRUE(QFile::remove(Local + QStringLiteral("/test.ini")));
    {
        testenv::TBoxAnswers boxes;
        chooser.SetLangFile(QStringLiteral("test.ini"));
        ASSERT_EQ(boxes.Texts.size(), 1);
        EXPECT_TRUE(boxes.Texts[0].contains(QStringLiteral("test.ini")));
    }
    EXPECT_EQ(Options()->LanguageFile(), Local + QStringLiteral("/english.ini"));
    EXPECT_FALSE(Options()->Terminating());
}

} // namespace
