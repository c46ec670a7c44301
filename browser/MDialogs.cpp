/*
 * Builds and runs the program's modal dialogs: the message-list column editor, the options and
 * advertisement-sample dialogs, the sort order, folder-name prompts, the charset choice, the
 * favourites dialogs, the copy/move folder chooser and the layout switches. Each dialog opens a
 * TFocusKeeper and a TLangSectionScope for its section, then builds a TDialog and binds its
 * controls to object properties or local variables. On OK those values go back to the object.
 * InstallBrowserDialogs puts these functions into the common-form hooks, the browser command hooks
 * and the language-row hook, and the commands reach them through those hooks. Dialogs that need
 * the options or the favourites get them through ProgramOptions() at call time, so a null options
 * object turns the command into a no-op.
 */
#include "browser/MDialogs.h"

#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/IniProps.h"
#include "applib/MyBoxes.h"
#include "browser/BrowserCommands.h"
#include "browser/Common.h"
#include "browser/GOptions.h"
#include "browser/OptionsDialogs.h"
#include "browser/SpellDlgs.h"
#include "browser/TaskForms.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "store/AdvertismentFilters.h"
#include "store/OEItems.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>

#include <algorithm>

namespace {

// Section names passed to TLangSectionScope, LangText and LangFormat; each dialog's texts come
// from one of them.
const QString kMDialogs = QStringLiteral("MDialogs");
const QString kMesgSort = QStringLiteral("MesgSort");
const QString kParaCopier = QStringLiteral("ParaCopier");
const QString kFavoritesDlg = QStringLiteral("FavoritesDlg");

// Looks the key up through GlobStrings().ValueOf; the key is not checked here.
QString Text(const QString &Key)
{
    return GlobStrings().ValueOf(Key);
}

QString NumberedText(int Number)
{
    // Checks the id with IndexOfId first, so an unknown number gives an empty caption rather than
    // going to Get.
    return GlobStrings().IndexOfId(Number) >= 0 ? GlobStrings().Get(Number) : QString();
}

TOptionsRowHook &LanguageRowHook()
{
    // A function-local static, so the hook exists on first use from either SetLanguageRowHook or
    // ShowOptionsDialog, whichever comes first; it starts empty.
    static TOptionsRowHook hook;
    return hook;
}

// The text of a hot-key slot in the hot-key choice (-1: "None").
QString HotKeyText(int Slot)
{
    // Slot -1 is the first item of the choice; THotKeyCombo builds its items from -1 upward, so
    // item index = slot + 1.
    if (Slot < 0)
        return LangText(QStringLiteral("Common"), QStringLiteral("None"));
    return LangFormat(kFavoritesDlg, QStringLiteral("HotKey"), {Slot});
}

// The buttons' commands follow the list's selected line at once (Move up is off on the first
// line), not only at the next idle pass, so a mnemonic pressed right after an arrow key works.
void FollowList(TOrderButtons *Buttons, QListWidget *List)
{
    // Buttons is the connection's context, so the connection ends with the button group. Only
    // actions that are TAction get UpdateAction; other actions keep their state until the idle
    // pass.
    QObject::connect(List, &QListWidget::currentRowChanged, Buttons, [Buttons] {
        for (QPushButton *b : Buttons->Buttons())
            if (auto *a = qobject_cast<TAction *>(Buttons->ActionOf(b)))
                a->UpdateAction();
    });
}

} // namespace

// ----- columns

TMesgColListBox::TMesgColListBox(QWidget *Parent) : TOrderListBox(Parent)
{
}

// Copies the view's columns, so the dialog edits a copy and the view changes only in ApplyValue. A
// null view leaves FColumns as it was.
void TMesgColListBox::SetListView(TMesgListView *View)
{
    FView = View;
    if (View)
        FColumns.Assign(View->ColumnsList());
    Reload();
}

// The source list's rows are the column kinds in order 0..MailColumnCount-1, because
// ShowColumnsDialog fills it that way. So the current row is the kind, and -1 means no source, no
// selection or a row past the kinds.
int TMesgColListBox::SourceKind() const
{
    if (!FSource)
        return -1;
    const int row = FSource->currentRow();
    return row >= 0 && row < MailColumnCount ? row : -1;
}

// An index outside FColumns gives an empty text, not an error.
QString TMesgColListBox::GetItemText(int Index) const
{
    if (Index < 0 || Index >= FColumns.Count())
        return QString();
    return GetMailColumnName(FColumns.Items(Index), true);
}

bool TMesgColListBox::CanDo(int Kind) const
{
    // There is no properties or default command: only these four kinds get buttons.
    return Kind == okAdd || Kind == okDelete || Kind == okMoveDown || Kind == okMoveUp;
}

bool TMesgColListBox::CanAdd() const
{
    const int kind = SourceKind();
    // A kind already shown cannot be added twice. For example, if kind 3 sits in FColumns, IndexOf
    // returns its row (>= 0) and Add is refused.
    return kind >= 0 && FColumns.IndexOf(TMailColumnType(kind)) < 0;
}

