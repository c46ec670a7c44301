// The browser's dialogs, driven by keys as a user drives them: each dialog opens from a host
// window whose field has the focus, runs through a dialog runner that presses the keys, and the
// test looks at what OK or Escape left in the list view, the options, the favourites or the
// window, and where the focus went.
#include "browser/MDialogs.h"

#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/History.h"
#include "applib/MyBoxes.h"
#include "browser/BrowserCommands.h"
#include "browser/Common.h"
#include "browser/GOptions.h"
#include "browser/TriForms.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "platform/Registry.h"
#include "store/AdvertismentFilters.h"
#include "store/OEItems.h"
#include "support/AccessibleName.h"
#include "support/ShortcutCheck.h"

#include "mailviews/MailViewsFixture.h"
#include "support/BoxAnswers.h"
#include "support/EventWaits.h"

#include <QAccessible>
#include <QApplication>
#include <QMap>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// The window side of the layout dialog: its four panes as properties, one spelled with a capital
// B as a window class may spell it.
class TLayoutWindow : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool ShowTextToolbar MEMBER ShowTextToolbar)
    Q_PROPERTY(bool ShowTree READ Tree WRITE SetTree)
    Q_PROPERTY(bool ShowEditor MEMBER ShowEditor)
    Q_PROPERTY(bool ShowStatusBar MEMBER ShowStatusBar)
public:
    // The three panes declared with MEMBER are read and written straight through these fields by
    // the property system, so the test reads them after the dialog closes without any setter in
    // between.
    bool ShowTextToolbar = true;
    bool ShowEditor = true;
    bool ShowStatusBar = true;
    // The tree pane goes through READ and WRITE accessors instead of a field, so every write the
    // dialog makes passes through SetTree and is counted; the layout test expects no write after
    // Escape and exactly one after OK.
    bool Tree() const { return FTree; }
    void SetTree(bool Value)
    {
        FTree = Value;
        ++TreeSets;
    }
    // Bumped by SetTree only: the number of times anything wrote the ShowTree property, whatever
    // value it wrote.
    int TreeSets = 0;

private:
    // Starts true like the other panes, so every check box in the layout dialog opens ticked.
    bool FTree = true;
};

using testenv::TBoxAnswers;

namespace {

// ----- driving a dialog

// Runs every dialog through Steps (shown and active, without a modal loop) and answers its
// result; the previous runner comes back afterwards.
class TDialogDriver {
public:
    // SetDialogRunner hands back the runner it replaces, kept for the destructor; the lambda
    // captures this, so the driver must outlive every dialog opened while it is installed.
    explicit TDialogDriver(std::function<void(TDialog &)> Steps) : FSteps(std::move(Steps))
    {
        FPrevious = SetDialogRunner([this](TDialog &D) { return Run(D); });
    }
    // Putting the previous runner back lets a test make one driver per loop pass, as the level-bar
    // and folder tests do, without one pass's steps running in the next.
    ~TDialogDriver() { SetDialogRunner(FPrevious); }
    // Filled in Run before the steps, so a dialog opened from inside another (the hot-key dialog
    // from the organiser) shows up after it; tests compare its length to count the dialogs a
    // command opened.
    QStringList Shown;  // the dialogs' object names, in order

private:
    // The dialog is shown and activated, and events are processed so the focus settles before any
    // key is sent; after the steps, events are processed again so an accept or reject from a key
    // lands. A dialog still visible is reported and rejected so the call under test still returns,
    // and result() is what the Show functions turn into their true or false.
    int Run(TDialog &D)
    {
        Shown << D.objectName();
        D.show();
        QApplication::setActiveWindow(&D);
        D.activateWindow();
        QCoreApplication::processEvents();
        FSteps(D);
        QCoreApplication::processEvents();
        if (D.isVisible()) {
            ADD_FAILURE() << D.objectName().toStdString() << " was left open";
            D.reject();
        }
        return D.result();
    }
    std::function<void(TDialog &)> FSteps;
    TDialogRunner FPrevious;
};

// An editable combo box passes the focus to its inner line edit, so the combo itself is returned
// instead; that lets tests compare the focus with the pointer found by Child. The dialog argument
// is unused.
QWidget *Focused(TDialog &)
{
    QWidget *w = QApplication::focusWidget();
    if (w && qobject_cast<QComboBox *>(w->parentWidget()))
        return w->parentWidget();
    return w;
}

// A key to the focused control, as the keyboard sends it.
void Key(TDialog &D, Qt::Key K, Qt::KeyboardModifiers Mods = Qt::NoModifier)
{
    // With no focused widget the key goes to the dialog itself, so Escape or Return still reaches
    // it.
    QWidget *target = QApplication::focusWidget();
    QTest::keyClick(target ? target : &D, K, Mods);
    QCoreApplication::processEvents();
}

// Alt and a letter: the label's or button's mnemonic. A button clicked by its mnemonic is
// released, and clicked, by a timer: the keys go on once that has happened.
void Alt(TDialog &D, Qt::Key K)
{
    // The modifier goes with the letter in one keyClick, as a mnemonic expects; the wait then
    // fails the test if a button never comes back up.
    Key(D, K, Qt::AltModifier);
    EXPECT_TRUE(testenv::WaitForAnimatedClicks()) << "a button stays held down after Alt+" << QKeySequence(K).toString().toStdString();
}

// The text goes to whatever holds the focus, so an Alt mnemonic or setFocus must have placed the
// focus first.
void Type(TDialog &, const QString &Text)
{
    QTest::keyClicks(QApplication::focusWidget(), Text);
}

using testenv::AccessibleName;

// Counts a control only if it is shown within the dialog (so widgets on a hidden tab page drop
// out), enabled and reachable by Tab; a widget with a focus proxy is skipped so the control that
// really takes the focus is not counted twice.
bool TakesTab(QWidget *W, TDialog &D)
{
    return W->isVisibleTo(&D) && W->isEnabled() && (W->focusPolicy() & Qt::TabFocus) && !W->focusProxy();
}

// Every control that takes the focus, on every page, has a name and a real role; and no two
// share a key.
void ExpectNamedControls(TDialog &D)
{
    // Without a tab widget the loop runs once over the whole dialog; with one, each page is made
    // current in turn so its controls become visible to TakesTab.
    QTabWidget *tabs = D.PageControl();
    // One page stands for a dialog without tabs, so the loop body runs once there.
    const int pages = tabs ? tabs->count() : 1;
    // The page the dialog opened on, put back after the loop so the steps that follow start where
    // the dialog left them.
    const int page = tabs ? tabs->currentIndex() : 0;
    for (int p = 0; p < pages; ++p) {
        if (tabs)
            tabs->setCurrentIndex(p);
        // findChildren searches the whole tree, so controls on other pages are found too but
        // filtered out by TakesTab until their page is current.
        for (QWidget *w : D.findChildren<QWidget *>()) {
            if (!TakesTab(w, D))
                continue;
            // The class and object name go into each failure message, so a nameless control can be
            // found from the log.
            const std::string what = w->metaObject()->className() + std::string(" ") + w->objectName().toStdString();
            EXPECT_FALSE(AccessibleName(w).isEmpty()) << what;
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
            ASSERT_NE(a, nullptr) << what;
            // A control with one of these generic roles would be read as a container, not as a
            // control a user can act on.
            for (QAccessible::Role vague : {QAccessible::NoRole, QAccessible::Client, QAccessible::Pane,
                                            QAccessible::Grouping, QAccessible::Window})
                EXPECT_NE(a->role(), vague) << what;
        }
    }
    if (tabs)
        tabs->setCurrentIndex(page);
    // Checked once after all pages are visited, since mnemonics on every page of a dialog answer
    // to the same Alt keys.
    EXPECT_NO_SHORTCUT_CLASHES(&D);
}

// Tab from First through the dialog until the focus comes back: the controls met in order.
QList<QWidget *> TabWalk(TDialog &D, QWidget *First)
{
    // TabFocusReason places the focus as a Tab press would, so the walk starts from the same state
    // as a keyboard user.
    First->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    // Focused maps a combo's inner editor to the combo, so the first entry and the stopping test
    // compare like with like.
    QList<QWidget *> walk{Focused(D)};
    // Forty presses bound the walk, so a focus cycle that never returns to the first control still
    // ends and the mismatch shows in the comparison.
    for (int i = 0; i < 40; ++i) {
        Key(D, Qt::Key_Tab);
        // Stops on coming back to the first control, so the list holds one full round with no
        // repeats.
        if (Focused(D) == walk.first())
            break;
        walk << Focused(D);
    }
    return walk;
}

// The expected walk: the given controls that can take the focus now, then the dialog's buttons.
QList<QWidget *> Expected(TDialog &D, const QList<QWidget *> &Controls)
{
    // A control passed in that is hidden, disabled or not tabbable is dropped, so the same list
    // serves whatever the dialog has enabled now.
    QList<QWidget *> walk;
    for (QWidget *w : Controls)
        if (TakesTab(w, D))
            walk << w;
    // OK and Cancel, or the Close button alone.
    for (QWidget *button : {static_cast<QWidget *>(D.OkButton()), static_cast<QWidget *>(D.CancelButton())})
        if (button)
            walk << button;
    // For the sort dialog this gives the sort box, InvertSort, OK, Cancel, which TabWalk must
    // match entry for entry.
    return walk;
}

// The window the dialogs open from, with the focus in its field.
struct THost {
    // The window owns Field as its child, so the field goes with the window.
    QWidget Window;
    QLineEdit *Field = new QLineEdit(&Window);
    THost()
    {
        // Shown and made active before the focus is set, because a widget in an inactive window
        // does not become the application's focus widget.
        Window.show();
        QApplication::setActiveWindow(&Window);
        Field->setFocus();
        QCoreApplication::processEvents();
    }
    // The window is activated again from the event loop.
    bool HasFocusBack() const
    {
        // Waits up to kWaitMs, since the host becomes active again only after the dialog has
        // closed and the event loop has run.
        return QTest::qWaitFor([this] { return QApplication::focusWidget() == Field; }, testenv::kWaitMs);
    }
};

// Looks the child up by object name anywhere below the dialog; nullptr when no child of that type
// has the name.
template <class T>
T *Child(TDialog &D, const char *Name)
{
    return D.findChild<T *>(QString::fromLatin1(Name));
}

// ----- the fixture: a Maildir, the options object over a fresh options folder

TRegistryFile &Reg()
{
    // The current-user registry file, where both the fixture and the options object keep the
    // program's keys.
    return TRegistryFile::CurrentUser();
}

QString OptionsKey()
{
    // The subkey under the program key where the options object saves each value, read back by the
    // tests to prove OK saved it.
    return kProgramKey + QStringLiteral("\\Options");
}

class BrowserDialogs : public TMailViewsTest {
protected:
    // Dir and Host are members and already exist here; the program key is wiped so no value from
    // an earlier run is read, and OptionsPath then points the options object made later into this
    // test's temporary folder.
    void SetUp() override
    {
        TMailViewsTest::SetUp();
        ASSERT_TRUE(Dir.isValid());
        Reg().DeleteKey(kProgramKey);
        Reg().WriteString(kProgramKey, QStringLiteral("OptionsPath"), Dir.filePath(QStringLiteral("options")));
    }
    // The global objects are freed first, while the program key they may still touch exists; the
    // key is then removed so the next test starts clean.
    void TearDown() override
    {
        FreeGlobalObjects();
        Reg().DeleteKey(kProgramKey);
        TMailViewsTest::TearDown();
    }
    // Creates the program's options object from the TOptions meta-object; qobject_cast checks the
    // object really is a TOptions.
    TOptions &MakeOptions()
    {
        auto *options = qobject_cast<TOptions *>(CreateOptions(&TOptions::staticMetaObject));
        EXPECT_NE(options, nullptr);
        return *options;
    }

