#pragma once
// The mail store over a Maildir++ tree (the stand-in for the store's programming interface).
//
// Layout: the root is the Inbox's Maildir; every other folder is a Maildir++ sub-folder
// ".Name" / ".Parent.Child" of the root (see platform/MaildirNames.h); the Outbox, Sent,
// Deleted (".Trash") and Drafts folders are created when missing. Beside them, in the root:
//   voxtrail-index.sqlite3   the index (platform/MaildirIndex.h)
//   voxtrail-ids             the highest ids ever given out, so that a rebuilt index never
//                            gives an id twice
//   voxtrail-lock            held (flock) by the one process that uses the store, which
//                            writes its pid into it; another process waits up to 10 s for it
//   voxtrail-import-<unique> the staging folder of an import (IStoreImport): a Maildir, but no
//                            Maildir++ folder (those begin with "."), so nothing lists it
// and in each folder directory "voxtrail-folder-id", the folder's id, which moves with the
// folder when it is renamed or moved and so survives a rebuilt index (a folder that is a
// symbolic link keeps its id in the index only: nothing of the store's is written through a
// link). Opening the store removes files left in the folders' tmp/ (ours after a day, other
// programs' after 36 hours).
//
// All connections of a process to one root share one engine: one index, one inotify watch of
// every folder's cur/ and new/, and one list of receivers. Notices of changes made through any
// connection, or seen on disk (another program's delivery, flag change or deletion), are posted
// to every matching receiver of every connection. The engine handles inotify on the thread that
// first opened it, through that thread's event loop, and also before every call (but an open of
// a message whose file is where the index has it, which takes no lock of the engine's).
#include "platform/mailstore.h"

#include <QString>

// A connection to the Maildir store at Root (empty: MailStoreRoot()). Initialize opens it.
std::unique_ptr<IStoreNamespace> CreateMaildirNamespace(const QString &Root = QString());

// For tests: stores opened from now on run without an inotify watch (true again restores it),
// as they do when the system's inotify limits are reached.
void SetMaildirWatchEnabled(bool Enabled);

// The checker thread's work after a store's start (the page check of a large index, the watches
// and counts of large folders) waits while held; letting go starts the work that waited. The
// program holds it until its first window has shown.
void HoldMaildirChecks(bool Held);

// The indexer thread's first readings of the folders the index does not know yet (on all cores
// but one) wait while held; a folder a listing needs meanwhile is read by that listing. The
// program holds them until its first window has shown.
void HoldMaildirIndexing(bool Held);

// How long Initialize waits for a store that another process holds (10 s unless changed);
// returns the wait it replaces. For tests.
int SetMaildirLockWait(int Milliseconds);