bool TMesgColListBox::CanDelete(int Index) const
{
    return Index >= 0 && Index < FColumns.Count();
}

int TMesgColListBox::ItemCount() const
{
    return FColumns.Count();
}

void TMesgColListBox::AddItem()
{
    if (!CanAdd())
        return;
    // Add returns the new row; Reload rebuilds the lines before that row is selected, so the
    // selection lands on the new column.
    const int row = FColumns.Add(TMailColumnType(SourceKind()));
    Reload();
    setCurrentRow(row);
}

void TMesgColListBox::DeleteItem(int Index)
{
    if (!CanDelete(Index))
        return;
    FColumns.Delete(Index);
    Reload();
}

// Out-of-range indices or From == To change nothing. The move is a remove and an insert on a copy
// of the kinds. For example, [A,B,C] with From 0 and To 2: after erase it is [B,C], after insert
// at 2 it is [B,C,A]. MoveLine then moves the visible line itself instead of reloading the list.
void TMesgColListBox::MoveItem(int From, int To)
{
    const int n = FColumns.Count();
    if (From < 0 || From >= n || To < 0 || To >= n || From == To)
        return;
    std::vector<TMailColumnType> kinds = FColumns.Kinds();
    const TMailColumnType moved = kinds[size_t(From)];
    kinds.erase(kinds.begin() + From);
    kinds.insert(kinds.begin() + To, moved);
    FColumns.Assign(TMailColumnsList(std::move(kinds)));
    MoveLine(From, To);
}

bool TMesgColListBox::Validate()
{
    // The dialog cannot close on OK while no text column is shown; the error box says why and
    // Validate returns false.
    if (FColumns.HasTextColumn())
        return true;
    ShowErrorBox(LangText(kMDialogs, QStringLiteral("TextColumns")));
    return false;
}

void TMesgColListBox::ApplyValue()
{
    // Without a view there is nothing to write to. Otherwise the copy replaces the view's columns
    // and ColumnsChanged tells the view to rebuild.
    if (!FView)
        return;
    FView->ColumnsList().Assign(FColumns);
    FView->ColumnsChanged();
}

bool ShowColumnsDialog(QWidget *Parent, TMesgListView &View)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kMDialogs);
    TDialog dlg(Text(QStringLiteral("ColEditTitle")), Parent);
    dlg.setObjectName(QStringLiteral("ColumnsDialog"));

    // The names are in kind order; SourceKind relies on this to turn a row into a kind.
    QStringList names;
    for (int kind = 0; kind < MailColumnCount; ++kind)
        names << GetMailColumnName(TMailColumnType(kind), true);
    auto *all = new TVarListBox(dlg.Container());
    all->setObjectName(QStringLiteral("AllColumns"));
    all->setSelectionMode(QAbstractItemView::SingleSelection);
    all->addItems(names);
    all->setCurrentRow(0);
    auto *shown = new TMesgColListBox(dlg.Container());
    shown->setObjectName(QStringLiteral("ShownColumns"));
    shown->SetSource(all);
    shown->SetListView(&View);
    // A double click on a column adds it; from the keyboard the Add button does.
    QObject::connect(all, &QListWidget::itemDoubleClicked, shown, [shown] { shown->AddItem(); });

    auto *buttons = new TOrderButtons(dlg.Container());
    buttons->setObjectName(QStringLiteral("ColumnButtons"));
    buttons->setFlat(true);
    buttons->SetListBox(shown);
    // The order of AddButton is the order the buttons appear in.
    for (int kind : {okAdd, okDelete, okMoveUp, okMoveDown})
        buttons->AddButton(kind);
    // The same commands in the list's popup menu (the Menu key, Shift+F10).
    shown->setContextMenuPolicy(Qt::ActionsContextMenu);
    // A button without an action is left out of the popup menu.
    for (QPushButton *b : buttons->Buttons())
        if (QAction *a = buttons->ActionOf(b))
            shown->addAction(a);
    // Add follows the column chosen on the left, Delete and the moves the line on the right.
    FollowList(buttons, all);
    FollowList(buttons, shown);

    // Each list as wide as the widest column name plus margins and a scroll bar.
    const int listWidth = dlg.MaxTextWidth(names) + 4 * dlg.Metrics().AvgCharWidth +
                          dlg.style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Nine character heights tall, so about nine names show at a time.
    const int listHeight = 9 * dlg.Metrics().CharHeight;
    // Each list is fixed at its size (arranged alone, it no longer stretches with the dialog),
    // then the three stand side by side.
    dlg.PlaceRow(all, Text(QStringLiteral("LeftLabel")));
    all->resize(listWidth, listHeight);
    dlg.ArrangeColumns({{all}});
    dlg.PlaceRow(shown, Text(QStringLiteral("RightLabel")));
    shown->resize(listWidth, listHeight);
    dlg.ArrangeColumns({{shown}});
    dlg.PlaceRow(buttons, QString());
    // The group sizes itself around its buttons.
    buttons->SetOrientation(TOrderButtons::orVertical);
    // The last arrangement puts the three fixed-size groups side by side; the earlier per-list
    // arrangements fixed their sizes first.
    dlg.ArrangeColumns({{all}, {shown}, {buttons}});
    return dlg.Execute();
}