    // Declared before Host, so the folder exists before the host window is built and outlives it.
    QTemporaryDir Dir;
    THost Host;
};

// The column kinds in the view's current order, the form every column test compares.
std::vector<TMailColumnType> Kinds(TMesgListView &View)
{
    return View.ColumnsList().Kinds();
}

} // namespace

// ----- columns

TEST_F(BrowserDialogs, ColumnsAreAddedMovedAndAppliedByKeysAndEscapeKeepsThem)
{
    // A fresh list view starts with Subject, From name and From address, the set checked before
    // and after each run of the dialog.
    TMesgListView view;
    const std::vector<TMailColumnType> before{mcSubject, mcFromRealName, mcFromEmail};
    ASSERT_EQ(Kinds(view), before);

    // Captured by reference, so the same steps end with Escape on the first call and with Return
    // once the flag is cleared.
    bool escape = true;
    TDialogDriver driver([&](TDialog &D) {
        auto *all = Child<QListWidget>(D, "AllColumns");
        auto *shown = Child<TMesgColListBox>(D, "ShownColumns");
        ASSERT_TRUE(all && shown);
        // The left list offers every column kind, whether or not it is shown already.
        EXPECT_EQ(all->count(), MailColumnCount);
        EXPECT_EQ(shown->count(), 3);
        ExpectNamedControls(D);
        EXPECT_EQ(AccessibleName(all), QStringLiteral("All columns:"));
        EXPECT_EQ(AccessibleName(shown), QStringLiteral("Shown columns:"));
        // The order buttons come after the two lists in the expected tab order, then OK and
        // Cancel.
        const auto buttons = D.findChild<TOrderButtons *>(QStringLiteral("ColumnButtons"))->Buttons();
        QList<QWidget *> layout{all, shown};
        for (QPushButton *b : buttons)
            layout << b;
        EXPECT_EQ(TabWalk(D, all), Expected(D, layout));

        // "To" chosen on the left, added by Alt+A, moved up to the top, then OK.
        all->setFocus();
        // Three Down presses from the focused left list reach the fourth entry; the assertion
        // confirms it is To before anything is added.
        for (int i = 0; i < 3; ++i)
            Key(D, Qt::Key_Down);
        ASSERT_EQ(all->currentItem()->text(), GetMailColumnName(mcToRealName, true));
        // Alt+A appends the chosen column at the end of the right list, row 3 of four, and makes
        // it current.
        Alt(D, Qt::Key_A);
        EXPECT_EQ(shown->count(), 4);
        EXPECT_EQ(shown->currentRow(), 3);
        // Each Alt+U moves the current row up one, so three presses take To from row 3 to row 0.
        for (int i = 0; i < 3; ++i)
            Alt(D, Qt::Key_U);
        EXPECT_EQ(shown->item(0)->text(), GetMailColumnName(mcToRealName, true));
        // The dialog works on its own copy of the list; the view changes only when OK is taken.
        EXPECT_EQ(Kinds(view), before) << "nothing changes before OK";
        Key(D, escape ? Qt::Key_Escape : Qt::Key_Return);
    });

    // Escape makes the call return false and leaves the three original columns.
    EXPECT_FALSE(ShowColumnsDialog(&Host.Window, view));
    EXPECT_EQ(Kinds(view), before);
    EXPECT_TRUE(Host.HasFocusBack());

    escape = false;
    // Return applies the new order: To first, then the three columns it started with.
    EXPECT_TRUE(ShowColumnsDialog(&Host.Window, view));
    const std::vector<TMailColumnType> after{mcToRealName, mcSubject, mcFromRealName, mcFromEmail};
    EXPECT_EQ(Kinds(view), after);
    // The header's section count follows the new column list, four after the change.
    EXPECT_EQ(view.header()->count(), 4) << "the header is built from the new columns";
    EXPECT_TRUE(Host.HasFocusBack());
}

