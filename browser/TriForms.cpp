#include <gmime/gmime.h>  // before Qt (GLib uses the name "signals")

#include "browser/TriForms.h"

#include "applib/ExtStreams.h"
#include "applib/FileUtils.h"
#include "applib/FocusAnnouncer.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/GlobVars.h"
#include "applib/MessageBeep.h"
#include "applib/MyBoxes.h"
#include "applib/Streams.h"
#include "applib/WideFormat.h"
#include "browser/GOptions.h"
#include "browser/MEditForms.h"
#include "browser/MEditors.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "platform/mailstore.h"
#include "store/MimeMessage.h"
#include "store/OEItems.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QLayout>
#include <QSplitter>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include <chrono>
#include <map>
#include <mutex>
#include <unordered_set>

namespace {

const QString kSection = QStringLiteral("MesgTrailmap");
constexpr int kMarkReadInterval = 2000;  // ms between the mark-read ticks
constexpr int kResizeSettle = 200;       // ms without a resize before the columns are fitted
constexpr int kListChangedPace = 100;    // ms at most between a count change and the status bar

std::int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TMonotonicClock &Clock()
{
    static TMonotonicClock clock;
    return clock;
}

std::int64_t Now()
{
    return Clock() ? Clock()() : SteadyMs();
}

TAccessibleNotifier &AccessibleNotifier()
{
    static TAccessibleNotifier notifier;
    return notifier;
}

void Notify(QAccessibleEvent *Event)
{
    if (AccessibleNotifier())
        AccessibleNotifier()(Event);
    else
        QAccessible::updateAccessibility(Event);
}

TBrowserCommandsFactory &CommandsFactory()
{
    static TBrowserCommandsFactory factory;
    return factory;
}

struct TBrowserClass {
    QString Name;
    TBrowserFactory Factory;
};

TBrowserClass &CurrentBrowserClass()
{
    static TBrowserClass current{QStringLiteral("TTriForm"), [] { return new TTriForm; }};
    return current;
}

bool OnMainThread()
{
    return QThread::currentThread() == qApp->thread();
}

} // namespace

// ----- hooks and the browser class

TMonotonicClock SetTriFormClock(TMonotonicClock NewClock)
{
    TMonotonicClock old = Clock();
    Clock() = std::move(NewClock);
    return old;
}

TAccessibleNotifier SetAccessibleNotifier(TAccessibleNotifier Notifier)
{
    TAccessibleNotifier old = AccessibleNotifier();
    AccessibleNotifier() = std::move(Notifier);
    return old;
}

TBrowserCommandsFactory SetBrowserCommandsFactory(TBrowserCommandsFactory Factory)
{
    TBrowserCommandsFactory old = CommandsFactory();
    CommandsFactory() = std::move(Factory);
    return old;
}

void RegisterBrowserClass(const QString &ClassName, TBrowserFactory Factory)
{
    CurrentBrowserClass() = TBrowserClass{ClassName, Factory};
    RegisterRestorableForm(ClassName, [Factory]() -> TTaskForm * { return Factory(); });
    // A set saved with the plain browser opens as the browser of today's class.
    if (ClassName != QLatin1String("TTriForm"))
        RegisterRestorableForm(QStringLiteral("TTriForm"), [] { return static_cast<TTaskForm *>(NewBrowserWindow()); });
}

QString BrowserClassName()
{
    return CurrentBrowserClass().Name;
}

TTriForm *NewBrowserWindow()
{
    return CurrentBrowserClass().Factory();
}

TTriForm *OpenFirstBrowser()
{
    TTriForm *form = NewBrowserWindow();
    form->SetShowTree(true);
    form->SetShowEditor(true);
    form->SetShowTextToolbar(true);
    form->SetShowStatusBar(true);
    form->OeItems()->GoToInbox();
    form->show();
    form->raise();
    form->activateWindow();
    form->ListView()->setFocus(Qt::OtherFocusReason);
    return form;
}

