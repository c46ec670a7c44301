#pragma once
// What the engine's units share about the store's layout on disk: the names of its own files,
// the inotify masks, the special folders' names, and the engine's record of one folder.
#include "platform/MaildirWatch.h"
#include "platform/mailstore.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <sys/inotify.h>
#include <utility>
#include <vector>

namespace maildir {

inline constexpr char kIndexName[] = "voxtrail-index.sqlite3";
inline constexpr char kIdsName[] = "voxtrail-ids";
inline constexpr char kLockName[] = "voxtrail-lock";
inline constexpr char kFolderIdName[] = "voxtrail-folder-id";
// Staging folders of imports: Maildirs in the root whose names, having no leading ".", are no
// Maildir++ folder, so no folder listing (ours or another program's) shows them. The target
// file inside one names the folder its messages go to; it is written once they may move in.
inline constexpr char kImportPrefix[] = "voxtrail-import-";
inline constexpr char kImportTargetName[] = "voxtrail-import-target";
inline constexpr std::int32_t kFolderReserve = 16;
inline constexpr std::int32_t kMessageReserve = 1024;
inline constexpr int kPageSize = 4096;
inline constexpr int kWatchRetryMs = 20; // the watch's events wait this long for a busy engine
inline constexpr qint64 kMtimeSettleNs = 2'000'000'000LL; // mtimes this recent may still hide a change

inline constexpr std::uint32_t kFileMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_DELETE_SELF
                                | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
inline constexpr std::uint32_t kRootMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
inline constexpr std::uint32_t kPendingMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// Ids are handed out below this, so that a ceiling above the last one still fits 32 bits.
inline constexpr std::int32_t kIdLimit = 0x7fff0000;

struct SpecialName {
    std::int32_t Kind;
    const char *Created; // the name given to a folder made because none was there
    std::vector<const char *> Names;
};

inline const std::vector<SpecialName> &specialNames()
{
    static const std::vector<SpecialName> names = {
        {sfOutbox, "Outbox", {"Outbox"}},
        {sfSent, "Sent", {"Sent", "Sent Items", "Sent Messages", "Sent Mail"}},
        {sfDeleted, "Trash", {"Trash", "Deleted Items", "Deleted Messages", "Deleted", "Bin"}},
        {sfDrafts, "Drafts", {"Drafts", "Draft"}},
    };
    return names;
}

struct Folder {
    TFolderId Id = FOLDERID_NONE;
    TFolderId Parent = FOLDERID_NONE;
    QByteArray Dir; // "" for the Inbox; the root folder 0 has no directory
    QString Name;
    std::int32_t Kind = sfNotSpecial;
    bool Synced = false;
    bool Watched = false; // the watch has its cur/ and new/: other programs' changes come in
    // The checker thread adds its watch now, and compares it with the disk right after. Adding a
    // watch to a directory of a million files holds the directory's entry in the kernel for a
    // tenth of a second, and any look up of its path meanwhile waits for it.
    bool WatchAdding = false;
    qint64 Total = -1; // cached counts; -1 = not known yet
    qint64 Unread = -1;
    // A folder's first reading in this run, when it meets many files the index does not know,
    // runs in batches with the engine's lock let go in between (TMaildirEngine::syncFolder).
    bool Indexed = false;     // a reading of it has ended in this run
    bool IndexQueued = false; // its first reading waits for the indexer thread
    bool Indexing = false;    // its first reading runs now
    bool ResyncAfter = false; // a full comparison with the disk is due once that reading ends
    // Its rows went with a damaged index and have not been read back from its files yet: the
    // index holds a part of the folder at most, which no listing may give as the whole.
    bool Unlisted = false;
    std::vector<TWatchEvent> Deferred; // the watch's events for its files while it is read
    // The id of the row added to it last in this run (MESSAGEID_NONE: none yet): a batch of its
    // first reading follows the rows a listing took when they end with this one.
    TMessageId LastAdded = MESSAGEID_NONE;
};

struct DirtyFile {
    std::vector<std::pair<bool, QByteArray>> Candidates; // (in new/, suffix) seen arriving
    bool ContentChanged = false;
};

} // namespace maildir
