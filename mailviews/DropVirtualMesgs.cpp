/*
 * Turns rows on a store clipboard list into QMimeData for copy, cut and drag, and brings dropped
 * or pasted data into a store folder. MessagesData writes each message as an ".eml" file into a
 * new numbered subfolder of one temporary folder per run. It also tags the data with this
 * process's id and the rows' origin. TaggedStore and RowsStore read that tag back to find the
 * store list the rows are on: the one MailClipboard() returns, or the drag store. ImportMessages
 * first tries those rows, then local ".eml" files, then a lone "message/rfc822" body, each inside
 * the paste dialog.
 */
#include "mailviews/DropVirtualMesgs.h"

#include "mailviews/PasteDialogs.h"

#include "applib/ExtStreams.h"
#include "applib/FileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/MillisecondClock.h"
#include "applib/MyBoxes.h"
#include "store/MesgFileNames.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>

namespace {

const QString kSection = QStringLiteral("DropVirtualMesgs");
const QString kUriList = QStringLiteral("text/uri-list");
const QString kRfc822 = QStringLiteral("message/rfc822");

// Swaps a folder object's progress and cancel events for those of a paste dialog while an
// import runs, and puts the old ones back.
class TDialogHooks
{
public:
    // The folder object's current handlers are saved before they are replaced, so the destructor
    // can restore them; an instance must not outlive Dialog, which the progress lambda captures by
    // reference.
    TDialogHooks(TOEFolders &Folders, TPasteDialog &Dialog)
        : FFolders(Folders), FProgress(Folders.OnProgress), FCancel(Folders.OnCheckCancel)
    {
        Folders.OnProgress = [&Dialog](std::uint32_t Current, std::uint32_t Maximum) {
            Dialog.SetPasteProgress(Current, Maximum);
        };
        // Cancellation asks the global paste-cancel state, not the dialog object.
        Folders.OnCheckCancel = [] { return PasteCancelled(); };
    }
    // Restoring on scope exit, which includes unwinding from an exception, puts the folder
    // object's own handlers back after the import.
    ~TDialogHooks()
    {
        FFolders.OnProgress = FProgress;
        FFolders.OnCheckCancel = FCancel;
    }

private:
    TOEFolders &FFolders;
    std::function<void(std::uint32_t, std::uint32_t)> FProgress;
    std::function<bool()> FCancel;
};

// Copies message Index of Store into a byte array; Ok reports whether the store could open it, and
// an empty array comes back when it could not.
QByteArray ReadStoreMessage(TOEClipboard &Store, int Index, bool &Ok)
{
    TFastMemoryStream Stream;
    Ok = Store.OpenMessage(Index, Stream);
    if (!Ok)
        return {};
    // The array is sized to the whole stream and the read starts at position 0, whatever position
    // OpenMessage left.
    QByteArray Bytes(static_cast<qsizetype>(Stream.Size()), '\0');
    Stream.SetPosition(0);
    Stream.ReadBuffer(Bytes.data(), Bytes.size());
    return Bytes;
}

} // namespace

TMailClipboard::TMailClipboard(QObject *Owner) : QObject(Owner)
{
    setObjectName(QStringLiteral("MailClipboard"));
}

TMailClipboard::~TMailClipboard() = default;

QString TMailClipboard::InternalMimeType()
{
    // The static is built once, at the first call, so the type stays fixed for the whole run while
    // another running copy gets a different clock value and so a different type.
    static const QString Type = QStringLiteral("application/x-quenbyinternaldropsupports%1").arg(MillisecondClock());
    return Type;
}

QString TMailClipboard::FolderMimeType()
{
    return QStringLiteral("application/x-voxtrail-folder");
}

namespace {

// The internal type's data: this process's id and where the rows were put.
QByteArray RowsTag(TMailClipboard::TRowsOrigin Origin)
{
    // For example, process id 4242 and a drag give "4242 drag"; a copy in the same process gives
    // "4242 clipboard".
    return QByteArray::number(QCoreApplication::applicationPid()) +
           (Origin == TMailClipboard::roDrag ? QByteArrayLiteral(" drag") : QByteArrayLiteral(" clipboard"));
}

} // namespace

TOEClipboard *TMailClipboard::DragStore()
{
    // Made on first use with this object as parent, so Qt deletes it together with the clipboard
    // object.
    if (!FDragStore)
        FDragStore = new TOEClipboard(this);
    return FDragStore;
}

