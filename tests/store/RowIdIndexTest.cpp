#include "store/RowIdIndex.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <unordered_map>

namespace {

// Rows are only compared by address here, never read.
std::array<char, 64> g_rowStorage;

TOeMesgItem *FakeRow(int n)
{
    return reinterpret_cast<TOeMesgItem *>(&g_rowStorage[size_t(n) % g_rowStorage.size()]);
}

void ExpectSame(const TRowIdIndex &Index, const std::unordered_map<std::uint32_t, TOeMesgItem *> &Expected,
                std::uint32_t IdLimit)
{
    ASSERT_EQ(Index.Size(), Expected.size());
    for (std::uint32_t id = 0; id < IdLimit; ++id) {
        const auto it = Expected.find(id);
        ASSERT_EQ(Index.Find(id), it == Expected.end() ? nullptr : it->second) << "id " << id;
    }
}

} // namespace

// Random sets, replacements and erasures (by the right row and by another one) against a map,
// over ids packed closely (long probe runs, erasures that shift them back) and spread wide; the
// index grows through many sizes on the way.
TEST(RowIdIndex, AgreesWithAMap)
{
    struct TCase {
        const char *name;
        std::uint32_t idLimit;
        std::uint32_t idStep;
        bool reserveFirst;
    };
    const TCase cases[] = {
        {"close ids", 600, 1, false},
        {"ids far apart", 600, 2654435761u, false},
        {"reserved", 600, 1, true},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        TRowIdIndex index;
        if (c.reserveFirst)
            index.Reserve(c.idLimit);
        std::unordered_map<std::uint32_t, TOeMesgItem *> expected;
        for (int step = 0; step < 20000; ++step) {
            const std::uint32_t key = std::uint32_t(random() % c.idLimit);
            const std::uint32_t id = key * c.idStep;
            TOeMesgItem *row = FakeRow(int(random() % 5));
            switch (random() % 3) {
            case 0:
            case 1:
                index.Set(id, row);
                expected[id] = row;
                break;
            default:
                index.Erase(id, row);
                if (const auto it = expected.find(id); it != expected.end() && it->second == row)
                    expected.erase(it);
                break;
            }
            if (step % 997 == 0) {
                ASSERT_EQ(index.Size(), expected.size());
                for (const auto &[i, r] : expected)
                    ASSERT_EQ(index.Find(i), r);
            }
        }
        for (const auto &[i, r] : expected)
            ASSERT_EQ(index.Find(i), r);
        if (c.idStep == 1)
            ExpectSame(index, expected, c.idLimit);
    }
}

TEST(RowIdIndex, ClearForgetsEveryRowAndTheIndexServesAgain)
{
    TRowIdIndex index;
    for (std::uint32_t id = 1; id <= 1000; ++id)
        index.Set(id, FakeRow(int(id)));
    index.Clear();
    EXPECT_EQ(index.Size(), 0u);
    EXPECT_EQ(index.Find(5), nullptr);
    EXPECT_FALSE(index.Contains(5));
    index.Set(5, FakeRow(1));
    EXPECT_EQ(index.Find(5), FakeRow(1));
    EXPECT_TRUE(index.Contains(5));
    // An id whose slot comes after the highest one wraps around to the first slots.
    index.Set(0xffffffffu, FakeRow(2));
    EXPECT_EQ(index.Find(0xffffffffu), FakeRow(2));
    EXPECT_EQ(index.Size(), 2u);
}