TEST_F(BrowserDialogs, AColumnSetWithoutATextColumnIsRefusedAndTheDialogStays)
{
    TMesgListView view;
    // Subject and Size only, with ColumnsChanged so the view takes the new set before the dialog
    // reads it.
    view.ColumnsList().Assign(TMailColumnsList({mcSubject, mcSize}));
    view.ColumnsChanged();
    // No answers are queued; the boxes only record the text of each message shown.
    TBoxAnswers boxes(QList<int>{});
    TDialogDriver driver([&](TDialog &D) {
        auto *shown = Child<TMesgColListBox>(D, "ShownColumns");
        shown->setFocus();
        shown->setCurrentRow(0);
        // Alt+D removes the current row, here row 0, so the check for a text column fails once OK
        // is pressed.
        Alt(D, Qt::Key_D);  // Subject goes; only Size is left
        ASSERT_EQ(shown->count(), 1);
        // Return tries OK; the dialog refuses, shows the TextColumns message and stays open.
        Key(D, Qt::Key_Return);
        EXPECT_TRUE(D.isVisible()) << "the dialog stays open";
        EXPECT_EQ(boxes.Texts, QStringList{LangText(QStringLiteral("MDialogs"), QStringLiteral("TextColumns"))});
        EXPECT_EQ(Focused(D), shown) << "the list that needs mending has the focus";
        // Escape leaves the refused dialog, so the view keeps Subject and Size.
        Key(D, Qt::Key_Escape);
    });
    EXPECT_FALSE(ShowColumnsDialog(&Host.Window, view));
    const std::vector<TMailColumnType> kept{mcSubject, mcSize};
    EXPECT_EQ(Kinds(view), kept);
    EXPECT_TRUE(Host.HasFocusBack());
}

// ----- options

TEST_F(BrowserDialogs, TheLevelBarRunsFrom11To100AndOkStoresTheEnds)
{
    // A fresh options folder gives the default level of 90, so both cases below change it.
    TOptions &options = MakeOptions();
    ASSERT_EQ(options.AdvertismentLevel(), 90);
    struct Case {
        Qt::Key key;
        int level;
    } cases[] = {{Qt::Key_Home, 11}, {Qt::Key_End, 100}};
    for (const Case &c : cases) {
        // A new driver each pass; it is destroyed at the end of the pass, putting the previous
        // runner back.
        TDialogDriver driver([&](TDialog &D) {
            EXPECT_EQ(D.PageControl()->currentIndex(), int(opFilter)) << "opened on the filter page";
            auto *bar = Child<QSlider>(D, "AdvertismentLevel");
            ASSERT_NE(bar, nullptr);
            EXPECT_EQ(bar->minimum(), 11);
            EXPECT_EQ(bar->maximum(), 100);
            // The label's mnemonic moves the focus to the bar it names.
            Alt(D, Qt::Key_M);
            ASSERT_EQ(Focused(D), bar);
            Key(D, c.key);
            EXPECT_EQ(bar->value(), c.level);
            // The bar's accessible name is the TrackLabel text for the current level, without its
            // mnemonic ampersand, so a screen reader hears the new value.
            EXPECT_EQ(AccessibleName(bar).toStdString(),
                      LangFormat(QStringLiteral("MDialogs"), QStringLiteral("TrackLabel"), {c.level}).remove(u'&').toStdString());
            Key(D, Qt::Key_Return);
        });
        EXPECT_TRUE(ShowOptionsDialog(&Host.Window, options, opFilter));
        EXPECT_EQ(options.AdvertismentLevel(), c.level);
        // The samples object holds the same level, which shows OK went through the options setter
        // and not only into a field.
        EXPECT_EQ(AdSamples().Level(), c.level) << "through the setter";
        // The saved value is the level as a decimal string; value_or turns a missing entry into an
        // empty string so the comparison fails instead of throwing.
        EXPECT_EQ(Reg().ReadString(OptionsKey(), QStringLiteral("AdvertismentLevel")).value_or(QString()),
                  QString::number(c.level))
            << "saved";
        EXPECT_TRUE(Host.HasFocusBack());
    }
}

TEST_F(BrowserDialogs, OptionsOkAppliesThroughTheSettersAndEscapeChangesNothing)
{
    // The defaults are checked first so each change below is known to be one.
    TOptions &options = MakeOptions();
    ASSERT_FALSE(options.ShowHeader());
    ASSERT_TRUE(options.MarkQuote());
    bool escape = true;
    TDialogDriver driver([&](TDialog &D) {
        EXPECT_EQ(D.PageControl()->currentIndex(), int(opEditor));
        ExpectNamedControls(D);
        // Each page walks its rows in order.
        QWidget *page = D.PageControl()->currentWidget();
        QList<QWidget *> rows;
        // The editor page's rows, in the order a Tab walk must meet them.
        for (const char *name : {"ShowPreview", "DeleteDoubleReturn", "MarkQuote", "ShowHeader", "MarkPreviewAsRead",
                                 "OpenWithAssociatedProgram"})
            rows << page->findChild<QWidget *>(QString::fromLatin1(name));
        const QList<QWidget *> walk = TabWalk(D, rows.first());
        // Only the first entries are compared in order; for OK and Cancel only their presence in
        // the round is checked.
        EXPECT_EQ(walk.mid(0, rows.size()), rows);
        EXPECT_TRUE(walk.contains(D.OkButton()) && walk.contains(D.CancelButton()));

        Alt(D, Qt::Key_H);  // ShowHeader on
        Alt(D, Qt::Key_Q);  // MarkQuote off
        // Alt+K moves to a field whose text Control+A then selects, so the 25 typed next replaces
        // it whole.
        Alt(D, Qt::Key_K);
        Key(D, Qt::Key_A, Qt::ControlModifier);
        Type(D, QStringLiteral("25"));
        // Alt+G switches to the language page, whose mnemonics then apply.
        Alt(D, Qt::Key_G);  // the language page
        EXPECT_EQ(D.PageControl()->currentIndex(), int(opLanguage));
        Alt(D, Qt::Key_B);  // AutoRus on
        Key(D, escape ? Qt::Key_Escape : Qt::Key_Return);
    });
    // Escape: every value stays at its default, and nothing reaches the charset layer.
    EXPECT_FALSE(ShowOptionsDialog(&Host.Window, options, opEditor));
    EXPECT_FALSE(options.ShowHeader());
    EXPECT_TRUE(options.MarkQuote());
    EXPECT_EQ(options.MarkPreviewAsRead(), TOptions::kDefaultMarkPreviewAsRead);
    EXPECT_FALSE(options.AutoRus());
    EXPECT_TRUE(Host.HasFocusBack());

    escape = false;
    // The same keys ending with Return apply all four changes.
    EXPECT_TRUE(ShowOptionsDialog(&Host.Window, options, opEditor));
    EXPECT_TRUE(options.ShowHeader());
    EXPECT_FALSE(options.MarkQuote());
    EXPECT_EQ(options.MarkPreviewAsRead(), 25);
    EXPECT_TRUE(options.AutoRus());
    // AutoRus() is the charset layer's global switch, set by the options setter.
    EXPECT_TRUE(AutoRus()) << "the charset layer's switch, through the setter";
    EXPECT_EQ(Reg().ReadString(OptionsKey(), QStringLiteral("MarkPreviewAsRead")).value_or(QString()),
              QStringLiteral("25"));
    EXPECT_TRUE(Host.HasFocusBack());
    // Turns the global switch back off so later tests start without it.
    options.SetAutoRus(false);
}

