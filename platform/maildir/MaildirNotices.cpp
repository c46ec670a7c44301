/*
 * Keeps, per connection and scope, the Qt objects that take store notices, and a queue of notices
 * that the queue calls build and flush posts as Qt events. A queue call drops a notice when no
 * live receiver listens to its scope. mark and dropAfter cut the queue back, and clear empties it
 * without posting.
 */
#include "platform/maildir/MaildirNotices.h"

#include <QCoreApplication>

#include <algorithm>

namespace maildir {

TStoreResult TMaildirNotices::registerReceiver(const void *Connection, TFolderId Scope, QObject *Receiver)
{
    // A null receiver is refused before the lock is taken, so nothing is stored for it.
    if (!Receiver)
        return srInvalidArg;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Registrations of receivers destroyed meanwhile go: a new object may have their address.
    std::erase_if(m_regs, [](const Registration &r) { return !r.Receiver; });
    // The same connection, scope and address registered twice stays one entry and still returns
    // srOk, so a single unregister takes it off.
    for (const Registration &r : m_regs)
        if (r.Connection == Connection && r.Scope == Scope && r.Key == Receiver)
            return srOk;
    m_regs.push_back({Connection, Scope, Receiver, QPointer<QObject>(Receiver)});
    return srOk;
}

TStoreResult TMaildirNotices::unregisterReceiver(const void *Connection, TFolderId Scope, QObject *Receiver)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // By the address it was registered with: a receiver that is being destroyed (or already
    // is) can still take itself off.
    for (auto it = m_regs.begin(); it != m_regs.end(); ++it)
        if (it->Connection == Connection && it->Scope == Scope && it->Key == Receiver) {
            m_regs.erase(it);
            return srOk;
        }
    return srNotFound;
}

void TMaildirNotices::dropConnection(const void *Connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removes every scope of that connection, live receivers too; notices already queued stay and
    // go to whoever is registered at flush.
    std::erase_if(m_regs, [&](const Registration &r) { return r.Connection == Connection; });
}

bool TMaildirNotices::hasReceivers(TFolderId Scope) const
{
    // The caller must already hold m_mutex: this does not lock, and std::mutex is not recursive. A
    // registration whose receiver is destroyed does not count.
    for (const Registration &r : m_regs)
        if (r.Scope == Scope && r.Receiver)
            return true;
    return false;
}

void TMaildirNotices::queueIds(int Type, TFolderId F, TMessageId Id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!hasReceivers(F))
        return;
    // Runs of one kind for one folder go out as one notice (a new message is always its own).
    if (Type != WM_NEWMSGS && !m_pending.empty() && m_pending.back().Type == Type && m_pending.back().Folder == F) {
        // Example: deletions of ids 10 then 11 in folder 5, with nothing between, give one pending
        // notice with Ids {10, 11}; a read mark in between starts a new one.
        m_pending.back().Ids.push_back(Id);
        return;
    }
    Pending p{Type, F};
    p.Ids.push_back(Id);
    m_pending.push_back(std::move(p));
}

void TMaildirNotices::queueFolder(std::uint8_t Kind, TFolderId Id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!hasReceivers(FOLDERID_NONE))
        return;
    Pending p{WM_FOLDERNOTIFY, Id};
    p.Kind = Kind;
    p.OldId = Id;
    p.NewId = Id;
    m_pending.push_back(std::move(p));
}

void TMaildirNotices::queueFolderGone(TFolderId Id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Goes to the scope of the deleted folder itself, not to the namespace scope that queueFolder
    // uses.
    if (hasReceivers(Id))
        m_pending.emplace_back(WM_DELETEFOLDER, Id);
}

void TMaildirNotices::flush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Pending> pending;
    // The whole queue is taken first, so m_pending is empty afterwards and each notice is posted
    // once.
    pending.swap(m_pending);
    for (const Pending &p : pending) {
        // Folder notices go to namespace registrations; all others go to their folder's
        // registrations.
        const TFolderId scope = p.Type == WM_FOLDERNOTIFY ? FOLDERID_NONE : p.Folder;
        for (const Registration &r : m_regs) {
            QObject *receiver = r.Receiver.data();
            if (r.Scope != scope || !receiver)
                continue;
            // Each receiver gets its own event object, since Qt's postEvent takes ownership of the
            // event it posts.
            auto *ev = new TStoreNoticeEvent(p.Type, p.Folder);
            ev->notifyType = p.Kind;
            ev->oldId = p.OldId;
            ev->newId = p.NewId;
            ev->ids = p.Ids;
            HandOverStoreNotice(ev);
            QCoreApplication::postEvent(receiver, ev);
        }
    }
}

std::size_t TMaildirNotices::mark()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

void TMaildirNotices::dropAfter(std::size_t Mark)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Mark is clamped to the queue's size. After clear, a mark of 3 erases nothing from the empty
    // queue; with 5 queued, it erases entries 3 and 4.
    m_pending.erase(m_pending.begin() + std::ptrdiff_t(std::min(Mark, m_pending.size())), m_pending.end());
}

void TMaildirNotices::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.clear();
}

} // namespace maildir
