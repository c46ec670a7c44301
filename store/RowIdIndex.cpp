#include "store/RowIdIndex.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace {

// At most this many of every eight slots are taken: probes stay short with linear probing.
constexpr std::size_t FullEighths = 6;
constexpr std::size_t MinSlots = 16;

std::size_t SlotsFor(std::size_t Count)
{
    return std::bit_ceil(std::max(MinSlots, Count * 8 / FullEighths + 1));
}

} // namespace

std::size_t TRowIdIndex::SlotOf(std::uint32_t Id) const
{
    // Fibonacci hashing: ids given out one after another land far apart.
    return std::size_t((std::uint64_t(Id) * 0x9E3779B97F4A7C15ull) >> m_Shift);
}

TOeMesgItem *TRowIdIndex::Find(std::uint32_t Id) const
{
    if (m_Size == 0)
        return nullptr;
    for (std::size_t slot = SlotOf(Id); m_Rows[slot]; slot = Next(slot))
        if (m_Ids[slot] == Id)
            return m_Rows[slot];
    return nullptr;
}

void TRowIdIndex::Set(std::uint32_t Id, TOeMesgItem *Row)
{
    if (!Row) {
        Erase(Id, Find(Id));
        return;
    }
    if ((m_Size + 1) * 8 > m_Rows.size() * FullEighths)
        Rebuild(SlotsFor(m_Size + 1) * 2);
    std::size_t slot = SlotOf(Id);
    for (; m_Rows[slot]; slot = Next(slot))
        if (m_Ids[slot] == Id) {
            m_Rows[slot] = Row;
            return;
        }
    m_Ids[slot] = Id;
    m_Rows[slot] = Row;
    ++m_Size;
}

void TRowIdIndex::Erase(std::uint32_t Id, const TOeMesgItem *Row)
{
    if (m_Size == 0 || !Row)
        return;
    std::size_t slot = SlotOf(Id);
    for (; m_Rows[slot]; slot = Next(slot))
        if (m_Ids[slot] == Id)
            break;
    if (!m_Rows[slot] || m_Rows[slot] != Row)
        return;
    // Backward-shift deletion: each entry after the hole whose home slot does not lie between
    // the hole and itself moves into the hole, so a probe never meets a gap before its entry.
    std::size_t hole = slot;
    for (std::size_t next = Next(hole); m_Rows[next]; next = Next(next)) {
        const std::size_t home = SlotOf(m_Ids[next]);
        const bool homeBetween = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (homeBetween)
            continue;
        m_Ids[hole] = m_Ids[next];
        m_Rows[hole] = m_Rows[next];
        hole = next;
    }
    m_Rows[hole] = nullptr;
    --m_Size;
}

void TRowIdIndex::Reserve(std::size_t Count)
{
    if (SlotsFor(Count) > m_Rows.size())
        Rebuild(SlotsFor(Count));
}

void TRowIdIndex::Clear()
{
    // The room goes too: a list emptied for another folder must not keep a large folder's table.
    m_Ids = {};
    m_Rows = {};
    m_Size = 0;
    m_Shift = 64;
}

void TRowIdIndex::Rebuild(std::size_t Slots)
{
    std::vector<std::uint32_t> ids(Slots);
    std::vector<TOeMesgItem *> rows(Slots, nullptr);
    std::swap(ids, m_Ids);
    std::swap(rows, m_Rows);
    m_Shift = 64 - std::countr_zero(Slots);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i])
            continue;
        std::size_t slot = SlotOf(ids[i]);
        while (m_Rows[slot])
            slot = Next(slot);
        m_Ids[slot] = ids[i];
        m_Rows[slot] = rows[i];
    }
}