namespace {
// Registered before main runs, as every class of the window set is.
const bool kRegistered = [] {
    RegisterRestorableForm(QStringLiteral("TTriForm"), [] { return static_cast<TTaskForm *>(NewBrowserWindow()); });
    return true;
}();
} // namespace

// ----- what the window hears from its list

class TTriFormWatcher : public IVirtItemsObserver {
public:
    explicit TTriFormWatcher(TTriForm *Form) : FForm(Form) {}
    void ItemsCountChanged(TVirtItems *, bool) override { FForm->ListChangedNotice(); }
    void ItemsRowsChanged(TVirtItems *, int) override { FForm->FocusedRowChanged(); }
    void ItemsBeginViewUpdate(TVirtItems *) override {}
    void ItemsEndViewUpdate(TVirtItems *) override {}
    void ItemsReselect(TVirtItems *) override {}
    void ItemsNotice(TVirtItems *, QEvent::Type Notice) override
    {
        if (Notice == WM_UPDATE_STATUSBAR)
            FForm->ListChangedNotice();
    }
    void ItemsDestroyed(TVirtItems *) override { FGone = true; }
    bool Gone() const { return FGone; }

private:
    TTriForm *FForm;
    bool FGone = false;
};

// ----- TTriForm

TTriForm::TTriForm(QWidget *Parent)
    : TCommonForm(Parent), FItems(std::make_unique<TOeMesgItems>()), FPreview(std::make_shared<TMesgPreview>())
{
    setObjectName(QStringLiteral("TriForm"));
    InstallFocusAnnouncer();
    BuildPanes();
    HookItems();
    if (CommandsFactory())
        FCommands = CommandsFactory()(this);
    AddTextToolbarButtons();
    TranslateMenus();
    UpdateTabOrder();
    FListView->setFocus(Qt::OtherFocusReason);
}

TTriForm::~TTriForm()
{
    FMarkReadTimer->stop();
    FEditorRow.reset();
    if (FWatcher && !FWatcher->Gone())
        FItems->RemoveObserver(FWatcher.get());
    // The panes go before the list they show, and the list (its parser first) before the
    // summary builder its parser uses.
    delete FTree;
    delete FQuickEditor;
    FListView->SetMesgItems(nullptr);
    FItems.reset();
}

void TTriForm::BuildPanes()
{
    FTextToolbar = new QToolBar(this);
    FTextToolbar->setObjectName(QStringLiteral("TextToolbar"));
    FTextToolbar->setAccessibleName(LangText(QStringLiteral("TriForm"), QStringLiteral("TextToolbar")));
    addToolBar(Qt::TopToolBarArea, FTextToolbar);

    FHorzSplitter = new QSplitter(Qt::Vertical, this);
    FHorzSplitter->setObjectName(QStringLiteral("HorzSplitter"));
    FHorzSplitter->setChildrenCollapsible(false);
    FVertSplitter = new QSplitter(Qt::Horizontal, FHorzSplitter);
    FVertSplitter->setObjectName(QStringLiteral("Listpanel"));
    FVertSplitter->setChildrenCollapsible(false);
    FHorzSplitter->addWidget(FVertSplitter);
    setCentralWidget(FHorzSplitter);

    FListView = new TMesgListView(FVertSplitter);
    FListView->setObjectName(QStringLiteral("ListView"));
    FVertSplitter->addWidget(FListView);
    setFocusProxy(nullptr);

    FMarkReadTimer = new QTimer(this);
    FMarkReadTimer->setInterval(kMarkReadInterval);
    connect(FMarkReadTimer, &QTimer::timeout, this, [this] { MarkReadTick(); });
    FListChangedTimer = new QTimer(this);
    FListChangedTimer->setSingleShot(true);
    FListChangedTimer->setInterval(kListChangedPace);
    connect(FListChangedTimer, &QTimer::timeout, this, [this] { ListChanged(); });
    FResizeTimer = new QTimer(this);
    FResizeTimer->setSingleShot(true);
    FResizeTimer->setInterval(kResizeSettle);
    connect(FResizeTimer, &QTimer::timeout, this, [this] { PostFitColumns(); });

}