TOEClipboard *TMailClipboard::TaggedStore(const QMimeData *Data)
{
    // The tag must match one of this process's two origins exactly; another process id or unknown
    // text yields null.
    if (!Data || !Data->hasFormat(InternalMimeType()))
        return nullptr;
    const QByteArray tag = Data->data(InternalMimeType());
    if (tag == RowsTag(roClipboard))
        return MailClipboard();
    if (tag == RowsTag(roDrag))
        return MailDropClipboard()->DragStore();
    return nullptr;
}

TOEClipboard *TMailClipboard::RowsStore(const QMimeData *Data)
{
    TOEClipboard *store = TaggedStore(Data);
    // A tagged store that has since been emptied counts as no rows, so callers fall back to the
    // files and the rfc822 body.
    return store && store->Count() > 0 ? store : nullptr;
}

bool TMailClipboard::HasOwnRows(const QMimeData *Data)
{
    return RowsStore(Data) != nullptr;
}

TFolderId TMailClipboard::FolderOf(const QMimeData *Data)
{
    if (!Data || !Data->hasFormat(FolderMimeType()))
        return FOLDERID_NONE;
    bool Ok = false;
    // Whitespace is trimmed before parsing: " 17\n" gives 17, while "-3" or non-numeric text gives
    // FOLDERID_NONE.
    const int Id = Data->data(FolderMimeType()).trimmed().toInt(&Ok);
    return Ok && Id >= 0 ? Id : FOLDERID_NONE;
}

bool TMailClipboard::CanAcceptMessages(const QMimeData *Data)
{
    if (!Data)
        return false;
    if (HasOwnRows(Data) || Data->hasFormat(kRfc822))
        return true;
    // A uri-list counts only with at least one local file; the ".eml" check waits for the import,
    // so other files can be reported there.
    if (Data->hasFormat(kUriList))
        for (const QUrl &Url : Data->urls())
            if (Url.isLocalFile())
                return true;
    return false;
}

