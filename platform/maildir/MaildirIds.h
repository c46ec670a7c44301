#pragma once
// The store's id counters: the next folder and message ids, and the ceilings saved in the file
// "voxtrail-ids" above every id ever given out (written ahead in blocks), so that a rebuilt
// index never gives an id twice.
//
// Lock: its own mutex, held only inside each call; it calls nothing that locks. The engine calls
// it under its own lock (engine, then ids).
#include "platform/mailstore.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace maildir {

class TMaildirIds
{
public:
    // Reads the ceilings in the root's id file; Next* are what the index remembers (0 when the
    // index was rebuilt: then whatever the lost index gave out lies below the ceilings).
    void start(const QByteArray &Root, std::int32_t NextFolder, std::int32_t NextMessage);

    TFolderId allocFolderId();
    TMessageId allocMessageId();
    // One write of the ceiling for a batch of Count messages rather than one per block.
    void reserveMessageIds(std::size_t Count);
    // An id found in a folder's id file: the counter goes past it.
    void adoptFolderId(TFolderId Id);
    // The counters to save with the next index commit, when they changed since the last one.
    std::optional<std::pair<std::int32_t, std::int32_t>> takeChanged();
    // The counters go with the next commit whether they changed or not (a fresh index).
    void markChanged();

private:
    bool readCeilings();
    bool writeCeilings();
    std::int32_t allocId(std::int32_t &Next, std::int32_t &Ceiling, std::int32_t Reserve, std::int32_t None);

    std::mutex m_mutex;
    QByteArray m_root;
    TFolderId m_nextFolder = 1, m_ceilFolder = 1;
    TMessageId m_nextMessage = 1, m_ceilMessage = 1;
    bool m_dirty = false;
};

} // namespace maildir