void TTriForm::AddTextToolbarButtons()
{
    // The commands own the actions; the tool bar shows those of them it has buttons for.
    for (const char *name : {"APrevMsgButton", "aNextMsgButton", "AEditCopy", "AEditCut", "AEditPaste", "AEditDelete"})
        if (QAction *action = findChild<QAction *>(QString::fromLatin1(name)))
            FTextToolbar->addAction(action);
}

void TTriForm::HookItems()
{
    FListView->SetMesgItems(FItems.get());
    FListView->OnRowChanged = [this](TMesgListView *, int Row) { ListSelectItem(Row); };
    FListView->OnOpenRow = [this](TMesgListView *, int Row) { OpenMessage(Row); };
    FListView->OnItemText = [this](TMesgListView *, TVirtItem *Item, QString &Text) { ItemText(Item, Text); };

    // Parser threads build the summaries with the window's own builder (no widget).
    FItems->OnSummaryText = [this](const TMimeMessage &Msg) {
        std::shared_ptr<const TMesgPreview> preview = std::atomic_load(&FPreview);
        QString text;
        preview->GetSummaryText(Msg, text);
        return text;
    };
    FItems->OnConfirmDelete = [this](TOeMesgItems *) { return ConfirmParaCopier(); };
    FItems->OnFolderChanged = [this](TOeMesgItems *) { FolderOpened(); };
    // A folder switch loads the folder right here, pumping events as it goes: the window keeps
    // count of it, so that a close asked meanwhile can wait for it to unwind.
    FItems->Folders().OnFolderOpened = [this](TOEFolders *, TFolderId Id) {
        // Each load's summaries follow the filter options as they are now; a worker still
        // holding the previous builder finishes with it.
        std::atomic_store(&FPreview, std::shared_ptr<const TMesgPreview>(std::make_shared<TMesgPreview>()));
        RunAsLoad([this, Id] { FItems->FolderOpened(Id); });
    };
    FWatcher = std::make_unique<TTriFormWatcher>(this);
    FItems->AddObserver(FWatcher.get());
}

// ----- panes

bool TTriForm::ShowTextToolbar() const
{
    return !FTextToolbar->isHidden();
}

void TTriForm::SetShowTextToolbar(bool Show)
{
    FTextToolbar->setVisible(Show);
}

void TTriForm::SetShowTree(bool Show)
{
    if (Show == ShowTree())
        return;
    if (Show) {
        auto *tree = new TOETreeView(FVertSplitter);
        tree->setObjectName(QStringLiteral("FolderTree"));
        FVertSplitter->insertWidget(0, tree);
        tree->SetListView(FListView);
        FTree = tree;
        // A splitter shares out its space in the proportion of the sizes given, now and when
        // the window first gets its size.
        const int w = ClientArea().width();
        SetFirstPaneSize(FVertSplitter, w - MulDiv(100, w, 162), w);
    } else {
        FTree->SetListView(nullptr);
        delete FTree;
    }
    UpdateTabOrder();
    emit PanesChanged();
}

void TTriForm::SetShowEditor(bool Show)
{
    if (Show == ShowEditor())
        return;
    if (Show) {
        auto *editor = new TQuickMesgEditor(FHorzSplitter);
        editor->setObjectName(QStringLiteral("QuickEditor"));
        // The editor's fields would otherwise hold the list to less than half of a small
        // window; the user moves the splitter to see more of either.
        editor->setMinimumHeight(2 * fontMetrics().height());
        FHorzSplitter->addWidget(editor);
        FQuickEditor = editor;
        const int h = ClientArea().height();
        SetFirstPaneSize(FHorzSplitter, h / 2, h);
        if (FListView->CurrentItemIndex() >= 0)
            LoadRow(FListView->CurrentItemIndex());
        FMarkReadTimer->start();
    } else {
        FMarkReadTimer->stop();
        FSelectionTimeSet = false;
        FEditorRow.reset();
        delete FQuickEditor;
    }
    SetEditor(FQuickEditor.data());
    UpdateTabOrder();
    emit PanesChanged();
}

