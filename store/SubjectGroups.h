#pragma once
// Numbers for subject texts, so that a list sorted by subject can tell rows of one text (equal by
// subject, ordered by date) from the others without reading their texts. The parser's workers
// number their rows' subjects while they read them, so the list's write lock is not held for it.
//
// A number is never given to two different texts: the numbers come from one counter of the
// process, which goes on across Clear and across the tables of different lists. So a row may keep
// its number when it moves to another list, or when its list is emptied, and two rows with equal
// numbers always hold equal texts (equal texts may still have different numbers: a row numbered
// before a Clear, a row from another list). Any thread; the table is locked in stripes.
#include <QHash>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

class TSubjectGroups
{
public:
    // The number of Text in this table (never 0), given now when the table has none yet.
    std::uint64_t Of(const QString &Text);
    // Forgets every text: texts met afterwards get new numbers.
    void Clear();

private:
    static constexpr std::size_t Stripes = 64;
    // A text with its hash, worked out once: a growing table places its keys again without
    // reading their texts.
    struct TKey
    {
        QString Text;
        std::size_t Hash = 0;
        bool operator==(const TKey &Other) const { return Hash == Other.Hash && Text == Other.Text; }
        friend std::size_t qHash(const TKey &Key, std::size_t Seed) { return Key.Hash ^ Seed; }
    };
    struct alignas(64) TStripe
    {
        std::mutex Lock;
        QHash<TKey, std::uint64_t> Numbers;
    };
    std::array<TStripe, Stripes> m_Stripes;
};
