#include "platform/maildir/MaildirIds.h"

#include "platform/maildir/MaildirFiles.h"
#include "platform/maildir/MaildirLayout.h"

#include <QList>

#include <algorithm>

namespace maildir {

void TMaildirIds::start(const QByteArray &Root, std::int32_t NextFolder, std::int32_t NextMessage)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_root = Root;
    readCeilings();
    if (NextFolder > 0 && NextMessage > 0) {
        m_nextFolder = std::max<TFolderId>(m_nextFolder, NextFolder);
        m_nextMessage = std::max<TMessageId>(m_nextMessage, NextMessage);
    } else {
        // Whatever the lost index gave out lies below the ceilings.
        m_nextFolder = std::max(m_nextFolder, m_ceilFolder);
        m_nextMessage = std::max(m_nextMessage, m_ceilMessage);
    }
}

bool TMaildirIds::readCeilings()
{
    const QByteArray text = readSmallFile(m_root + "/" + kIdsName);
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() != 2)
            continue;
        const std::int32_t v = parseId(parts[1], 0x7fffffff);
        if (v < 0)
            continue;
        if (parts[0] == "folders")
            m_ceilFolder = std::max(m_ceilFolder, v);
        else if (parts[0] == "messages")
            m_ceilMessage = std::max(m_ceilMessage, v);
    }
    return true;
}

bool TMaildirIds::writeCeilings()
{
    const QByteArray text = "folders " + QByteArray::number(m_ceilFolder) + "\nmessages "
                            + QByteArray::number(m_ceilMessage) + "\n";
    return writeFileAtomic(m_root + "/" + kIdsName, text);
}

// Takes the next id of one kind. Before an id at or past the saved ceiling is handed out, the
// ceiling is raised and saved, so that a crash can never make a later run give the id again.
std::int32_t TMaildirIds::allocId(std::int32_t &Next, std::int32_t &Ceiling, std::int32_t Reserve, std::int32_t None)
{
    if (Next >= kIdLimit)
        return None;
    if (Next >= Ceiling) {
        const std::int32_t old = Ceiling;
        Ceiling = Next + Reserve;
        if (!writeCeilings()) {
            Ceiling = old;
            return None;
        }
    }
    m_dirty = true;
    return Next++;
}

TFolderId TMaildirIds::allocFolderId()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return allocId(m_nextFolder, m_ceilFolder, kFolderReserve, FOLDERID_NONE);
}

TMessageId TMaildirIds::allocMessageId()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return allocId(m_nextMessage, m_ceilMessage, kMessageReserve, MESSAGEID_NONE);
}

void TMaildirIds::reserveMessageIds(std::size_t Count)
{
    // Nothing to reserve: the ceiling is written when an id is first wanted (a start that
    // meets only empty folders writes no file).
    if (Count == 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const qint64 want = qint64(m_nextMessage) + qint64(Count);
    if (want < m_ceilMessage || want >= kIdLimit)
        return;
    const TMessageId old = m_ceilMessage;
    m_ceilMessage = TMessageId(want + kMessageReserve);
    if (!writeCeilings())
        m_ceilMessage = old;
}

void TMaildirIds::adoptFolderId(TFolderId Id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Id < m_nextFolder)
        return;
    m_nextFolder = Id + 1;
    m_dirty = true;
    if (m_nextFolder > m_ceilFolder) {
        m_ceilFolder = m_nextFolder + kFolderReserve;
        writeCeilings();
    }
}

std::optional<std::pair<std::int32_t, std::int32_t>> TMaildirIds::takeChanged()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dirty)
        return std::nullopt;
    m_dirty = false;
    return std::make_pair(m_nextFolder, m_nextMessage);
}

void TMaildirIds::markChanged()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dirty = true;
}

} // namespace maildir