QSize TTriForm::ClientArea()
{
    if (layout())
        layout()->activate();  // the area the window's size gives, also before it is shown
    return FHorzSplitter->size();
}

void TTriForm::SetFirstPaneSize(QSplitter *Splitter, int First, int Whole)
{
    // The splitter's own space leaves out its handle; a hidden one has none yet and takes the
    // two sizes as a proportion.
    const QList<int> sizes = Splitter->sizes();
    int space = 0;
    for (int size : sizes)
        space += size;
    if (space <= 0)
        space = Whole;
    Splitter->setSizes({First, std::max(1, space - First)});
}

void TTriForm::UpdateTabOrder()
{
    QList<QWidget *> order;
    if (FTree)
        order << FTree;
    order << FListView;
    if (FQuickEditor)
        order << FQuickEditor;
    for (int i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

// ----- folders

void TTriForm::GoToFolder(TFolderId Id)
{
    if (FTree && FTree->hasFocus())
        FTree->SetFolderId(Id);
    else
        FItems->SetFolderId(Id);
}

void TTriForm::FolderOpened()
{
    FSelectionTimeSet = false;
    {
        std::lock_guard lock(FFilledMutex);
        FFilled.clear();
    }
    emit FolderChanged(FItems->FolderId());
}

void TTriForm::RunAsLoad(const std::function<void()> &Work)
{
    // A folder switch posted before the window closed may come after: its load would pump
    // events, and the window's pending deletion would run under it.
    if (FClosed)
        return;
    ++FLoadDepth;
    struct TLeave {
        TTriForm *Form;
        ~TLeave() { Form->LoadEnded(); }
    } leave{this};
    Work();
}

void TTriForm::LoadEnded()
{
    if (--FLoadDepth > 0)
        return;
    if (FDeleteAfterLoad) {
        deleteLater();  // the load has unwound: nothing of the window is on the stack any more
        return;
    }
    // Rows that became current while the list loaded were not shown: show the current one now.
    if (FQuickEditor && !FEditorRow && FListView->CurrentItemIndex() >= 0)
        LoadRow(FListView->CurrentItemIndex());
    ListChanged();
}

QString TTriForm::GetDocumentTitle() const
{
    return FItems->Title();
}

TMesgItem *TTriForm::CurrentRow() const
{
    return dynamic_cast<TMesgItem *>(FListView->CurrentItem());
}

// ----- selection, editor and mark-read

bool TTriForm::EditorModified() const
{
    return FQuickEditor && !FQuickEditor->ReadOnly() && FQuickEditor->Modified();
}

bool TTriForm::ListSelectItem(int Row)
{
    if (TMesgItems::ApplicationTerminating() || FRestoringSelection)
        return true;
    auto *left = static_cast<TMesgItem *>(FEditorRow.get());
    const TSyncItemRef arriving(Row >= 0 ? FItems->LockItem(Row) : nullptr);
    const bool leaving = left && arriving.get() != left;
    if (leaving && EditorModified()) {
        TFocusKeeper keeper;
        switch (ConfirmYesNoCancel(LangText(kSection, QStringLiteral("Confirm")))) {
        case mrYes:
            if (SaveEditorTo(left))
                break;
            [[fallthrough]];  // not saved: the edit stays where it is
        case mrCancel:
        default:
            RestoreSelection();
            return false;
        case mrNo:
            FQuickEditor->DropChanges();
            break;
        }
    }
    LoadRow(Row);
    FocusedRowChanged();
    return true;
}

void TTriForm::RestoreSelection()
{
    // The view is in the middle of moving its current row: it goes back once that is done.
    QPointer<TTriForm> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self || !self->FEditorRow)
            return;
        const int index = self->FItems->IndexOf(self->FEditorRow.get());
        if (index < 0)
            return;
        self->FRestoringSelection = true;
        self->FListView->SetItemIndex(index);
        self->FRestoringSelection = false;
    });
}

