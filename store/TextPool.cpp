#include "store/TextPool.h"

#include <QHash>

TTextPool &TTextPool::Shared()
{
    static TTextPool pool;
    return pool;
}

void TTextPool::Share(QString &Text)
{
    if (Text.isEmpty())
        return;
    const std::size_t hash = qHash(Text);
    // Each thread looks among the texts it met last first: the same few names come in nearly
    // every row, and the parser's workers all taking their slot's lock for them queued on it.
    // What it holds came through the pool, so rows of different threads still share.
    thread_local std::array<QString, ThreadSlots> recent;
    QString &mine = recent[(hash >> 12) & (ThreadSlots - 1)];
    if (mine == Text) {
        Text = mine;
        return;
    }
    const std::size_t slot = hash & (Slots - 1);
    {
        std::lock_guard lock(m_Locks[slot % Stripes]);
        QString &kept = m_Texts[slot];
        if (kept == Text)
            Text = kept;
        else
            kept = Text;
    }
    mine = Text;
}