// ----- options and advertisement samples

TAtcOptionsDlg::TAtcOptionsDlg(const QString &Caption, QWidget *Parent) : TDialog(Caption, Parent)
{
}

// Stores the raw text, then normalises every line break to "\n" before the samples get it. "\r\n"
// is replaced first, so "a\r\nb" becomes "a\nb"; doing the lone '\r' first would give "a\n\nb", an
// empty sample line.
void TAtcOptionsDlg::SetAdvSample(const QString &Value)
{
    FAdvSample = Value;
    // The clipboard may hold several lines: each is a sample, in memory as in the file.
    QString lines = Value;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(u'\r', u'\n');
    lines.replace(QChar::ParagraphSeparator, u'\n');
    lines.replace(QChar::LineSeparator, u'\n');
    AdSamples().Add(lines);
}

// Returns the hook it replaces, so a caller (a test, for one) can put the old one back.
TOptionsRowHook SetLanguageRowHook(TOptionsRowHook Hook)
{
    TOptionsRowHook previous = LanguageRowHook();
    LanguageRowHook() = std::move(Hook);
    return previous;
}

namespace {

// The label of the advertisement level bar for a given level.
QString TrackText(int Level)
{
    return LangFormat(kMDialogs, QStringLiteral("TrackLabel"), {Level});
}

// A multi-line field bound to a text property: Tab leaves it, OK writes it back.
class TPropMemo : public QPlainTextEdit, public IStoreValue {
public:
    // The object name is the property name. Tab moves the focus instead of inserting a tab, so the
    // field can be left from the keyboard.
    TPropMemo(QObject *Obj, const char *PropName, QWidget *Parent) : QPlainTextEdit(Parent)
    {
        FBinding.Bind(Obj, PropName);
        setObjectName(QString::fromLatin1(PropName));
        setTabChangesFocus(true);
        setPlainText(FBinding.Text());
    }
    // Writes through the meta property, so the object's setter runs rather than a field being set.
    void StoreValue() override { FBinding.Property().write(FBinding.Object(), toPlainText()); }

private:
    TPropBinding FBinding;
};

} // namespace

// Builds three tabs: Editor, AdsFilter and Lang. Returns false on Cancel without saving anything.
// On OK the bound controls have written the options, and they are saved with the favourites.
bool ShowOptionsDialog(QWidget *Parent, TOptions &Options, int Page)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kMDialogs);
    TAtcOptionsDlg dlg(Text(QStringLiteral("OptionsTitle")), Parent);
    dlg.setObjectName(QStringLiteral("OptionsDialog"));

    dlg.AddTabSheet(QStringLiteral("Editor"));
    // The names must match TOptions' Q_PROPERTY names, or the bindings find nothing.
    for (const char *name : {"ShowPreview", "DeleteDoubleReturn", "MarkQuote", "ShowHeader"})
        dlg.AddPropCheck(&Options, name);
    // The range is set only when the editor is a TIntEdit. 0..3600 is what SetMarkPreviewAsRead
    // accepts.
    if (auto *seconds = qobject_cast<TIntEdit *>(dlg.AddPropEdit(&Options, "MarkPreviewAsRead")))
        seconds->SetRange(0, TOptions::kMaxMarkPreviewAsRead);
    dlg.AddPropCheck(&Options, "OpenWithAssociatedProgram");

    dlg.AddTabSheet(QStringLiteral("AdsFilter"));
    dlg.AddPropCheck(&Options, "AdvertismentFilter");
    dlg.AddPropCheck(&Options, "GreetingFilter");
    // The options take only 11..100: a bar reaching below would offer values that are dropped.
    TVarTrackBar *level = dlg.AddTrackBar();
    level->setObjectName(QStringLiteral("AdvertismentLevel"));
    // The bar starts at the current level.
    dlg.SetTrackBarRange(level, Options.AdvertismentLevel(), TOptions::kMinAdvertismentLevel,
                         TOptions::kMaxAdvertismentLevel);
    level->BindProperty(&Options, "AdvertismentLevel");
    // The label is as wide as the wider of the two end texts, so it does not resize or get cut
    // while the bar moves.
    const int labelWidth = dlg.MaxTextWidth({TrackText(TOptions::kMinAdvertismentLevel),
                                             TrackText(TOptions::kMaxAdvertismentLevel)});
    QLabel *levelLabel = dlg.AddLabelFor(level, TrackText(level->value()), labelWidth);
    // The label names the bar, so both say the level the bar is at.
    QObject::connect(level, &QSlider::valueChanged, levelLabel, [level, levelLabel](int Value) {
        levelLabel->setText(TrackText(Value));
        // The '&' of a mnemonic is stripped, so a screen reader does not read it as part of the
        // name.
        level->setAccessibleName(levelLabel->text().remove(u'&'));
    });

    dlg.AddTabSheet(QStringLiteral("Lang"));
    dlg.AddPropCheck(&Options, "AutoRus");
    dlg.AddPropCheck(&Options, "AutoRusHeader");
    // The language row is optional: without a hook the Lang tab has only the two check boxes.
    if (LanguageRowHook())
        LanguageRowHook()(dlg, Options);

    dlg.AddOkCancelButtons();
    // An out-of-range page opens the nearest tab: with three tabs, Page 7 opens tab 2 and Page -1
    // opens tab 0.
    dlg.PageControl()->setCurrentIndex(std::clamp(Page, 0, dlg.PageControl()->count() - 1));
    if (!dlg.ShowModal())
        return false;
    Options.SaveObject(&Options);
    return true;
}