TEST_F(BrowserDialogs, TheLanguageRowGoesOntoTheLanguagePageAndStoresOnOk)
{
    TOptions &options = MakeOptions();
    struct TRow : QLineEdit, IStoreValue {
        using QLineEdit::QLineEdit;
        // Called when OK is taken; copies the field's text into the string the test watches.
        void StoreValue() override { *Stored = text(); }
        QString *Stored = nullptr;
    };
    QString stored;
    // The hook runs while the options dialog is built, with the dialog and the options object it
    // edits; the previous hook is kept and restored after the call.
    const TOptionsRowHook previous = SetLanguageRowHook([&](TDialog &D, TOptions &O) {
        EXPECT_EQ(&O, &options);
        auto *row = new TRow(D.Container());
        row->setObjectName(QStringLiteral("LanguageRow"));
        row->Stored = &stored;
        D.PlaceRow(row, QStringLiteral("&Ini file:"));
    });
    TDialogDriver driver([&](TDialog &D) {
        auto *row = Child<QLineEdit>(D, "LanguageRow");
        ASSERT_NE(row, nullptr);
        // The row ends up on the language page, whichever container it was created in.
        EXPECT_EQ(row->parentWidget(), D.PageControl()->widget(opLanguage));
        ExpectNamedControls(D);
        Alt(D, Qt::Key_I);
        Type(D, QStringLiteral("russian.ini"));
        Key(D, Qt::Key_Return);
    });
    // OK calls StoreValue on the row, which fills stored.
    EXPECT_TRUE(ShowOptionsDialog(&Host.Window, options, opLanguage));
    SetLanguageRowHook(previous);
    EXPECT_EQ(stored, QStringLiteral("russian.ini"));
}

// ----- advertisement samples

TEST_F(BrowserDialogs, TheSampleDialogShowsTheClipboardAndStoresEachLineAsASample)
{
    // The samples start empty, so every sample found afterwards came from this dialog.
    TOptions &options = MakeOptions();
    AdSamples().Clear();
    const QString file = options.GetAtcDictFileName();
    // Windows and Unix line ends, an empty line and padded text together, to check the line
    // splitting and trimming.
    QGuiApplication::clipboard()->setText(QStringLiteral("Sent from my phone\r\nUnsubscribe here\n\n  Mailing list footer  "));
    QStringList opened;
    struct TRecordingOpener : TShellOpener {
        QStringList *Opened;
        explicit TRecordingOpener(QStringList *List) : Opened(List) {}
        // Records the file name and reports success instead of opening anything.
        int Open(const QString &FileName) override
        {
            *Opened << FileName;
            return seSuccess;
        }
        int OpenWith(const QString &) override { return seNoAssoc; }
    };
    // The previous opener is handed back as an owning pointer and restored after the second call.
    auto previousOpener = SetShellOpener(std::make_unique<TRecordingOpener>(&opened));
    bool escape = true;
    TDialogDriver driver([&](TDialog &D) {
        auto *memo = Child<QPlainTextEdit>(D, "AdvSample");
        ASSERT_NE(memo, nullptr);
        // The sample field shows the clipboard text with each CR LF turned into LF.
        EXPECT_EQ(memo->toPlainText(), QGuiApplication::clipboard()->text().replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        ExpectNamedControls(D);
        // The round is the sample field, the EditAtc button, then OK and Cancel.
        EXPECT_EQ(TabWalk(D, memo), Expected(D, {memo, Child<QWidget>(D, "EditAtc")}));
        if (escape) {
            Key(D, Qt::Key_Escape);
            return;
        }
        // Alt+E asks the shell opener to open the samples file, which the recording opener only
        // notes.
        Alt(D, Qt::Key_E);
        EXPECT_EQ(opened, QStringList{file});
        memo->setFocus();
        // Control+Return adds a line break instead of pressing the default button; the empty line
        // it leaves is dropped on saving.
        Key(D, Qt::Key_Return, Qt::ControlModifier);  // a line break in the field
        // Two Tabs go from the sample field past EditAtc to OK, and Space presses it.
        Key(D, Qt::Key_Tab);
        Key(D, Qt::Key_Tab);
        ASSERT_EQ(Focused(D), D.OkButton());
        Key(D, Qt::Key_Space);
    });
    // Escape stores no sample.
    EXPECT_FALSE(ShowAddFilterDialog(&Host.Window, file));
    EXPECT_TRUE(AdSamples().Samples().isEmpty());
    EXPECT_TRUE(Host.HasFocusBack());

    escape = false;
    EXPECT_TRUE(ShowAddFilterDialog(&Host.Window, file));
    SetShellOpener(std::move(previousOpener));
    // Each non-empty line becomes one sample, lower-cased and trimmed: the padded footer line
    // comes back as mailing list footer.
    const QStringList expected{QStringLiteral("sent from my phone"), QStringLiteral("unsubscribe here"),
                               QStringLiteral("mailing list footer")};
    EXPECT_EQ(AdSamples().Samples(), expected) << "one sample a line, in memory";
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The file holds one sample per line; empty lines are skipped in the comparison.
    EXPECT_EQ(QString::fromUtf8(saved.readAll()).split(u'\n', Qt::SkipEmptyParts), expected) << "as in the file";
    EXPECT_TRUE(Host.HasFocusBack());
}

// ----- sort

TEST_F(BrowserDialogs, SortTakesTheChosenKeyAndDirectionOnlyOnOk)
{
    // Called before any driver is installed; with no list view there is nothing to sort and the
    // call returns false.
    EXPECT_FALSE(ShowSortDialog(&Host.Window, nullptr)) << "nothing without a list view";
    TMesgListView view;
    ASSERT_EQ(view.MessageSort(), msSubject);
    bool escape = true;
    TDialogDriver driver([&](TDialog &D) {
        auto *sort = Child<QComboBox>(D, "MessageSort");
        ASSERT_NE(sort, nullptr);
        // The box lists every sort key, starting at Subject, the view's current key.
        EXPECT_EQ(sort->count(), MessageSortCount);
        EXPECT_EQ(sort->currentText(), LangText(QStringLiteral("MesgSort"), int(msSubject)));
        ExpectNamedControls(D);
        EXPECT_EQ(TabWalk(D, sort), Expected(D, {sort, Child<QWidget>(D, "InvertSort")}));
        Alt(D, Qt::Key_S);
        // End selects the last entry, date received.
        Key(D, Qt::Key_End);  // date received
        // Alt+R ticks InvertSort.
        Alt(D, Qt::Key_R);
        Key(D, escape ? Qt::Key_Escape : Qt::Key_Return);
    });
    EXPECT_FALSE(ShowSortDialog(&Host.Window, &view));
    EXPECT_EQ(view.MessageSort(), msSubject);
    EXPECT_FALSE(view.InvertSort());
    EXPECT_TRUE(Host.HasFocusBack());
    escape = false;
    EXPECT_TRUE(ShowSortDialog(&Host.Window, &view));
    // Waits for the view to finish sorting before its key and direction are read.
    view.WaitForSort();
    EXPECT_EQ(view.MessageSort(), msDateReceived);
    EXPECT_TRUE(view.InvertSort());
    EXPECT_TRUE(Host.HasFocusBack());
}

// ----- folder names

TEST_F(BrowserDialogs, FolderNamesAreTypedAndCancelGivesNone)
{
    // A history file in the temporary folder, made global so the folder-name box reads and records
    // names there.
    TRegistryFile registry(Dir.filePath(QStringLiteral("history.reg")));
    THistory history(registry, QStringLiteral("software\\Test"));
    SetGlobalHistory(&history);
    struct Case {
        bool rename;
        Qt::Key close;
        QString typed, result;
    } cases[] = {
        {false, Qt::Key_Return, QStringLiteral("Projects"), QStringLiteral("Projects")},
        {false, Qt::Key_Escape, QStringLiteral("Ignored"), QString()},
        {true, Qt::Key_Return, QStringLiteral("Archive 2026"), QStringLiteral("Archive 2026")},
        {true, Qt::Key_Escape, QStringLiteral("Ignored"), QString()},
    };
    // Both dialogs, each closed by Return and by Escape; Escape gives an empty string whatever was
    // typed.
    for (const Case &c : cases) {
        TDialogDriver driver([&](TDialog &D) {
            auto *name = Child<QComboBox>(D, "FolderName");
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(D.windowTitle(), LangText(QStringLiteral("ParaCopier"), c.rename ? 8 : 28));
            // The box's accessible name is the label text for the dialog in use, without its
            // ampersand.
            EXPECT_EQ(AccessibleName(name), LangText(QStringLiteral("ParaCopier"), c.rename ? 15 : 29).remove(u'&'));
            EXPECT_EQ(name->currentText(), c.rename ? QStringLiteral("Old name") : QString());
            ExpectNamedControls(D);
            EXPECT_EQ(Focused(D), name);
            // The old name is selected, so typing replaces it.
            Type(D, c.typed);  // the old name is selected, so typing replaces it
            Key(D, c.close);
        });
        const QString result = c.rename ? AskRenameFolder(&Host.Window, QStringLiteral("Old name"))
                                        : AskNewFolderName(&Host.Window);
        EXPECT_EQ(result, c.result) << c.typed.toStdString();
        EXPECT_TRUE(Host.HasFocusBack());
    }
    // Only the two names taken with Return are recorded, the latest first; neither Ignored is.
    EXPECT_EQ(history.Items(QStringLiteral("Folders")),
              (QStringList{QStringLiteral("Archive 2026"), QStringLiteral("Projects")}));
    // The global history is cleared before the local history object goes out of scope.
    SetGlobalHistory(nullptr);
}

// ----- charset

TEST_F(BrowserDialogs, TheCharsetDialogStartsAtThePreferredFormAndReturnsTheChosenOne)
{
    QStringList names;
    // The charset list has 37 entries, the same count the dialog's box must show.
    FillCharsetList(names);
    ASSERT_EQ(names.size(), 37);
    // The alias latin1 must resolve to a real charset for the dialog to start on it.
    const TIdCharSet alias = CharsetFromName(QStringLiteral("latin1"));
    ASSERT_NE(alias, TIdCharSet::csNone);
    const int start = CharsetListIndex(alias);
    ASSERT_GE(start, 0);
    // Below the last index, so one Down press has an entry to move to.
    ASSERT_LT(start, 36);
    bool escape = true;
    TDialogDriver driver([&](TDialog &D) {
        auto *combo = Child<QComboBox>(D, "Charset");
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->count(), 37);
        EXPECT_EQ(combo->currentIndex(), start);
        // The box may show a different name than latin1; the entry it starts on only has to map to
        // the same preferred charset.
        EXPECT_EQ(PreferredCharset(CharsetFromName(combo->currentText())), PreferredCharset(alias));
        ExpectNamedControls(D);
        EXPECT_EQ(Focused(D), combo);
        Key(D, Qt::Key_Down);
        Key(D, escape ? Qt::Key_Escape : Qt::Key_Return);
    });
    TIdCharSet charset = alias;
    // Escape returns false and leaves the charset as it was.
    EXPECT_FALSE(ChooseCharsetDialog(&Host.Window, charset));
    EXPECT_EQ(charset, alias);
    EXPECT_TRUE(Host.HasFocusBack());
    escape = false;
    EXPECT_TRUE(ChooseCharsetDialog(&Host.Window, charset));
    // Return takes the entry one below the start, the one Down selected.
    EXPECT_EQ(charset, CharsetFromName(names[start + 1]));
    EXPECT_TRUE(Host.HasFocusBack());
}

