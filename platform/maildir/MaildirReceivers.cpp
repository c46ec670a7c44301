/*
 * The engine keeps its own receiver list in m_regs, guarded by the engine's m_mutex. Registering
 * refuses null, clears the entries of destroyed objects and keeps one entry per connection, scope
 * and address. Unregistering matches that address, and dropping a connection removes all its
 * entries.
 */
#include "platform/maildir/MaildirEngine.h"

#include "platform/MaildirIndex.h"
#include "platform/MaildirNames.h"
#include "platform/MaildirWatch.h"
#include "platform/MessageHeaderScan.h"
#include "platform/maildir/MaildirFiles.h"
#include "platform/maildir/MaildirLayout.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace maildir {

// ---------------------------------------------------------------------------------------------
// Receivers.

TStoreResult TMaildirEngine::registerReceiver(const void *Connection, TFolderId Scope, QObject *Receiver)
{
    if (!Receiver)
        return srInvalidArg;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Registrations of receivers destroyed meanwhile go: a new object may have their address.
    std::erase_if(m_regs, [](const Registration &r) { return !r.Receiver; });
    for (const Registration &r : m_regs)
        if (r.Connection == Connection && r.Scope == Scope && r.Key == Receiver)
            return srOk;
    // Key is only compared; the QPointer turns null once the object is destroyed.
    m_regs.push_back({Connection, Scope, Receiver, QPointer<QObject>(Receiver)});
    return srOk;
}

TStoreResult TMaildirEngine::unregisterReceiver(const void *Connection, TFolderId Scope, QObject *Receiver)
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

void TMaildirEngine::dropConnection(const void *Connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Erase-remove over every scope of the connection, live receivers included.
    m_regs.erase(std::remove_if(m_regs.begin(), m_regs.end(),
                                [&](const Registration &r) { return r.Connection == Connection; }),
                 m_regs.end());
}

} // namespace maildir
