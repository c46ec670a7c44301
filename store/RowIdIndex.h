#pragma once
// The listed rows of a store list by their store id: an open-addressing table of ids and rows in
// two flat arrays. A large folder's list has a row per message, and the table is filled by the
// placing thread under the list's write lock while the view waits to paint: a node-based map
// would cost an allocation per row there, about three times the memory, and a rehash that walks
// every node; this one grows by one pass over two arrays.
//
// Not synchronised: the owner list's lock guards it.
#include <cstddef>
#include <cstdint>
#include <vector>

class TOeMesgItem;

class TRowIdIndex
{
public:
    // The row listed under Id; null when none.
    TOeMesgItem *Find(std::uint32_t Id) const;
    bool Contains(std::uint32_t Id) const { return Find(Id) != nullptr; }
    // Row becomes the row of Id (another row there is replaced).
    void Set(std::uint32_t Id, TOeMesgItem *Row);
    // Takes Id out when Row is its row (a row replaced under the same id stays).
    void Erase(std::uint32_t Id, const TOeMesgItem *Row);
    // Room for Count rows without growing.
    void Reserve(std::size_t Count);
    void Clear();
    std::size_t Size() const { return m_Size; }

private:
    std::size_t SlotOf(std::uint32_t Id) const;
    std::size_t Next(std::size_t Slot) const { return (Slot + 1) & (m_Rows.size() - 1); }
    void Rebuild(std::size_t Slots);

    std::vector<std::uint32_t> m_Ids;
    std::vector<TOeMesgItem *> m_Rows; // null: a free slot
    std::size_t m_Size = 0;
    int m_Shift = 64; // 64 less the bits of the slot count
};