// ----- favourites

class FavoriteDialogs : public BrowserDialogs {
protected:
    // Two folders at the root, Work and Home, with Work already a favourite on hot key 3, the key
    // the clash test then asks Home to take.
    void SetUp() override
    {
        BrowserDialogs::SetUp();
        Folders = std::make_unique<TOEFolders>();
        Work = Folders->CreateFolder(FOLDERID_ROOT, QStringLiteral("Work"));
        Home = Folders->CreateFolder(FOLDERID_ROOT, QStringLiteral("Home"));
        ASSERT_GT(Work, 0);
        ASSERT_GT(Home, 0);
        Favorites = std::make_unique<TOEFavorites>();
        Favorites->Add(Work, 3);
    }
    void TearDown() override
    {
        // The favourites go before the folders they refer to.
        Favorites.reset();
        Folders.reset();
        BrowserDialogs::TearDown();
    }
    // Chooses "Control+<Slot>" in the hot-key box by keys.
    static void ChooseHotKey(TDialog &D, int Slot)
    {
        // Alt+H focuses the hot-key box; Home selects its first entry, None.
        Alt(D, Qt::Key_H);
        auto *combo = Child<QComboBox>(D, "HotKey");
        ASSERT_EQ(Focused(D), combo);
        Key(D, Qt::Key_Home);
        // Entry 0 is None and entry k+1 is Control+k, so Slot+1 Down presses reach the key: four
        // presses for Control+3, index 4.
        for (int i = 0; i <= Slot; ++i)
            Key(D, Qt::Key_Down);
        ASSERT_EQ(combo->currentText(), QStringLiteral("Control+%1").arg(Slot));
    }

    std::unique_ptr<TOEFolders> Folders;
    std::unique_ptr<TOEFavorites> Favorites;
    TFolderId Work = FOLDERID_NONE, Home = FOLDERID_NONE;
};

