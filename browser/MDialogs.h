#pragma once
// The browser's dialogs, built in code with TDialog (applib/Dialogs.h): the message list's
// columns and sort order, the editor and filter options, a new advertisement sample, the name of
// a new or renamed folder, the charset of the message panel, the favourites and their
// Control+digit hot keys, the folder a copy or move goes to, and the window's layout.
//
// Each dialog is a function that takes what it works on (a list view, a tree, the options, the
// favourites, a window) and needs no browser window: the windows and the tests call the same
// functions. Texts come from the language sections "MDialogs", "MesgSort", "ParaCopier" and
// "FavoritesDlg". Every field is labelled by its buddy label; every dialog gives the focus back
// to the control that had it. OK writes through the bound properties' setters; Cancel (or
// Escape) changes nothing.
//
// InstallBrowserDialogs() plugs the dialogs into the windows' dialog hooks.
#include "applib/Dialogs.h"
#include "applib/OrderListBox.h"
#include "store/MailColumns.h"
#include "store/Utf16Funcs.h"
#include "platform/mailstore.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QListWidget;
class TFolderTreeView;
class TMesgListView;
class TOEFavorites;
class TOptions;

// ----- columns

// The shown columns of a message list, in their order, as an order list box: Add takes the
// column chosen in the list of all columns (Source), Delete and the moves act on the selected
// line. It works on a copy; OK writes the copy to the list view, and refuses a set without a text
// column (the error "MDialogs"/"TextColumns").
class TMesgColListBox : public TOrderListBox {
    Q_OBJECT
public:
    explicit TMesgColListBox(QWidget *Parent = nullptr);

    // The view whose columns are shown and, on OK, replaced.
    void SetListView(TMesgListView *View);
    // The list of all column kinds (in enumeration order) that Add takes its column from.
    void SetSource(QListWidget *Source) { FSource = Source; }
    const TMailColumnsList &Columns() const { return FColumns; }

    QString GetItemText(int Index) const override;
    bool CanDo(int Kind) const override;
    bool CanAdd() const override;
    bool CanDelete(int Index) const override;
    int ItemCount() const override;
    void AddItem() override;
    void DeleteItem(int Index) override;
    void MoveItem(int From, int To) override;

    bool Validate() override;
    void ApplyValue() override;

private:
    int SourceKind() const;

    QPointer<TMesgListView> FView;
    QPointer<QListWidget> FSource;
    TMailColumnsList FColumns;
};

// The columns dialog of View; true when OK changed them.
bool ShowColumnsDialog(QWidget *Parent, TMesgListView &View);

// ----- options and advertisement samples

// The options dialogs: the editor options and filter pages, and the advertisement sample, which
// is written through AdvSample.
class TAtcOptionsDlg : public TDialog {
    Q_OBJECT
    Q_PROPERTY(QString AdvSample READ AdvSample WRITE SetAdvSample)
public:
    explicit TAtcOptionsDlg(const QString &Caption, QWidget *Parent = nullptr);

    QString AdvSample() const { return FAdvSample; }
    // Every non-empty line of Value becomes a sample of its own, and the sample file is saved
    // (EFCreateError when it cannot be: the dialog shows it and stays open).
    void SetAdvSample(const QString &Value);

private:
    QString FAdvSample;
};

enum TOptionsPage { opEditor = 0, opFilter = 1, opLanguage = 2 };

// The options dialog, opened on Page. OK writes the options through their setters and saves
// them; true then.
bool ShowOptionsDialog(QWidget *Parent, TOptions &Options, int Page);

// Adds the language chooser's row to the "Lang" page of the options dialog (the rows go onto that
// page while it runs); a control that has a value to write on OK implements IStoreValue. None by
// default. Returns the previous one.
using TOptionsRowHook = std::function<void(TDialog &Dialog, TOptions &Options)>;
TOptionsRowHook SetLanguageRowHook(TOptionsRowHook Hook);

// The advertisement-sample dialog: a field filled with the clipboard's text, and a button that
// opens the sample file (AtcDictFile) with its program. True when OK added the lines.
bool ShowAddFilterDialog(QWidget *Parent, const QString &AtcDictFile);

// ----- sort order

// The sort dialog of View (its MessageSort and InvertSort); false without a view or on Cancel.
bool ShowSortDialog(QWidget *Parent, TMesgListView *View);

// ----- folder names

// The name of a new folder (the history "Folders" offers earlier names); empty on Cancel.
QString AskNewFolderName(QWidget *Parent);
// The new name of a folder, starting with OldName; empty on Cancel.
QString AskRenameFolder(QWidget *Parent, const QString &OldName);

// ----- charset

// The charset dialog, starting at Charset (its preferred form); on OK Charset is the one chosen.
bool ChooseCharsetDialog(QWidget *Parent, TIdCharSet &Charset);

// ----- favourites

// The hot-key choice: "None", then "Control+0" .. "Control+9" (item = slot + 1). Accepting a key
// another favourite holds asks first: Yes takes it over, No leaves the folder without a key,
// Cancel keeps the dialog open.
class THotKeyCombo : public TVarCombo {
    Q_OBJECT
public:
    // The combo for Folder, starting at Slot (-1: none).
    THotKeyCombo(TOEFavorites &Favorites, TFolderId Folder, int Slot, QWidget *Parent = nullptr);
    // The slot chosen, -1 for none.
    int Slot() const { return currentIndex() - 1; }
    bool Validate() override;

private:
    QPointer<TOEFavorites> FFavorites;
    TFolderId FFolder;
};

class TFavoritesDlg : public TDialog {
    Q_OBJECT
public:
    using TDialog::TDialog;
};

// Adds folder Id (named Name) to Favorites with the chosen hot key; true on OK.
bool AddFavoriteDialog(QWidget *Parent, TOEFavorites &Favorites, TFolderId Id, const QString &Name);
// The hot key of favourite Index; true on OK.
bool FavoriteHotKeyDialog(QWidget *Parent, TOEFavorites &Favorites, int Index);
// The favourites in order: moving or deleting a line changes the list at once; "ShortcutButton"
// opens the hot-key dialog of the selected favourite.
void OrganiseFavoritesDialog(QWidget *Parent, TOEFavorites &Favorites);

// ----- copy and move

// The folder a copy (or move) goes to, from a copy of WindowTree's folders, all expanded, with
// LastChosen (else Current) selected. Nothing on Cancel or when no folder is selected.
std::optional<TFolderId> ChooseFolderDialog(QWidget *Parent, const TFolderTreeView &WindowTree, bool Move,
                                            TFolderId LastChosen, TFolderId Current);

// ----- layout

// Check boxes for Window's Boolean properties ShowTextToolbar, ShowTree, ShowEditor and
// ShowStatusbar (names compared without case; a property the window lacks has no box). OK writes
// them through their setters; true then.
bool ShowLayoutDialog(QWidget *Parent, QObject &Window);

// ----- hooks

// Plugs these dialogs into the windows' dialog hooks: the charset, the editor options and the
// advertisement sample of every window, and the browser commands' folder chooser, folder name,
// columns, sort, layout and favourites. The other hooks stay as they are. Windows read the hooks
// when they build their menus, so this runs before the first window.
void InstallBrowserDialogs();