void TTriForm::LoadRow(int Row)
{
    if (!FQuickEditor || PreviewHeld())
        return;
    TSyncItemRef ref(Row >= 0 ? FItems->LockItem(Row) : nullptr);
    auto *row = dynamic_cast<TMesgItem *>(ref.get());
    if (!row || FItems->Loading()) {
        FEditorRow.reset();
        FSelectionTimeSet = false;
        return;
    }
    try {
        LoadItemToEditor(row, FQuickEditor);
    } catch (const EMesgError &) {
        FQuickEditor->ClearMessage();  // the message went meanwhile: its notice removes the row
    }
    if (FQuickEditor->Message())
        FillRowFromMessage(row, *FQuickEditor->Message());
    FEditorRow = std::move(ref);
    FSelectionTime = Now();
    FSelectionTimeSet = true;
}

bool TTriForm::SaveEditorTo(TMesgItem *Row)
{
    auto *row = dynamic_cast<TOeMesgItem *>(Row);
    auto *editor = FQuickEditor.data();
    if (!row || !editor)
        return false;
    try {
        TFastMemoryStream stream;  // a fresh stream: nothing of an older, longer text stays
        editor->SaveToStream(stream);
        row->ReplaceMessage(stream);
        editor->DropChanges();
        return true;
    } catch (...) {
        TFocusKeeper keeper;
        ShowErrorBox(ExceptionText(std::current_exception()));
        return false;
    }
}

void TTriForm::MarkReadTick()
{
    if (!FSelectionTimeSet || !FQuickEditor || !FEditorRow)
        return;
    auto *row = static_cast<TMesgItem *>(FEditorRow.get());
    if (!(row->Flags & mfUnread)) {
        FSelectionTimeSet = false;
        return;
    }
    const TOptions *options = ProgramOptions();
    const std::int64_t wait = std::int64_t(options ? options->MarkPreviewAsRead() : TOptions::kDefaultMarkPreviewAsRead);
    if ((Now() - FSelectionTime) / 1000 < wait)
        return;
    FSelectionTimeSet = false;
    if (FItems->IndexOf(row) < 0)
        return;
    FItems->Folders().MarkMessageRead(row->Id());
}

// ----- summaries

void TTriForm::ItemText(TVirtItem *Item, QString &Text)
{
    auto *row = dynamic_cast<TMesgItem *>(Item);
    if (!row)
        return;
    TMimeMessage msg;
    row->LoadIntoMessage(msg, false);
    FillRowFromMessage(row, msg);
    std::shared_ptr<const TMesgPreview> preview = std::atomic_load(&FPreview);
    QString text;
    if (preview->GetSummaryText(msg, text) || OnMainThread())
        Text = text;
}

void TTriForm::FillRowFromMessage(TMesgItem *Row, const TMimeMessage &Msg)
{
    {
        std::lock_guard lock(FFilledMutex);
        if (!FFilled.insert(Row->Id()).second)
            return;
    }
    ParseMesgHeaders(*Row, Msg);
    if (!OnMainThread())
        return;
    const int index = FItems->IndexOf(Row);
    if (index >= 0)
        FListView->UpdateItem(index);
}

// ----- list state

void TTriForm::FocusedRowChanged()
{
    // A row whose state changes (read, unread, flagged) keeps the focus: a screen reader hears
    // its new name through NameChanged, not a focus move.
    const int index = FListView->CurrentItemIndex();
    const TVirtItem *item = index >= 0 ? FListView->CurrentItem() : nullptr;
    const QString text = item ? FListView->RowText(index) : QString();
    const bool renamed = item && item == FSpokenItem && text != FSpokenText;
    FSpokenItem = item;
    FSpokenText = text;
    if (!renamed || !FListView->hasFocus())
        return;
    const QModelIndex current = FListView->currentIndex();
    QAccessibleInterface *view = QAccessible::queryAccessibleInterface(FListView);
    QAccessibleTableInterface *table = view ? view->tableInterface() : nullptr;
    QAccessibleInterface *cell = table && current.isValid() ? table->cellAt(current.row(), current.column()) : nullptr;
    if (!cell)
        return;
    QAccessibleEvent event(cell, QAccessible::NameChanged);
    Notify(&event);
}