TEST_F(FavoriteDialogs, ATakenHotKeyAsksYesMovesItNoLeavesTheNewFolderWithoutOneCancelStays)
{
    struct Case {
        int answer;
        int homeSlot;  // -1: Home was added without a key; -2: not added
        TFolderId slot3;
    };
    // No keeps Home without a key, Yes moves key 3 to Home, Cancel returns to the dialog and adds
    // nothing.
    const Case cases[] = {{mrNo, -1, 0}, {mrYes, 3, 0}, {mrCancel, -2, 0}};
    for (const Case &c : cases) {
        // A fresh favourites list each pass, so Work holds key 3 again.
        Favorites = std::make_unique<TOEFavorites>();
        Favorites->Add(Work, 3);
        // One answer is queued for the single question about the taken key.
        TBoxAnswers boxes(QList<int>{c.answer});
        TDialogDriver driver([&](TDialog &D) {
            EXPECT_EQ(Child<QLineEdit>(D, "FolderName")->text(), QStringLiteral("Home"));
            auto *combo = Child<QComboBox>(D, "HotKey");
            EXPECT_EQ(combo->currentText(), LangText(QStringLiteral("Common"), QStringLiteral("None")));
            // None plus the ten keys Control+0 to Control+9.
            EXPECT_EQ(combo->count(), 11);
            ExpectNamedControls(D);
            auto *folder = Child<QWidget>(D, "FolderName");
            EXPECT_EQ(TabWalk(D, folder), Expected(D, {folder, combo}));
            ChooseHotKey(D, 3);
            Key(D, Qt::Key_Return);
            ASSERT_EQ(boxes.Texts.size(), 1);
            // The question names the folder that holds the key now.
            EXPECT_TRUE(boxes.Texts[0].contains(QStringLiteral("\"Work\""))) << boxes.Texts[0].toStdString();
            if (c.answer == mrCancel) {
                EXPECT_TRUE(D.isVisible()) << "Cancel goes back to the choice";
                // After Cancel the box still shows Control+3, index 4, and Escape then leaves.
                EXPECT_EQ(combo->currentIndex(), 4);
                Key(D, Qt::Key_Escape);
            }
        });
        const bool added = AddFavoriteDialog(&Host.Window, *Favorites, Home, QStringLiteral("Home"));
        // Yes and No both add Home; only Cancel does not.
        EXPECT_EQ(added, c.answer != mrCancel);
        const int home = Favorites->IndexOf(Home);
        // Home not added: key 3 stays with Work.
        if (c.homeSlot == -2) {
            EXPECT_EQ(home, -1);
            EXPECT_EQ(Favorites->HotKeys(3), Work);
        } else {
            ASSERT_GE(home, 0);
            // Yes leaves Home with key 3; No leaves it without one, reported as -1.
            EXPECT_EQ(Favorites->HotKeyOf(home), c.homeSlot);
            EXPECT_EQ(Favorites->HotKeys(3), c.answer == mrYes ? Home : Work);
        }
        EXPECT_TRUE(Host.HasFocusBack());
    }
}

TEST_F(FavoriteDialogs, AFreeHotKeyIsTakenWithoutAQuestionAndTheHotKeyDialogStartsAtTheFolderKey)
{
    // No answers are queued, and the test expects no message at all since key 5 is free.
    TBoxAnswers boxes(QList<int>{});
    TDialogDriver driver([&](TDialog &D) {
        // The same steps serve both dialogs, told apart by their object names.
        if (D.objectName() == QStringLiteral("AddFavoriteDialog")) {
            ChooseHotKey(D, 5);
        } else {
            ASSERT_EQ(D.objectName(), QStringLiteral("HotKeyDialog"));
            auto *combo = Child<QComboBox>(D, "HotKey");
            // The hot-key dialog starts at the folder's present key, Control+5.
            EXPECT_EQ(combo->currentText(), QStringLiteral("Control+5"));
            EXPECT_TRUE(D.findChild<QLabel *>() != nullptr);
            ExpectNamedControls(D);
            Alt(D, Qt::Key_H);
            // A screen reader reads the key with the box and each key chosen by the arrows.
            EXPECT_EQ(combo->accessibleDescription(), QStringLiteral("Control+5"));
            Key(D, Qt::Key_Down);
            EXPECT_EQ(combo->accessibleDescription(), QStringLiteral("Control+6"));
            // Home selects None, and Return below takes it.
            Key(D, Qt::Key_Home);  // None
        }
        Key(D, Qt::Key_Return);
    });
    ASSERT_TRUE(AddFavoriteDialog(&Host.Window, *Favorites, Home, QStringLiteral("Home")));
    EXPECT_TRUE(boxes.Texts.isEmpty());
    EXPECT_EQ(Favorites->HotKeys(5), Home);
    ASSERT_TRUE(FavoriteHotKeyDialog(&Host.Window, *Favorites, Favorites->IndexOf(Home)));
    // None frees key 5, and Home reports no key; Work keeps key 3.
    EXPECT_EQ(Favorites->HotKeys(5), 0) << "None frees the key";
    EXPECT_EQ(Favorites->HotKeyOf(Favorites->IndexOf(Home)), -1);
    EXPECT_EQ(Favorites->HotKeys(3), Work);
}

TEST_F(FavoriteDialogs, OrganisingMovesAndDeletesAtOnceAndOpensTheHotKeyDialog)
{
    // Home is added after Work, without a hot key.
    Favorites->Add(Home);
    int changes = 0;
    // Counts every change the list reports, made at once or not.
    QObject::connect(Favorites.get(), &TOEFavorites::ListChanged, [&] { ++changes; });
    TDialogDriver driver([&](TDialog &D) {
        // The hot-key dialog opened from inside the organiser runs through the same driver and is
        // closed here by its own steps.
        if (D.objectName() == QStringLiteral("HotKeyDialog")) {
            EXPECT_TRUE(D.findChild<QLabel *>()->text().contains(QStringLiteral("Work")));
            ChooseHotKey(D, 7);
            Key(D, Qt::Key_Return);
            return;
        }
        auto *list = Child<QListWidget>(D, "Favorites");
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count(), 2);
        EXPECT_EQ(list->item(0)->text(), QStringLiteral("Work"));
        ExpectNamedControls(D);
        EXPECT_EQ(Focused(D), list);
        // The round is the list, the order buttons, the ShortcutButton, then the dialog's buttons.
        QList<QWidget *> layout{list};
        for (QPushButton *b : D.findChild<TOrderButtons *>()->Buttons())
            layout << b;
        layout << Child<QWidget>(D, "ShortcutButton");
        EXPECT_EQ(TabWalk(D, list), Expected(D, layout));
        list->setFocus();
        // Down selects Home at row 1; Alt+U moves it to row 0 in the favourites at once, not on
        // OK.
        Key(D, Qt::Key_Down);
        Alt(D, Qt::Key_U);  // Home moves up
        EXPECT_EQ(Favorites->FolderIds(0), Home) << "at once";
        EXPECT_EQ(list->currentRow(), 0);
        // Down now reaches Work at row 1, and Alt+K opens the hot-key dialog for it.
        Key(D, Qt::Key_Down);
        Alt(D, Qt::Key_K);  // the hot key of Work
        EXPECT_EQ(Favorites->HotKeys(7), Work);
        // Waits for the organiser to be the active window again after the nested dialog closes, so
        // the next keys reach it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &D; }, testenv::kWaitMs));
        list->setFocus();
        list->setCurrentRow(0);
        // Alt+D deletes the current row, Home, straight from the favourites.
        Alt(D, Qt::Key_D);  // Home goes
        EXPECT_EQ(Favorites->Count(), 1);
        EXPECT_EQ(list->count(), 1);
        // Escape closes the organiser without undoing the changes already made.
        Key(D, Qt::Key_Escape);
    });
    OrganiseFavoritesDialog(&Host.Window, *Favorites);
    EXPECT_EQ(driver.Shown, (QStringList{QStringLiteral("OrganiseFavoritesDialog"), QStringLiteral("HotKeyDialog")}));
    ASSERT_EQ(Favorites->Count(), 1);
    EXPECT_EQ(Favorites->FolderIds(0), Work);
    EXPECT_EQ(Favorites->HotKeys(7), Work);
    // At least one notice each for the move, the hot key and the deletion.
    EXPECT_GE(changes, 3);
    EXPECT_TRUE(Host.HasFocusBack());
}

// ----- the copy and move folder chooser