// The memo is bound to the dialog's own "AdvSample" property, so on OK its text reaches
// SetAdvSample and is added to the sample list. The file name is only for the edit button.
bool ShowAddFilterDialog(QWidget *Parent, const QString &AtcDictFile)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kMDialogs);
    TAtcOptionsDlg dlg(Text(QStringLiteral("AddFilter")), Parent);
    dlg.setObjectName(QStringLiteral("AddFilterDialog"));
    const QString caption = Text(QStringLiteral("AdvSample"));
    // The field is 57 average characters wide, right of its label.
    const TDialogMetrics &m = dlg.Metrics();
    // The width is the row's left edge, the label, three characters of gap, 57 characters of field
    // and one character of margin. With AvgCharWidth 7, RowLeft 10 and a 70-pixel label: 10 + 70 +
    // 21 + 399 + 7 = 507.
    dlg.GrowClientWidth(dlg.RowLeft() + dlg.MaxTextWidth({caption}) + 3 * m.AvgCharWidth + 57 * m.AvgCharWidth +
                        m.AvgCharWidth);
    auto *memo = new TPropMemo(&dlg, "AdvSample", dlg.Container());
    // The memo starts with the clipboard's text, fully selected, so typing replaces it and OK
    // takes it as it is.
    if (const QClipboard *clipboard = QGuiApplication::clipboard())
        memo->setPlainText(clipboard->text());
    memo->selectAll();
    dlg.PlaceRow(memo, caption);
    const QString explanation = Text(QStringLiteral("EditButtonLabel"));
    dlg.AddTextLabel(explanation);
    TShellButton *edit = dlg.AddShellButton(Text(QStringLiteral("EditAtc")), AtcDictFile);
    edit->setObjectName(QStringLiteral("EditAtc"));
    edit->setAccessibleDescription(explanation);
    // Without an options folder there is no file to open, so the button stays off.
    edit->setEnabled(!AtcDictFile.isEmpty());
    // Moves the next row below the button, plus half a line of space.
    dlg.SetRowTop(dlg.RowTop() + m.ButtonHeight() + m.CharHeight / 2);
    return dlg.Execute();
}

// ----- sort order

bool ShowSortDialog(QWidget *Parent, TMesgListView *View)
{
    // With no view there is nothing to sort; no dialog is shown.
    if (!View)
        return false;
    TFocusKeeper keeper;
    TLangSectionScope section(kMesgSort);
    TDialog dlg(Text(QStringLiteral("Title")), Parent);
    dlg.setObjectName(QStringLiteral("SortDialog"));
    // The combo and the check write straight to the view's properties.
    dlg.AddPropCombo(View, "MessageSort");
    dlg.AddPropCheck(View, "InvertSort");
    return dlg.Execute();
}

// ----- folder names

namespace {

// Caption and Label are GlobStrings numbers. The history combo writes the entered text into name.
// The result is trimmed, so a name of blanks, like Cancel, gives an empty string, which callers
// read as "no name".
QString AskFolderName(QWidget *Parent, int Caption, int Label, const QString &Start, const char *Name)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kParaCopier);
    TDialog dlg(NumberedText(Caption), Parent);
    dlg.setObjectName(QString::fromLatin1(Name));
    QString name = Start;
    TVarCombo *combo = dlg.AddHistoryCombo(&name, QStringLiteral("Folders"), Label);
    combo->setObjectName(QStringLiteral("FolderName"));
    if (QLineEdit *edit = combo->lineEdit())
        edit->selectAll();
    if (!dlg.Execute())
        return QString();
    // Leading and trailing blanks are removed.
    return name.trimmed();
}

} // namespace

QString AskNewFolderName(QWidget *Parent)
{
    return AskFolderName(Parent, 28, 29, QString(), "NewFolderDialog");
}

