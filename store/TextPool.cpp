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
    const std::size_t slot = qHash(Text) & (Slots - 1);
    std::lock_guard lock(m_Locks[slot % Stripes]);
    QString &kept = m_Texts[slot];
    if (kept == Text)
        Text = kept;
    else
        kept = Text;
}