TEST_F(FavoriteDialogs, TheFolderChooserStartsAtTheLastChoiceAndReturnsTheChosenFolder)
{
    const TFolderId child = Folders->CreateFolder(Work, QStringLiteral("Child"));
    ASSERT_GT(child, 0);
    // The window's own folder tree, given to the chooser; rebuilt so Child is in its model.
    TOETreeView windowTree;
    windowTree.SetFolders(Folders.get());
    windowTree.RebuildTree();
    ASSERT_NE(windowTree.TreeModel()->Find(child), nullptr);

    struct Case {
        bool move;
        TFolderId last, current, start;
        Qt::Key step, close;
        std::optional<TFolderId> result;
    };
    const TFolderId inbox = Folders->OEFindSpecialFolder(sfInbox);
    // A last choice sets where the chooser starts, otherwise the current folder does; Down from
    // Work reaches Child because Work opens expanded, Home from the Inbox reaches the root, and
    // Escape gives no folder.
    const Case cases[] = {
        {true, Work, inbox, Work, Qt::Key_Down, Qt::Key_Return, child},  // Child is below Work, expanded
        {false, FOLDERID_NONE, inbox, inbox, Qt::Key_Home, Qt::Key_Return, FOLDERID_ROOT},
        {true, Home, inbox, Home, Qt::Key_Down, Qt::Key_Escape, std::nullopt},
    };
    for (const Case &c : cases) {
        TDialogDriver driver([&](TDialog &D) {
            EXPECT_EQ(D.windowTitle(), LangText(QStringLiteral("MDialogs"), c.move ? QStringLiteral("TitleMoveTo")
                                                                                  : QStringLiteral("TitleCopyTo")));
            auto *tree = D.findChild<TFolderTreeView *>();
            ASSERT_NE(tree, nullptr);
            ASSERT_NE(tree->SelectedNode(), nullptr);
            EXPECT_EQ(tree->SelectedNode()->FolderId, c.start);
            // Work opens expanded in every case, with its sub-folder shown.
            EXPECT_TRUE(tree->isExpanded(tree->TreeModel()->IndexOf(tree->TreeModel()->Find(Work))));
            ExpectNamedControls(D);
            EXPECT_EQ(Focused(D), tree);
            // The tree alone, then the dialog's buttons.
            EXPECT_EQ(TabWalk(D, tree), Expected(D, {tree}));
            tree->setFocus();
            Key(D, c.step);
            Key(D, c.close);
        });
        // The result is the chosen folder id, or nullopt after Escape.
        EXPECT_EQ(ChooseFolderDialog(&Host.Window, windowTree, c.move, c.last, c.current), c.result);
        EXPECT_TRUE(Host.HasFocusBack());
    }
    // The chooser only reports a folder; Child stays under Work.
    EXPECT_EQ(Folders->FindParentFolder(child), Work) << "choosing moves nothing";
}

// The chooser as a screen reader meets it: its own description (Enter takes a folder; nothing of
// opening folders or of menus), the folder chosen in advance as the focused item when the tree
// has the focus, folders with sub-folders open and folders without any not called "expanded".
TEST_F(FavoriteDialogs, TheFolderChooserIsReadAsAChoiceWithoutExpandedLeaves)
{
    const TFolderId child = Folders->CreateFolder(Work, QStringLiteral("Child"));
    ASSERT_GT(child, 0);
    TOETreeView windowTree;
    windowTree.SetFolders(Folders.get());
    windowTree.RebuildTree();
    const TFolderId inbox = Folders->OEFindSpecialFolder(sfInbox);
    int shown = 0;
    TDialogDriver driver([&](TDialog &D) {
        ++shown;
        auto *tree = D.findChild<TFolderTreeView *>();
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->accessibleDescription(), LangText(QStringLiteral("Hint"), QStringLiteral("FolderChoice")));
        EXPECT_EQ(Focused(D), tree);
        // The text a screen reader gets for a folder's row in the chooser's model.
        auto nameOf = [&](TFolderId Id) {
            const QModelIndex index = tree->TreeModel()->IndexOf(tree->TreeModel()->Find(Id));
            return index.data(Qt::AccessibleTextRole).toString();
        };
        QAccessibleInterface *view = QAccessible::queryAccessibleInterface(tree);
        ASSERT_NE(view, nullptr);
        // With the tree focused, the focused accessible child is the preselected folder, Work.
        QAccessibleInterface *focused = view->focusChild();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->text(QAccessible::Name), nameOf(Work));
        QMap<QString, QAccessible::State> states;
        // Only tree items are kept, keyed by their names; other children of the view are skipped.
        for (int i = 0; i < view->childCount(); ++i)
            if (QAccessibleInterface *cell = view->child(i); cell && cell->role() == QAccessible::TreeItem)
                states.insert(cell->text(QAccessible::Name), cell->state());
        ASSERT_TRUE(states.contains(nameOf(child))) << "Child is shown under Work";
        // Work has a sub-folder and is open; Child and Home have none and must not be reported as
        // expanded.
        EXPECT_TRUE(states.value(nameOf(Work)).expanded);
        EXPECT_FALSE(states.value(nameOf(child)).expanded);
        EXPECT_FALSE(states.value(nameOf(Home)).expanded);
        Key(D, Qt::Key_Escape);
    });
    EXPECT_EQ(ChooseFolderDialog(&Host.Window, windowTree, false, Work, inbox), std::nullopt);
    // Exactly one dialog was opened.
    EXPECT_EQ(shown, 1);
}

// ----- layout

TEST_F(BrowserDialogs, LayoutBoxesFollowTheWindowPropertiesWhateverTheirCase)
{
    TLayoutWindow window;
    bool escape = true;
    TDialogDriver driver([&](TDialog &D) {
        QList<QWidget *> boxes;
        // The last box is spelled with a small b while the window property is ShowStatusBar, so
        // the dialog must match names whatever their case.
        for (const char *name : {"ShowTextToolbar", "ShowTree", "ShowEditor", "ShowStatusbar"}) {
            auto *box = Child<QCheckBox>(D, name);
            ASSERT_NE(box, nullptr) << name;
            // Every box starts ticked because every property of the window starts true.
            EXPECT_TRUE(box->isChecked());
            boxes << box;
        }
        ExpectNamedControls(D);
        EXPECT_EQ(TabWalk(D, boxes.first()), Expected(D, boxes));
        // Alt+F unticks the tree box and Alt+S the status bar box.
        Alt(D, Qt::Key_F);  // the tree off
        Alt(D, Qt::Key_S);  // the status bar off
        Key(D, escape ? Qt::Key_Escape : Qt::Key_Return);
    });
    EXPECT_FALSE(ShowLayoutDialog(&Host.Window, window));
    EXPECT_TRUE(window.Tree());
    EXPECT_TRUE(window.ShowStatusBar);
    // Escape writes nothing, so the tree setter is never called.
    EXPECT_EQ(window.TreeSets, 0);
    EXPECT_TRUE(Host.HasFocusBack());
    escape = false;
    EXPECT_TRUE(ShowLayoutDialog(&Host.Window, window));
    EXPECT_FALSE(window.Tree());
    EXPECT_FALSE(window.ShowStatusBar);
    EXPECT_TRUE(window.ShowTextToolbar);
    EXPECT_TRUE(window.ShowEditor);
    // OK writes the tree property once, through its setter.
    EXPECT_EQ(window.TreeSets, 1) << "through the setter";
    EXPECT_TRUE(Host.HasFocusBack());
}

// ----- the real dialogs behind a browser window's commands