QString AskRenameFolder(QWidget *Parent, const QString &OldName)
{
    return AskFolderName(Parent, 8, 15, OldName, "RenameFolderDialog");
}

// ----- charset

bool ChooseCharsetDialog(QWidget *Parent, TIdCharSet &Charset)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kMDialogs);
    TDialog dlg(Text(QStringLiteral("TitleCharset")), Parent);
    dlg.setObjectName(QStringLiteral("CharsetDialog"));
    QStringList names;
    FillCharsetList(names);
    // The current charset by its preferred member; one the list lacks starts at the system's.
    int index = CharsetListIndex(Charset);
    if (index < 0)
        index = std::max(0, CharsetListIndex(SystemCodePage()));
    auto *combo = new TVarCombo(dlg.Container());
    combo->setObjectName(QStringLiteral("Charset"));
    combo->addItems(names);
    // The combo writes its selection into index when the dialog is accepted.
    combo->BindIndexVar(&index);
    dlg.PlaceRow(combo, Text(QStringLiteral("SelectCharset")));
    // Cancel, or an index outside the names, leaves Charset unchanged.
    if (!dlg.Execute() || index < 0 || index >= names.size())
        return false;
    // A listed name the charset layer cannot map (csNone) also leaves Charset as it was.
    const TIdCharSet chosen = CharsetFromName(names[index]);
    if (chosen == TIdCharSet::csNone)
        return false;
    Charset = chosen;
    return true;
}

// ----- favourites

THotKeyCombo::THotKeyCombo(TOEFavorites &Favorites, TFolderId Folder, int Slot, QWidget *Parent)
    : TVarCombo(Parent), FFavorites(&Favorites), FFolder(Folder)
{
    setObjectName(QStringLiteral("HotKey"));
    setEditable(false);
    // Items run from -1 ("None") to HotKeyCount-1, so item i stands for slot i-1.
    for (int slot = -1; slot < TOEFavorites::HotKeyCount; ++slot)
        addItem(HotKeyText(slot));
    // Clamped into range before the +1. With HotKeyCount 10, Slot 99 becomes 9 (item 10), and Slot
    // -5 becomes -1 (item 0, "None").
    setCurrentIndex(std::clamp(Slot, -1, TOEFavorites::HotKeyCount - 1) + 1);
}

// A free slot, "None", a slot the folder already holds, or missing favourites pass at once. A slot
// held by another folder asks first: Yes keeps the choice, No falls back to "None", and Cancel
// keeps the dialog open.
bool THotKeyCombo::Validate()
{
    const int slot = Slot();
    if (!FFavorites || slot < 0)
        return true;
    const TFolderId holder = FFavorites->HotKeys(slot);
    // Folder 0 in a slot means the slot is free.
    if (holder == 0 || holder == FFolder)
        return true;
    const int index = FFavorites->IndexOf(holder);
    // If the holder is not among the favourites, the question is asked with an empty name.
    const QString name = index >= 0 ? FFavorites->Names(index) : QString();
    switch (ConfirmYesNoCancel(LangFormat(kFavoritesDlg, QStringLiteral("ConfirmShortcut"), {name}))) {
    case mrYes:
        return true;
    case mrNo:
        setCurrentIndex(0);
        return true;
    default:
        return false;
    }
}

bool AddFavoriteDialog(QWidget *Parent, TOEFavorites &Favorites, TFolderId Id, const QString &Name)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kFavoritesDlg);
    TFavoritesDlg dlg(Text(QStringLiteral("AddTitle")), Parent);
    dlg.setObjectName(QStringLiteral("AddFavoriteDialog"));
    auto *folder = new TVarEdit(dlg.Container());
    folder->setObjectName(QStringLiteral("FolderName"));
    folder->setText(Name);
    folder->setReadOnly(true);
    // A new favourite starts without a hot key.
    auto *hotKey = new THotKeyCombo(Favorites, Id, -1, dlg.Container());
    dlg.PlaceRow(folder, Text(QStringLiteral("AddLabel")));
    dlg.PlaceRow(hotKey, Text(QStringLiteral("ShortcutLabel")));
    if (!dlg.Execute())
        return false;
    // Added only on OK, with the slot the combo ended on (-1 for none).
    Favorites.Add(Id, hotKey->Slot());
    return true;
}