void TTriForm::ListChangedNotice()
{
    // Counts change at every batch of a load: the captions and the status bar follow at a
    // pace of their own, so that the GUI thread spends its time on the rows.
    if (!FListChangedTimer->isActive())
        FListChangedTimer->start();
}

void TTriForm::ListChanged()
{
    if (FQuickEditor && FItems->Count() == 0 && !InLoad()) {
        FQuickEditor->ClearMessage();
        FEditorRow.reset();
        FSelectionTimeSet = false;
    }
    if (TManagerForm *manager = ManagerForm())
        manager->UpdateCaption(this);
    UpdateStatusBar();
}

void TTriForm::UpdateStatusBar()
{
    if (!ShowStatusBar())
        return;
    QString text = WideFormat(LangText(kSection, QStringLiteral("StatusBar")), {FItems->Count(), FItems->UnreadCount()});
    // The store mended its index this session (the rebuild is quiet otherwise): the user learns
    // why a folder was read again, and that the store's own bits were taken from the files.
    if (MailStoreIndexRebuilds() > 0)
        text += QStringLiteral(". ") + LangText(kSection, QStringLiteral("IndexRebuilt"));
    if (statusBar()->currentMessage() == text)
        return;
    statusBar()->showMessage(text);
    QAccessibleEvent event(statusBar(), QAccessible::NameChanged);
    Notify(&event);
}

// ----- open

void TTriForm::OpenMessage(int Row)
{
    if (Row < 0)
        return;
    const TOptions *options = ProgramOptions();
    if (options && options->OpenWithAssociatedProgram()) {
        OpenWithDesktop(Row);
        return;
    }
    TSyncItemRef ref(FItems->LockItem(Row));
    if (auto *row = dynamic_cast<TMesgItem *>(ref.get()))
        OpenMessageWindow(FListView, row);
}

void TTriForm::OpenWithDesktop(int Row)
{
    TSyncItemRef ref(FItems->LockItem(Row));
    auto *row = dynamic_cast<TMesgItem *>(ref.get());
    if (!row)
        return;
    TFocusKeeper keeper;
    // A name reserved by creating the file exclusively: two opens never share a file, and no
    // other program can put one in its place first.
    QString path;
    if (!UniqueFileName(GetTempFolder(), row->GetName() + QStringLiteral(".eml"), path) &&
        !UniqueFileName(GetTempFolder(), QStringLiteral("message.eml"), path)) {
        ShowErrorBox(LangText(QStringLiteral("Error"), 2));
        return;
    }
    try {
        row->SaveToFile(path);
    } catch (...) {
        QFile::remove(path);
        ShowErrorBox(ExceptionText(std::current_exception()));
        return;
    }
    if (TBaseOptions *options = Options())
        options->AddTempFile(path);
    ShellOpenFile(path);
}

// ----- close

bool TTriForm::CloseQuery()
{
    if (!TCommonForm::CloseQuery())
        return false;
    if (FItems->Loading() || InLoad()) {
        // No question while a folder loads: the load stops and the window goes once it has
        // unwound (closeEvent).
        FItems->Cancel();
        return true;
    }
    if (!EditorModified())
        return true;
    TFocusKeeper keeper;
    switch (ConfirmYesNoCancel(LangText(kSection, QStringLiteral("Confirm")))) {
    case mrYes:
        return SaveEditorTo(static_cast<TMesgItem *>(FEditorRow.get()));
    case mrNo:
        FQuickEditor->DropChanges();
        return true;
    default:
        return false;
    }
}

void TTriForm::closeEvent(QCloseEvent *Event)
{
    TCommonForm::closeEvent(Event);
    FClosed = Event->isAccepted();
    if (Event->isAccepted() && InLoad()) {
        // The load runs further down this very stack: the window must outlive it.
        setAttribute(Qt::WA_DeleteOnClose, false);
        FDeleteAfterLoad = true;
    }
}

// ----- clone