TEST_F(BrowserDialogs, EachBrowserCommandOpensItsRealDialogAndTheFocusGoesBackToTheList)
{
    // The global options object must exist before its favourites are set.
    MakeOptions();
    TOEFavorites favorites;
    ProgramOptions()->SetFavorites(&favorites);
    // The factory is cleared so InstallBrowserCommands installs the real commands; the old factory
    // and hooks are restored at the end.
    const TBrowserCommandsFactory oldFactory = SetBrowserCommandsFactory({});
    InstallBrowserCommands();
    const TBrowserCommandHooks oldCommands = SetBrowserCommandHooks({});
    const TCommonFormHooks oldCommon = SetCommonFormHooks({});
    // Fills the cleared hooks with the real dialogs.
    InstallBrowserDialogs();

    TOEFolders folders;
    const TFolderId inbox = folders.OEFindSpecialFolder(sfInbox);
    // Deleted by hand at the end, before the hooks it uses are put back.
    auto *form = new TTriForm;
    form->SetShowTree(true);
    form->SetShowEditor(true);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form, testenv::kWaitMs));
    form->OeItems()->SetFolderId(inbox);
    // Waits until the Inbox is loaded, so the list the commands act on is ready.
    ASSERT_TRUE(testenv::waitUntil([&] { return form->OeItems()->FolderId() == inbox && !form->OeItems()->Loading(); }));
    QWidget *list = form->ListView();
    list->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == list; }, testenv::kWaitMs));
    EXPECT_NO_SHORTCUT_CLASHES(form);

    // Add-favourite and new-folder dialogs are closed with Return so their effects can be checked;
    // every other dialog is closed with Escape.
    QStringList closedByOk{QStringLiteral("AddFavoriteDialog")};
    TDialogDriver driver([&](TDialog &D) {
        if (D.objectName() == QStringLiteral("NewFolderDialog"))
            Type(D, QStringLiteral("Made here"));
        Key(D, closedByOk.contains(D.objectName()) || D.objectName() == QStringLiteral("NewFolderDialog")
                   ? Qt::Key_Return
                   : Qt::Key_Escape);
    });
    auto *commands = qobject_cast<TBrowserCommands *>(form->Commands());
    ASSERT_NE(commands, nullptr);
    struct Step {
        const char *command;  // triggered as its menu entry does
        Qt::Key key;          // or pressed, with Modifiers, in the list
        Qt::KeyboardModifiers modifiers;
        const char *dialog;
    } const steps[] = {
        {"mColumns", Qt::Key_unknown, {}, "ColumnsDialog"},
        {"mMesgSort", Qt::Key_unknown, {}, "SortDialog"},
        {"mLayout", Qt::Key_unknown, {}, "LayoutDialog"},
        {"AAddFavorites", Qt::Key_unknown, {}, "AddFavoriteDialog"},
        {"AOrganiseFavorites", Qt::Key_unknown, {}, "OrganiseFavoritesDialog"},
        {"mEditorOptions", Qt::Key_unknown, {}, "OptionsDialog"},
        {"MAddFilter", Qt::Key_unknown, {}, "AddFilterDialog"},
        {nullptr, Qt::Key_F7, Qt::ShiftModifier, "NewFolderDialog"},
        {nullptr, Qt::Key_F6, {}, "RenameFolderDialog"},
        {nullptr, Qt::Key_C, Qt::AltModifier | Qt::ShiftModifier, "FolderChoiceDialog"},
    };
    for (const Step &step : steps) {
        const qsizetype before = driver.Shown.size();
        // From this step on, keys go to the tree and the focus is expected back in the tree.
        if (step.key == Qt::Key_F6) {
            // Rename is for an ordinary folder chosen in the tree: the one just made. Copy to
            // goes on from there too (the Inbox is empty: no row to copy).
            TFolderId made = FOLDERID_NONE;
            // The folder made by the previous step is found under the Inbox by its name.
            for (const FOLDERPROPS &f : folders.SubFolders(inbox))
                if (QString::fromStdString(f.szName) == QStringLiteral("Made here"))
                    made = f.dwFolderId;
            ASSERT_NE(made, FOLDERID_NONE);
            auto *tree = form->findChild<TOETreeView *>();
            // The tree learns of the new folder from the store's notice, which may still be on
            // its way: ask again until the folder is there to be chosen.
            ASSERT_TRUE(QTest::qWaitFor([&] {
                if (tree->SelectedNode() && tree->SelectedNode()->FolderId == made)
                    return true;
                // Choosing is tried again on each poll until the tree has the folder and selects
                // it.
                tree->SetFolderId(made);
                return false;
            }, 30000));
            tree->setFocus();
            ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == tree; }, 30000));
            // The rename and copy-to steps then press their keys in the tree and expect the focus
            // back there.
            list = tree;
        }
        if (step.command) {
            // Looked up in the commands object first, then among the form's actions.
            QAction *action = commands->Command(QString::fromLatin1(step.command));
            if (!action)
                action = form->findChild<QAction *>(QString::fromLatin1(step.command));
            ASSERT_NE(action, nullptr) << step.command;
            // Actions are updated before the check, so the enabled state reflects the form as it
            // is now.
            UpdateActions();
            EXPECT_TRUE(action->isEnabled()) << step.command;
            action->trigger();
        } else {
            QTest::keyClick(list, step.key, step.modifiers);
        }
        // Each step opens exactly one dialog, the one named.
        ASSERT_EQ(driver.Shown.size(), before + 1) << step.dialog;
        EXPECT_EQ(driver.Shown.last(), QString::fromLatin1(step.dialog));
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == list; }, testenv::kWaitMs))
            << step.dialog << "; the focus is on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing")
            << ", the active window "
            << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none")
            << ", the modal " << (QApplication::activeModalWidget() ? QApplication::activeModalWidget()->metaObject()->className() : "none");
    }
    // OK in the add-favourite dialog made the Inbox the first favourite.
    EXPECT_EQ(favorites.IndexOf(inbox), 0) << "OK in the add-favourite dialog added the folder";
    bool made = false;
    for (const FOLDERPROPS &f : folders.SubFolders(inbox))
        made = made || QString::fromStdString(f.szName) == QStringLiteral("Made here");
    EXPECT_TRUE(made) << "the name typed made the folder";

    // The form goes before the hooks and the factory are restored, and the favourites before the
    // options stop pointing at them.
    delete form;
    SetCommonFormHooks(oldCommon);
    SetBrowserCommandHooks(oldCommands);
    SetBrowserCommandsFactory(oldFactory);
    ProgramOptions()->SetFavorites(nullptr);
}

// ----- hooks

TEST_F(BrowserDialogs, InstallingPlugsTheDialogsInAndKeepsTheOtherHooks)
{
    int saves = 0;
    TCommonFormHooks mine;
    // The only hook set here, so the test can see it survive InstallBrowserDialogs.
    mine.ChooseSaveFile = [&](QWidget *, const QString &, const QString &, const QString &) {
        ++saves;
        return QString();
    };
    // Installs mine and keeps what was there before.
    const TCommonFormHooks previous = SetCommonFormHooks(mine);
    InstallBrowserDialogs();
    // Restoring the previous hooks hands back the set InstallBrowserDialogs left, to be inspected.
    TCommonFormHooks installed = SetCommonFormHooks(previous);
    ASSERT_TRUE(installed.ChooseCharset && installed.EditorOptions && installed.AddFilterSample);
    ASSERT_TRUE(installed.ChooseSaveFile);
    // Calling the kept save hook reaches the lambda above, so saves becomes 1.
    installed.ChooseSaveFile(nullptr, QString(), QString(), QString());
    EXPECT_EQ(saves, 1);

    // The charset hook is the real dialog.
    TDialogDriver driver([&](TDialog &D) {
        EXPECT_EQ(D.objectName(), QStringLiteral("CharsetDialog"));
        Key(D, Qt::Key_Escape);
    });
    TIdCharSet charset = CharsetFromName(QStringLiteral("utf-8"));
    // The installed hook opens the charset dialog, and Escape makes it return false.
    EXPECT_FALSE(installed.ChooseCharset(&Host.Window, charset));
    EXPECT_EQ(driver.Shown, QStringList{QStringLiteral("CharsetDialog")});
}

#include "MDialogsTest.moc"