bool FavoriteHotKeyDialog(QWidget *Parent, TOEFavorites &Favorites, int Index)
{
    // An index outside the list shows nothing and returns false.
    if (Index < 0 || Index >= Favorites.Count())
        return false;
    TFocusKeeper keeper;
    TLangSectionScope section(kFavoritesDlg);
    const TFolderId id = Favorites.FolderIds(Index);
    const int oldSlot = Favorites.HotKeyOf(Index);
    TFavoritesDlg dlg(Text(QStringLiteral("ShortcutTitle")), Parent);
    dlg.setObjectName(QStringLiteral("HotKeyDialog"));
    dlg.AddTextLabel(LangFormat(kFavoritesDlg, QStringLiteral("ShortcutFolder"), {Favorites.Names(Index)}));
    auto *hotKey = new THotKeyCombo(Favorites, id, oldSlot, dlg.Container());
    dlg.PlaceRow(hotKey, Text(QStringLiteral("ShortcutLabel")));
    if (!dlg.Execute())
        return false;
    // A chosen slot goes to this folder. Choosing "None" frees the old slot by giving it folder 0.
    // "None" with no old slot changes nothing.
    const int slot = hotKey->Slot();
    if (slot >= 0)
        Favorites.SetHotKey(slot, id);
    else if (oldSlot >= 0)
        Favorites.SetHotKey(oldSlot, 0);
    return true;
}

namespace {

// The favourites as the lines of an order list box: delete and the moves act on the list itself.
// While the list box makes a change itself, Changing is set: the box moves its own line.
class TFavoritesProvider : public IOrderItemProvider {
public:
    explicit TFavoritesProvider(TOEFavorites &Favorites) : FFavorites(&Favorites) {}
    // Favourites are added elsewhere, so the list offers only delete and the moves, and AddItem
    // refuses.
    bool CanDo(int Kind) const override { return Kind == okDelete || Kind == okMoveDown || Kind == okMoveUp; }
    bool AddItem() override { return false; }
    // False once the favourites are gone (the QPointer is null).
    bool CanDelete(int Index) const override { return FFavorites && Index >= 0 && Index < FFavorites->Count(); }
    void DeleteItem(int Index) override
    {
        if (CanDelete(Index))
            Change([&] { FFavorites->Delete(Index); });
    }
    void MoveItem(int From, int To) override
    {
        if (FFavorites)
            Change([&] { FFavorites->Move(From, To); });
    }
    // Loading, saving, properties and defaults have no meaning for this list; they do nothing.
    void LoadItems(int) override {}
    void SaveItems(int) override {}
    void ItemProperties(int) override {}
    void MakeDefault(int) override {}
    int Count() const override { return FFavorites ? FFavorites->Count() : 0; }
    QString ItemText(int Index) const override { return FFavorites ? FFavorites->Names(Index) : QString(); }

    // Read by the ListChanged handler in OrganiseFavoritesDialog to skip a reload during the box's
    // own change.
    bool Changing = false;

private:
    // Changing is cleared even when the step throws; the exception then goes on to the caller.
    template <class F>
    void Change(F Step)
    {
        Changing = true;
        try {
            Step();
        } catch (...) {
            Changing = false;
            throw;
        }
        Changing = false;
    }

    // Becomes null if the favourites are destroyed, and then every method does nothing and Count
    // is 0.
    QPointer<TOEFavorites> FFavorites;
};

} // namespace

void OrganiseFavoritesDialog(QWidget *Parent, TOEFavorites &Favorites)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kFavoritesDlg);
    TFavoritesDlg dlg(Text(QStringLiteral("OrganiseTitle")), Parent);
    dlg.setObjectName(QStringLiteral("OrganiseFavoritesDialog"));
    auto *list = new TOrderListBox(dlg.Container());
    list->setObjectName(QStringLiteral("Favorites"));
    // Shared, because the ListChanged handler below keeps the provider as well as the list box.
    auto provider = std::make_shared<TFavoritesProvider>(Favorites);
    list->SetProvider(provider);
    dlg.PlaceRow(list, Text(QStringLiteral("ListboxLabel")));

    auto *buttons = new TOrderButtons(dlg.Container());
    buttons->setObjectName(QStringLiteral("FavoriteButtons"));
    buttons->setFlat(true);
    buttons->SetListBox(list);
    for (int kind : {okDelete, okMoveUp, okMoveDown})
        buttons->AddButton(kind);
    dlg.PlaceRow(buttons, QString());
    buttons->SetOrientation(TOrderButtons::orHorizontal);
    dlg.FitControlWidth(buttons);
    // The next row starts below the buttons, plus half a line of space.
    dlg.SetRowTop(buttons->geometry().bottom() + 1 + dlg.Metrics().CharHeight / 2);
    FollowList(buttons, list);
    list->setContextMenuPolicy(Qt::ActionsContextMenu);
    for (QPushButton *b : buttons->Buttons())
        if (QAction *a = buttons->ActionOf(b))
            list->addAction(a);

    QPushButton *shortcut = dlg.AddNamedButton(QStringLiteral("ShortcutButton"));
    // currentRow is -1 without a selection, which FavoriteHotKeyDialog refuses. The reload shows
    // the names and keys as they are after the dialog.
    QObject::connect(shortcut, &QPushButton::clicked, &dlg, [&dlg, &Favorites, list] {
        FavoriteHotKeyDialog(&dlg, Favorites, list->currentRow());
        list->Reload();
    });
    // The button is on only while a line is selected; the direct call sets the starting state.
    const auto enableShortcut = [shortcut, list] { shortcut->setEnabled(list->currentRow() >= 0); };
    QObject::connect(list, &QListWidget::currentRowChanged, shortcut, enableShortcut);
    enableShortcut();
    // The list follows changes made elsewhere (a folder that went, a key given in the hot-key
    // dialog).
    QObject::connect(&Favorites, &TOEFavorites::ListChanged, list, [list, provider] {
        // A change made by the box itself is skipped, because the box has already moved or removed
        // its own line.
        if (!provider->Changing)
            list->Reload();
    });

    dlg.AddCloseButton();
    // There is no Cancel: deletes, moves and hot keys have changed the favourites as they were
    // made.
    dlg.ShowModal();
}

