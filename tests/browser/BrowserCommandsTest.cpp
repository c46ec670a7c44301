// The browser window's commands: their menus and keys, folder history, copy and move, marking,
// folders, mbox export and import, and the dialogs they call.
#include "browser/BrowserCommands.h"

#include "applib/ActsEdit.h"
#include "applib/GlobStrings.h"
#include "browser/TaskForms.h"
#include "support/ShortcutCheck.h"

#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

namespace {

// The letter after a single "&" of Caption, lower-cased; null when it has none.
QChar Mnemonic(const QString &Caption)
{
    for (int i = 0; i + 1 < Caption.size(); ++i) {
        if (Caption[i] != u'&')
            continue;
        if (Caption[i + 1] != u'&')
            return Caption[i + 1].toLower();
        ++i;
    }
    return QChar();
}

// "Menu: letter shared by A, B" for every letter used twice in one menu or on the menu bar.
QStringList MnemonicClashes(QMainWindow *Window)
{
    QStringList clashes;
    auto check = [&](const QString &Where, const QList<QAction *> &Actions) {
        std::map<QChar, QStringList> byLetter;
        for (QAction *a : Actions)
            if (!a->isSeparator() && a->isVisible() && !Mnemonic(a->text()).isNull())
                byLetter[Mnemonic(a->text())] << a->text();
        for (const auto &[letter, names] : byLetter)
            if (names.size() > 1)
                clashes << Where + QStringLiteral(": ") + letter + QStringLiteral(" shared by ") + names.join(u", ");
    };
    check(QStringLiteral("menu bar"), Window->menuBar()->actions());
    for (QAction *top : Window->menuBar()->actions())
        if (QMenu *menu = top->menu())
            check(menu->title(), menu->actions());
    return clashes;
}

class CommandTableTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini")); }
};

TEST_F(CommandTableTest, TableBuildsMenusInOrderWithKeysAndAdoptsTheWindowsActions)
{
    auto *window = new TTaskForm;
    int runs = 0;
    bool enabled = false;
    const std::vector<TMenuTable> tables{
        {QStringLiteral("FileMenu"),
         {{QStringLiteral("mNewBrowser"), QKeySequence(Qt::CTRL | Qt::Key_N), {}, [&] { ++runs; }, {}},
          {QStringLiteral("mSaveWindowsAndExit"), {}, {}, {}, {}},
          {QStringLiteral("mExit"), QKeySequence(Qt::ALT | Qt::Key_F4), {}, {}, {}},
          {QStringLiteral("mNoSuchAction"), {}, {}, {}, {}}}},
        {QStringLiteral("EditMenu"),
         {{QStringLiteral("ACopyTo"), QKeySequence(Qt::ALT | Qt::SHIFT | Qt::Key_C), [&] { return enabled; }, [&] { runs += 10; }, {}}}},
    };
    const std::vector<QAction *> made = BuildCommandTables(window, tables);
    ASSERT_EQ(made.size(), 5u);
    EXPECT_EQ(made[3], nullptr);  // nothing to adopt: left out

    QMenu *file = window->FileMenu();
    QStringList names;
    for (QAction *a : file->actions())
        names << a->objectName();
    EXPECT_EQ(names, (QStringList{QStringLiteral("mNewBrowser"), QStringLiteral("mSaveWindowsAndExit"), QStringLiteral("mExit")}));
    EXPECT_EQ(made[1], window->findChild<QAction *>(QStringLiteral("mSaveWindowsAndExit")));
    EXPECT_EQ(made[0]->text(), QStringLiteral("&New browser window"));

    // The new menu stands before Options, its caption from the language file.
    const QList<QAction *> bar = window->menuBar()->actions();
    const auto edit = std::find_if(bar.begin(), bar.end(), [](QAction *a) { return a->menu() && a->menu()->objectName() == QStringLiteral("EditMenu"); });
    ASSERT_NE(edit, bar.end());
    EXPECT_EQ((*edit)->text(), QStringLiteral("&Edit"));
    EXPECT_EQ(*(edit + 1), window->OptionsMenu()->menuAction());

    // Every key is in the window's one table.
    int keyed = 0;
    for (const auto &entry : window->Shortcuts().Entries())
        keyed += entry.Action == made[0] || entry.Action == made[2] || entry.Action == made[4];
    EXPECT_EQ(keyed, 3);

    // A disabled command does nothing, even when its trigger comes before the update pass.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(runs, 1);
    made[4]->setEnabled(true);
    made[4]->trigger();
    EXPECT_EQ(runs, 1);
    UpdateActions();
    EXPECT_FALSE(made[4]->isEnabled());
    enabled = true;
    UpdateActions();
    QTest::keyClick(window, Qt::Key_C, Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_EQ(runs, 11);
    EXPECT_NO_SHORTCUT_CLASHES(window);
    EXPECT_TRUE(MnemonicClashes(window).isEmpty()) << MnemonicClashes(window).join(u'\n').toStdString();
    delete window;
}

TEST(BrowserCommandsTest, ExportNameKeepsMboxExtensionsAndReplacesOthers)
{
    const struct {
        const char *Chosen, *Written;
    } cases[] = {
        {"/home/u/mail.mbox", "/home/u/mail.mbox"},
        {"/home/u/mail.mbx", "/home/u/mail.mbx"},
        {"/home/u/MAIL.MBOX", "/home/u/MAIL.MBOX"},
        {"/home/u/Mail.Mbx", "/home/u/Mail.Mbx"},
        {"/home/u/mail.txt", "/home/u/mail.mbox"},
        {"/home/u/mail", "/home/u/mail.mbox"},
        {"/home/u.d/mail", "/home/u.d/mail.mbox"},
        {"/home/u/mail.box.txt", "/home/u/mail.box.mbox"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MboxExportFileName(QString::fromUtf8(c.Chosen)), QString::fromUtf8(c.Written)) << c.Chosen;
}

} // namespace