QString TMailClipboard::NewFileFolder()
{
    // The run folder is made once; if it cannot be created, the pointer is reset so the next call
    // tries again, and an empty string reports the failure.
    if (!FRunFolder) {
        FRunFolder = std::make_unique<QTemporaryDir>(GetTempFolder() + QStringLiteral("mesgs-XXXXXX"));
        if (!FRunFolder->isValid()) {
            FRunFolder.reset();
            return QString();
        }
    }
    // A folder per offer: names of one offer are unique among themselves, and an older offer
    // another program is still reading keeps its files.
    const QString Folder = FRunFolder->path() + QStringLiteral("/%1").arg(++FBatch);
    // FBatch is incremented before use, so the first offer gets "<run>/1", the second "<run>/2".
    if (!QDir().mkpath(Folder))
        return QString();
    // Only the owner may read, write or enter the folder.
    QFile::setPermissions(Folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return Folder;
}

QMimeData *TMailClipboard::MessagesData(TOEClipboard &Store, const QStringList &Subjects, TRowsOrigin Origin)
{
    auto *Data = new QMimeData();
    QStringList Stems;
    // When Subjects is shorter than Store, the missing entries use the stem of an empty subject,
    // which keeps Names index-aligned with Store.
    for (int I = 0; I < Store.Count(); ++I)
        Stems << MesgFileStem(I < Subjects.size() ? Subjects[I] : QString());
    const QStringList Names = MakeUniqueMesgFileNames(Stems);
    const QString Folder = NewFileFolder();
    // Recorded even when empty, so LastFileFolder also shows that the last write had no folder.
    FLastFolder = Folder;
    QList<QUrl> Urls;
    QByteArray Single;
    // Without a folder the loop does not run, and the data carries only the internal tag.
    for (int I = 0; I < Store.Count() && !Folder.isEmpty(); ++I) {
        bool Ok = false;
        const QByteArray Bytes = ReadStoreMessage(Store, I, Ok);
        if (!Ok)
            continue;
        QFile File(Folder + QLatin1Char('/') + Names[I]);
        // NewOnly refuses to overwrite an existing file, and a partly written file is removed, so
        // no truncated ".eml" is offered.
        if (!File.open(QIODevice::WriteOnly | QIODevice::NewOnly) || File.write(Bytes) != Bytes.size()) {
            File.remove();
            continue;
        }
        File.close();
        Urls << QUrl::fromLocalFile(File.fileName());
        Single = Bytes;
    }
    if (!Urls.isEmpty())
        Data->setUrls(Urls);
    // For example, one row whose file could not be written gives neither urls nor rfc822.
    if (Store.Count() == 1 && Urls.size() == 1)
        Data->setData(kRfc822, Single);
    // The tag is set in every case, so this process still recognises its rows when no file could
    // be written.
    Data->setData(InternalMimeType(), RowsTag(Origin));
    return Data;
}

QMimeData *TMailClipboard::FolderData(TFolderId Id)
{
    auto *Data = new QMimeData();
    Data->setData(FolderMimeType(), QByteArray::number(Id));
    return Data;
}

int TMailClipboard::ImportMessages(QWidget *Parent, const QMimeData *Data, TOEFolders &Folders, TFolderId Target,
                                   std::optional<bool> Move)
{
    // Starts as refused, so every early return leaves that result.
    TransferKind = tfRefused;
    if (!Data || Target == FOLDERID_NONE || Target == FOLDERID_ROOT)
        return 0;
    int Stored = 0;
    if (TOEClipboard *Rows = RowsStore(Data)) {
        TOEClipboard &Store = *Rows;
        // An explicit Move overrides how the rows were put; when unset, the store's own kind
        // decides.
        if (Move)
            Store.SetTransferKind(*Move ? TOEClipboard::tkCut : TOEClipboard::tkCopy);
        const bool Moving = Store.TransferKind() == TOEClipboard::tkCut;
        // Moving messages into the folder they are in changes nothing.
        if (Moving && Store.FolderId() == Target)
            return 0;
        // Stored follows each progress call, so a cancelled paste still returns the number already
        // done; the callback returns false once the paste is cancelled.
        TPasteDialog::Run(Parent, Store.Count(), [&](TPasteDialog &Dialog) {
            Store.PasteInto(Target, [&](int Done, int Total) {
                Stored = Done;
                Dialog.SetPasteProgress(Done, Total);
                return !PasteCancelled();
            });
        });
        TransferKind = Moving ? tfMove : tfCopy;
        // Cut messages have moved: their files on the clipboard must not come in a second time.
        // The moves' notices may already have emptied the rows (the dialog lets events through),
        // so the offer is recognised by its tag, not by rows still on it.
        if (Moving && Stored > 0) {
            const QMimeData *Offered = QGuiApplication::clipboard()->mimeData();
            // The system clipboard is cleared only when it still offers these same rows; a newer
            // copy by the user is left alone.
            if (Offered && TaggedStore(Offered) == Rows)
                QGuiApplication::clipboard()->clear();
        }
        return Stored;
    }

    QStringList Files, Skipped;
    if (Data->hasFormat(kUriList)) {
        for (const QUrl &Url : Data->urls()) {
            if (!Url.isLocalFile())
                continue;
            const QString Name = Url.toLocalFile();
            // The extension check ignores case; a directory or missing path is skipped and
            // reported by its file name only.
            if (Name.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive) && QFileInfo(Name).isFile())
                Files << Name;
            else
                Skipped << QFileInfo(Name).fileName();
        }
    }
    if (!Files.isEmpty()) {
        TPasteDialog::Run(Parent, static_cast<int>(Files.size()), [&](TPasteDialog &Dialog) {
            const TDialogHooks Hooks(Folders, Dialog);
            Stored = Folders.ImportFiles(Files, Target);
        });
    } else if (Skipped.isEmpty() && Data->hasFormat(kRfc822)) {
        // The rfc822 body is used only when the uri-list gave no local files at all, so a drop
        // that also holds a ".txt" file ignores its body.
        QByteArray Bytes = Data->data(kRfc822);
        QBuffer Buffer(&Bytes);
        Buffer.open(QIODevice::ReadOnly);
        // The buffer reads the byte array through a pointer, so both locals must outlive
        // ImportVirtualFiles, which they do here.
        std::vector<TVirtualFile> Virtual{{QStringLiteral("message.eml"), &Buffer, false}};
        TPasteDialog::Run(Parent, 1, [&](TPasteDialog &Dialog) {
            const TDialogHooks Hooks(Folders, Dialog);
            Stored = Folders.ImportVirtualFiles(Virtual, Target);
        });
    }
    if (!Skipped.isEmpty())
        ShowErrorBox(LangFormat(kSection, QStringLiteral("Skipped"), {Skipped.join(QStringLiteral(", "))}));
    // Any file or rfc822 import that stored at least one message counts as a copy.
    TransferKind = Stored > 0 ? tfCopy : tfRefused;
    return Stored;
}

TOEFolderClipboard::TOEFolderClipboard(QObject *Owner) : TMailClipboard(Owner)
{
}

TMailClipboard *MailDropClipboard()
{
    // QPointer turns null if the instance is destroyed, so a later call makes a new one.
    static QPointer<TMailClipboard> Instance;
    if (!Instance)
        Instance = new TOEFolderClipboard(QCoreApplication::instance());
    return Instance.data();
}
