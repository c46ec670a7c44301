#pragma once
// A message list over the message files of one directory on disk: every file matching
// "*.eml;*.msg" (extensions in any case) is a row, and the list follows the directory while it
// exists (TMonitorFolder): after a quiet time, new files become rows, changed files are read
// again and rows of files that went (or were renamed to another extension) leave.
//
// - TFileMesgItem: a row; its text is its file, read whenever it is wanted.
// - TMesgFileList: the file side of the list: the path, the watcher, the directory scan, and
//   the reload and refresh that the watcher's events run (on the watcher's thread).
// - TFileMesgItems: the message list itself.
//
// File names keep their case: "Mail.EML" and "mail.eml" are two files and two rows. Deleting a
// row moves its file to the desktop's trash; nothing here erases a user's file.
//
// Threads: the rows are placed on the watcher's thread under the list's write lock, and the
// view hears of them only through the list's posted notices.
#include "store/MLists.h"
#include "store/MonitorFolders.h"

#include <QEvent>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

// Notices of a disk-folder list to its observers (ItemsNotice): the directory shown is gone (its
// rows stay as they were), or it could not be listed (the rows stay too).
constexpr QEvent::Type WM_FOLDER_MISSING = static_cast<QEvent::Type>(QEvent::User + 198);
constexpr QEvent::Type WM_FOLDER_SCAN_ERROR = static_cast<QEvent::Type>(QEvent::User + 203);

// A message file could not be moved to the trash.
class EFileMesgError : public EVoxtrailError
{
public:
    using EVoxtrailError::EVoxtrailError;
};

// What a directory scan says about one message file.
struct TMesgFileStat
{
    QString FileName; // as on disk, without the directory
    std::int64_t Size = 0;
    std::int64_t WriteTimeNs = 0; // last write, nanoseconds since 1970 UTC
    std::uint64_t Inode = 0;      // a file replaced by another of the same name has another
    std::uint32_t Mode = 0;

    // Whether the file is another one, or was written, since Other was taken.
    bool DiffersFrom(const TMesgFileStat &Other) const;
};

class TFileMesgItem : public TMesgItem
{
public:
    explicit TFileMesgItem(TSyncItems *Owner);

    TSyncItem *NewInstance(TSyncItems *Owner) const override;
    void Assign(const TSyncItem *Source) override;

    // The directory the file was listed in (with a trailing delimiter) and what the scan said.
    // Set before the row is listed; read under the list's lock.
    QString Folder;
    TMesgFileStat File;
    QString FileName() const { return File.FileName; }
    QString FilePath() const { return Folder + File.FileName; }

    // The file name without its extension.
    QString GetName() const override;
    // Copies the file into Stream, as it is now (a row given a raw stream of its own hands
    // that out). The file's open error (EFOpenError) when it is gone.
    void WriteRawMessage(TStream &Stream) override;
};

class TFileMesgItems;

class TMesgFileList
{
public:
    static constexpr const char *DefaultFileMasks = "*.eml;*.msg";

    // Starts the watcher (watching nothing until a path is set). QuietMs: its quiet time.
    TMesgFileList(TFileMesgItems &Items, int QuietMs);
    // Stops the watcher before anything else goes.
    ~TMesgFileList();
    TMesgFileList(const TMesgFileList &) = delete;
    TMesgFileList &operator=(const TMesgFileList &) = delete;

    // The directory shown (absolute, case kept, without a trailing delimiter).
    QString Path() const;
    // Shows Path: a directory that does not exist gives its nearest existing parent (the path
    // becomes that directory). The watcher then reloads the list on its own thread. An empty
    // path empties the list.
    void SetPath(const QString &Path);

    // "*.eml;*.msg": the file names that are messages, matched without case.
    QString FileMasks() const { return QString::fromLatin1(DefaultFileMasks); }
    bool IsMesgFile(const QString &FileName) const;

    TMonitorFolder &Monitor() const { return *m_Monitor.get(); }

    // The message files of Folder; false when it cannot be listed (Files then tells nothing).
    bool Scan(const QString &Folder, std::vector<TMesgFileStat> &Files) const;

private:
    // The watcher's events (on its thread).
    void PathChanged();
    void FolderChanged();
    // Reads Folder anew into the list / brings the list up to date with Folder.
    void Reload(const QString &Folder, std::uint64_t Generation);
    void Refresh(const QString &Folder, std::uint64_t Generation);
    // The path and the generation of the path (each SetPath makes a new one), together.
    QString PathAndGeneration(std::uint64_t &Generation) const;
    bool IsGeneration(std::uint64_t Generation) const { return m_Generation.load() == Generation; }

    TFileMesgItems &m_Items;
    std::vector<QString> m_Masks;
    mutable std::mutex m_Mutex; // guards m_Path
    QString m_Path;
    std::atomic<std::uint64_t> m_Generation{0};
    TThreadRef<TMonitorFolder> m_Monitor;
};

class TFileMesgItems : public TMesgItems
{
public:
    explicit TFileMesgItems(int QuietMs = TMonitorFolder::DefaultQuietMs);
    // Stops the watcher before the rows go.
    ~TFileMesgItems() override;

    TMesgFileList &FileList() const { return *m_Files; }
    // The directory shown; setting it (main thread) reloads the list from the watcher's thread.
    QString Path() const { return m_Files->Path(); }
    void SetPath(const QString &Path) { m_Files->SetPath(Path); }

    // The row of the file called FileName (exact case), under the caller's read lock; null
    // when none.
    TFileMesgItem *FindFile(const QString &FileName) const;
    // The index of the row of that file; -1 when none.
    int IndexOfName(const QString &Name) const override;

    // Moves the row's file to the desktop's trash, then removes the row (a file that is gone
    // already only loses its row). EFileMesgError, with the row kept, when the trash refuses it.
    void DeleteMessage(int Index);
    // The same for the rows with these ids (the window hands over the ids of the rows the user
    // selected); stops at the first file the trash refuses (EFileMesgError). The rows deleted.
    int DeleteMessages(const std::vector<std::uint32_t> &Ids);
    // The files of the rows with these ids, to hand over as real files (a drag, a copy).
    QStringList DragOutFiles(const std::vector<std::uint32_t> &Ids) const;

    // The header block of the file at Path (read a block at a time up to the empty line that
    // ends it) read into Fields. False when the file cannot be read.
    static bool ReadFileHeaders(const QString &Path, TMesgHeaderFields &Fields);

    // A new row for a file of Folder, parsed from its header block, not yet listed. Any thread.
    TFileMesgItem *NewFileRow(const QString &Folder, const TMesgFileStat &File);

protected:
    void Notify(TSyncItem *Item, TListNotification Action) override;

private:
    friend class TMesgFileList;
    // Size and received date from the file, the rest from its header block (under the lock).
    static void ApplyFile(TFileMesgItem &Row, const TMesgFileStat &File, const TMesgHeaderFields &Fields);

    std::unordered_map<QString, TFileMesgItem *> m_ByName; // listed rows, under the write lock
    std::atomic<std::uint32_t> m_NextId{1};
    std::unique_ptr<TMesgFileList> m_Files;
};