TTaskForm *TTriForm::CloneWindow()
{
    QObject *made = metaObject()->newInstance(Q_ARG(QWidget *, nullptr));
    auto *form = qobject_cast<TTriForm *>(made);
    if (!form) {
        delete made;
        return nullptr;
    }
    form->SetShowTree(ShowTree());
    form->SetShowEditor(ShowEditor());
    form->SetShowTextToolbar(ShowTextToolbar());
    form->SetShowStatusBar(ShowStatusBar());
    form->OeItems()->SetFolderId(FItems->FolderId());
    if (TManagerForm *manager = ManagerForm())
        manager->UpdateForms();
    const QRect bounds = geometry();
    form->setGeometry(bounds.x() + 20, bounds.y() + 40, bounds.width() - 20, bounds.height() - 40);
    form->show();
    return form;
}

bool TTriForm::ConfirmParaCopier()
{
    MessageBeep();
    TFocusKeeper keeper;
    return WideMessageDlg(LangText(QStringLiteral("ParaCopier"), 50), mtConfirmation, {mbYes, mbNo}) == mrYes;
}

// ----- settings

void TTriForm::DefineIniProperties(TIniFiler &Filer)
{
    for (const char *name : {"ShowEditor", "ShowTextToolbar", "ShowTree", "ShowStatusBar"})
        Filer.DefineProperty(this, name);
    Filer.ProcessProperties(FListView, Filer.Reading());
    FListView->DefineIniProperties(Filer);
    if (Filer.Reading()) {
        auto readSize = [&Filer](const QString &Key) {
            bool ok = false;
            const int saved = Filer.ReadValue(Key).toInt(&ok);
            return ok ? saved : -1;
        };
        FSavedListHeight = ShowEditor() ? readSize(QStringLiteral("ListHeight")) : -1;
        FSavedTreeWidth = ShowTree() ? readSize(QStringLiteral("TreeWidth")) : -1;
        ApplySavedPaneSizes();
        FListView->ColumnsChanged();
    } else {
        if (ShowEditor())
            Filer.WriteInteger(QStringLiteral("ListHeight"), FHorzSplitter->sizes().value(0));
        if (ShowTree())
            Filer.WriteInteger(QStringLiteral("TreeWidth"), FVertSplitter->sizes().value(0));
    }
}

void TTriForm::ApplySavedPaneSizes()
{
    if (!isVisible())
        return;  // the window's show does it
    const QSize client = ClientArea();
    // A size saved on a larger screen never leaves the other pane without room.
    auto fit = [](int Saved, int Whole) { return std::clamp(Saved, 1, std::max(1, Whole * 5 / 6)); };
    if (FSavedListHeight >= 0 && ShowEditor())
        SetFirstPaneSize(FHorzSplitter, fit(FSavedListHeight, client.height()), client.height());
    if (FSavedTreeWidth >= 0 && ShowTree())
        SetFirstPaneSize(FVertSplitter, fit(FSavedTreeWidth, client.width()), client.width());
    FSavedListHeight = FSavedTreeWidth = -1;
}

// ----- events

bool TTriForm::event(QEvent *Event)
{
    if (Event->type() == WM_SHOWHEADER_CHANGED) {
        if (FQuickEditor) {
            QEvent forward(WM_SHOWHEADER_CHANGED);
            QCoreApplication::sendEvent(FQuickEditor, &forward);
        }
        return true;
    }
    return TCommonForm::event(Event);
}

void TTriForm::resizeEvent(QResizeEvent *Event)
{
    TCommonForm::resizeEvent(Event);
    FListView->SetSizeMoving(true);
    FResizeTimer->start();
}

void TTriForm::showEvent(QShowEvent *Event)
{
    TCommonForm::showEvent(Event);
    // The panes have been laid out in the window's size by now.
    ApplySavedPaneSizes();
}

void TTriForm::PostFitColumns()
{
    FListView->SetSizeMoving(false);
    QCoreApplication::postEvent(FListView, new QEvent(WM_LV_FITCOLUMNS));
}