// ----- copy and move

namespace {

// The folder chooser's tree: a copy of the window's folders to pick from, without the folder
// commands, drags and drops of the window's tree, and described as a choice (Enter chooses).
class TFolderChoiceTree : public TOETreeView {
public:
    explicit TFolderChoiceTree(QWidget *Parent) : TOETreeView(Parent)
    {
        setObjectName(QStringLiteral("FolderChoice"));
        // Drags and drops are switched off on the view, its viewport and in the mode, so nothing
        // can be moved from the chooser.
        setDragEnabled(false);
        setAcceptDrops(false);
        viewport()->setAcceptDrops(false);
        setDragDropMode(QAbstractItemView::NoDragDrop);
        setContextMenuPolicy(Qt::NoContextMenu);
        Describe();
    }

    // Every folder with sub-folders open; a folder without any stays as it is (a screen reader
    // would call an opened leaf "expanded").
    void ExpandParents(const QModelIndex &Parent = QModelIndex())
    {
        // Depth first: each folder with children is expanded, then its children are handled the
        // same way.
        for (int row = 0; row < model()->rowCount(Parent); ++row) {
            const QModelIndex index = model()->index(row, 0, Parent);
            if (model()->rowCount(index) > 0) {
                expand(index);
                ExpandParents(index);
            }
        }
    }

protected:
    // Goes straight to QTreeView's handler, so the window tree's own key handling in TOETreeView
    // is skipped here.
    void keyPressEvent(QKeyEvent *Event) override { QTreeView::keyPressEvent(Event); }
    // Ignored, so no menu opens.
    void contextMenuEvent(QContextMenuEvent *Event) override { Event->ignore(); }
    // The folder chosen in advance is current before the tree has the focus, and Qt tells a
    // screen reader only of a change of the current folder: it is told again once the tree has
    // the focus, after Qt has told of the tree itself (which it does when this returns), so the
    // folder is heard right after the tree.
    void focusInEvent(QFocusEvent *Event) override
    {
        TOETreeView::focusInEvent(Event);
        // Queued, so it runs after the focus event has been handled. It checks that the tree still
        // has the focus then, and tells again of the same current folder (old and new index are
        // the same).
        QMetaObject::invokeMethod(this, [this] {
            if (hasFocus() && currentIndex().isValid())
                QTreeView::currentChanged(currentIndex(), currentIndex());
        }, Qt::QueuedConnection);
    }
    void changeEvent(QEvent *Event) override
    {
        TOETreeView::changeEvent(Event);
        // The description follows a change of the program's language.
        if (Event->type() == QEvent::LanguageChange)
            Describe();
    }

private:
    void Describe() { setAccessibleDescription(LangText(QStringLiteral("Hint"), QStringLiteral("FolderChoice"))); }
};

} // namespace

// Picks from a copy of the window's folders. It starts at LastChosen when that is set and present
// in the copy, otherwise at Current. Cancel or no selection gives nullopt.
std::optional<TFolderId> ChooseFolderDialog(QWidget *Parent, const TFolderTreeView &WindowTree, bool Move,
                                            TFolderId LastChosen, TFolderId Current)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kMDialogs);
    TDialog dlg(Text(Move ? QStringLiteral("TitleMoveTo") : QStringLiteral("TitleCopyTo")), Parent);
    dlg.setObjectName(QStringLiteral("FolderChoiceDialog"));
    auto *tree = new TFolderChoiceTree(dlg.Container());
    if (const TFolderNode *root = WindowTree.TreeModel()->RootNode())
        tree->TreeModel()->AssignTree(*root);
    tree->ExpandParents();
    tree->SelectFolderId(LastChosen != FOLDERID_NONE && tree->TreeModel()->Find(LastChosen) ? LastChosen : Current);
    dlg.PlaceRow(tree, Text(QStringLiteral("SelectFolder")));
    // 32 average characters wide and nine rows high, right of its label.
    const TDialogMetrics &m = dlg.Metrics();
    // With no rows, sizeHintForRow gives no usable height, so the row is at least one character
    // high. For example, CharHeight 16 and row height 20 give 9 * 20 = 180 plus the frame.
    const int rowHeight = std::max(m.CharHeight, tree->sizeHintForRow(0));
    QRect g = tree->geometry();
    g.setHeight(9 * rowHeight + 2 * tree->frameWidth());
    g.setWidth(32 * m.AvgCharWidth);
    tree->setGeometry(g);
    dlg.ArrangeColumns({{tree}});
    if (!dlg.Execute())
        return std::nullopt;
    // A tree with nothing selected gives no folder even after OK.
    const TFolderNode *chosen = tree->SelectedNode();
    if (!chosen)
        return std::nullopt;
    return chosen->FolderId;
}

