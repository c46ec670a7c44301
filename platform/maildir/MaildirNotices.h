#pragma once
// The receivers of the store's notices (per connection: the namespace's folder notices, or one
// folder's message notices) and the notices waiting to be posted to them.
//
// Lock: its own mutex, held only inside each call (posting included: Qt's event queue locks are
// below it). The engine queues and flushes under its own lock, so notices go out in the order of
// the changes (engine, then notices); registering and unregistering take this lock alone.
#include "platform/mailstore.h"

#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class QObject;

namespace maildir {

class TMaildirNotices
{
public:
    TStoreResult registerReceiver(const void *Connection, TFolderId Scope, QObject *Receiver);
    TStoreResult unregisterReceiver(const void *Connection, TFolderId Scope, QObject *Receiver);
    void dropConnection(const void *Connection);

    // Notices are queued only when someone listens to their scope.
    void queueIds(int Type, TFolderId Folder, TMessageId Id);
    void queueFolder(std::uint8_t Kind, TFolderId Id);
    // WM_DELETEFOLDER to the folder's own receivers.
    void queueFolderGone(TFolderId Id);
    // Posts what is queued to every matching receiver, in order.
    void flush();
    // A mark in the queue, and dropping what was queued after it (a change taken back).
    std::size_t mark();
    void dropAfter(std::size_t Mark);
    void clear();

private:
    struct Registration {
        const void *Connection;
        TFolderId Scope; // FOLDERID_NONE: the namespace (folder notices); else that folder's notices
        const QObject *Key; // the receiver as registered: compared, never used
        // Null once the receiver is destroyed: a receiver that goes without unregistering is then
        // skipped, never posted to.
        QPointer<QObject> Receiver;
    };
    struct Pending {
        Pending(int T, TFolderId F) : Type(T), Folder(F) {}
        int Type;
        TFolderId Folder;
        std::uint8_t Kind = 0;
        TFolderId OldId = FOLDERID_NONE, NewId = FOLDERID_NONE;
        std::vector<TMessageId> Ids;
    };
    bool hasReceivers(TFolderId Scope) const;

    std::mutex m_mutex;
    std::vector<Registration> m_regs;
    std::vector<Pending> m_pending;
};

} // namespace maildir
