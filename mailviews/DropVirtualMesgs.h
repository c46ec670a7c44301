#pragma once
// The message clipboard's data side: what copying, cutting and dragging messages or folders
// offers to this program and to others (QMimeData), and how a drop or paste of such data comes
// into a store folder, with the paste progress dialog.
//
// Messages leave as ".eml" files written into a private folder of this run and offered as
// "text/uri-list"; one message also as "message/rfc822"; rows of this run also under an internal
// type whose name carries the millisecond clock at the start, so that another running copy of
// the program never takes them for its own rows (it reads the files instead). A folder carries
// its id under the folder type. Drops and pastes take the internal type (rows of this run: the
// store copies or moves them), files of a "text/uri-list" (".eml" ones only, in any case; the
// others are reported and skipped) and "message/rfc822".
#include "store/OEItems.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

class QMimeData;
class QTemporaryDir;
class QWidget;

class TMailClipboard : public QObject
{
    Q_OBJECT
public:
    enum TTransfer { tfCopy = 0, tfMove = 1, tfRefused = 3 };
    // Where rows of this run were put: on the clipboard (Copy, Cut) or into a drag. The two are
    // kept apart, so a drag never changes what Paste brings.
    enum TRowsOrigin { roClipboard, roDrag };

    explicit TMailClipboard(QObject *Owner = nullptr);
    ~TMailClipboard() override;

    // "application/x-" + the internal name + the clock at the first call: one per run.
    static QString InternalMimeType();
    // The folder type; its data is the folder id in decimal.
    static QString FolderMimeType();
    // Data holds rows of this run (the internal type of another run, or data naming another
    // process, does not count).
    static bool HasOwnRows(const QMimeData *Data);
    // The store list that holds the rows Data offers; null when Data holds no rows of this run.
    static TOEClipboard *RowsStore(const QMimeData *Data);
    // The store Data's tag names, with rows or without.
    static TOEClipboard *TaggedStore(const QMimeData *Data);
    // The store list a drag's rows go into (the clipboard's rows are MailClipboard()'s).
    TOEClipboard *DragStore();
    // The folder a folder drag carries; FOLDERID_NONE when none.
    static TFolderId FolderOf(const QMimeData *Data);
    // Data holds something a message drop or paste takes.
    static bool CanAcceptMessages(const QMimeData *Data);

    // The messages now on Store as data: every message as an ".eml" file named after its
    // subject (Subjects, in Store's order; made unique) in a new private folder of this run,
    // offered as "text/uri-list", a single message also as "message/rfc822", plus the internal
    // type. EOutlookError-free: a message the store no longer has is left out.
    QMimeData *MessagesData(TOEClipboard &Store, const QStringList &Subjects, TRowsOrigin Origin = roClipboard);
    QMimeData *FolderData(TFolderId Id);

    // Brings the messages of Data into folder Target of Folders, showing the paste dialog:
    // rows of this run are copied, or moved when Move says so (unset: as they were put on the
    // clipboard: a cut moves); files are imported. Files that are no ".eml" are reported in one
    // box and skipped. Returns the number of messages stored (for rows: pasted).
    int ImportMessages(QWidget *Parent, const QMimeData *Data, TOEFolders &Folders, TFolderId Target,
                       std::optional<bool> Move = std::nullopt);

    // The control that started the last copy, cut or drag, and the one a paste is aimed at.
    QPointer<QObject> Source;
    QPointer<QObject> Target;
    // How the last drop or paste went (tfCopy, tfMove, tfRefused).
    int TransferKind = tfCopy;
    // The folder where the last written files are (for tests and clean-up).
    QString LastFileFolder() const { return FLastFolder; }

private:
    QString NewFileFolder();

    std::unique_ptr<QTemporaryDir> FRunFolder; // this run's files; removed when the program ends
    TOEClipboard *FDragStore = nullptr;
    int FBatch = 0;
    QString FLastFolder;
};

// The clipboard of this program: everything on the main thread, folders included.
class TOEFolderClipboard : public TMailClipboard
{
    Q_OBJECT
public:
    explicit TOEFolderClipboard(QObject *Owner = nullptr);
};

// The one clipboard of the program (made at the first call, on the main thread).
TMailClipboard *MailDropClipboard();