// ----- layout

bool ShowLayoutDialog(QWidget *Parent, QObject &Window)
{
    TFocusKeeper keeper;
    TLangSectionScope section(kMDialogs);
    TDialog dlg(Text(QStringLiteral("ViewsTitle")), Parent);
    dlg.setObjectName(QStringLiteral("LayoutDialog"));
    // Only the switches the window has, matched regardless of case, are offered; a window with
    // none gets a dialog without check boxes.
    for (const char *name : {"ShowTextToolbar", "ShowTree", "ShowEditor", "ShowStatusbar"})
        if (IndexOfPropertyNoCase(Window.metaObject(), name) >= 0)
            dlg.AddPropCheck(&Window, name);
    return dlg.Execute();
}

// ----- hooks

void InstallBrowserDialogs()
{
    // Passing {} returns the installed hooks. Three are changed and all are set back, so the other
    // hooks are kept.
    TCommonFormHooks hooks = SetCommonFormHooks({});
    hooks.ChooseCharset = [](QWidget *Parent, TIdCharSet &Charset) { return ChooseCharsetDialog(Parent, Charset); };
    hooks.EditorOptions = [](QWidget *Parent, int Page) {
        if (TOptions *options = ProgramOptions())
            ShowOptionsDialog(Parent, *options, Page);
    };
    hooks.AddFilterSample = [](QWidget *Parent) {
        TOptions *options = ProgramOptions();
        // Without the options object, the sample list's own file name is used for the edit button.
        ShowAddFilterDialog(Parent, options ? options->GetAtcDictFileName() : AdSamples().FileName());
    };
    SetCommonFormHooks(std::move(hooks));

    // The same pattern: the current command hooks are taken, filled in and set back.
    TBrowserCommandHooks commands = SetBrowserCommandHooks({});
    commands.ChooseFolder = [](QWidget *Parent, TOETreeView *Tree, bool Move, TFolderId &Folder) {
        // Without a tree there are no folders to choose from.
        if (!Tree)
            return false;
        // The command passes the folder chosen last (else its own) as the one to start at.
        const std::optional<TFolderId> chosen = ChooseFolderDialog(Parent, *Tree, Move, Folder, Folder);
        if (!chosen)
            return false;
        Folder = *chosen;
        return true;
    };
    commands.FolderName = [](QWidget *Parent, QString &Name) {
        // An empty name asks for a new folder, any other renames the folder of that name.
        const QString chosen = Name.isEmpty() ? AskNewFolderName(Parent) : AskRenameFolder(Parent, Name);
        if (chosen.isEmpty())
            return false;
        Name = chosen;
        return true;
    };
    // A null list gives false without a dialog.
    commands.Columns = [](QWidget *Parent, TMesgListView *List) { return List && ShowColumnsDialog(Parent, *List); };
    commands.Sort = [](QWidget *Parent, TMesgListView *List) { return ShowSortDialog(Parent, List); };
    commands.Layout = [](QWidget *Window) { return Window && ShowLayoutDialog(Window, *Window); };
    commands.AddFavorite = [](QWidget *Parent, TFolderId Id) {
        TOptions *options = ProgramOptions();
        TOEFavorites *favorites = options ? options->Favorites() : nullptr;
        if (!favorites)
            return;
        FOLDERPROPS props;
        // If the folder's properties cannot be read, the dialog shows an empty name but still adds
        // the favourite.
        const QString name =
            favorites->GetFolderProps(Id, props) == srOk ? QString::fromStdString(props.szName) : QString();
        AddFavoriteDialog(Parent, *favorites, Id, name);
    };
    commands.OrganiseFavorites = [](QWidget *Parent) {
        TOptions *options = ProgramOptions();
        // Without the options object or its favourites, the command does nothing.
        if (TOEFavorites *favorites = options ? options->Favorites() : nullptr)
            OrganiseFavoritesDialog(Parent, *favorites);
    };
    commands.SpellCheck = [](QWidget *Parent, TWideRichEdit *Edit) { return Edit && RunSpellCheck(Edit, Parent); };
    commands.SpellCheckOptions = [](QWidget *Parent) { ShowSpellCheckOptions(Parent); };
    SetBrowserCommandHooks(std::move(commands));

    // The options dialog's Lang tab gets its language row from AddLanguageRow; the options object
    // itself is not used.
    SetLanguageRowHook([](TDialog &Dialog, TOptions &) { AddLanguageRow(Dialog); });
}
