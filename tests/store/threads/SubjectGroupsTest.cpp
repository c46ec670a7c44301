// The parser's workers number their rows' subjects at once, while the list may be emptied: equal
// texts get one number, and a number never stands for two different texts, in one table, across
// a Clear or across tables (a row keeps its number when it is copied into another list).
#include "store/SubjectGroups.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

TEST(SubjectGroupsThreads, EqualTextsShareANumberAndNoNumberServesTwoTexts)
{
    std::vector<QString> texts;
    for (int i = 0; i < 400; ++i)
        texts.push_back(QStringLiteral("subject %1").arg(i % 300)); // a hundred repeated
    texts.push_back(QString());
    TSubjectGroups groups, other;
    constexpr int Threads = 6;
    std::vector<std::vector<std::uint64_t>> numbers(Threads, std::vector<std::uint64_t>(texts.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            // Each thread walks the texts from another start, so they meet each text first in turn.
            for (size_t k = 0; k < texts.size(); ++k) {
                const size_t i = (k + size_t(t) * 61) % texts.size();
                numbers[size_t(t)][i] = groups.Of(texts[i]);
            }
        });
    for (std::thread &thread : threads)
        thread.join();

    std::map<std::uint64_t, QString> textOf;
    for (int t = 0; t < Threads; ++t)
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::uint64_t number = numbers[size_t(t)][i];
            EXPECT_NE(number, 0u);
            EXPECT_EQ(number, numbers[0][i]) << "thread " << t << ", text " << i;
            const auto [at, added] = textOf.emplace(number, texts[i]);
            EXPECT_EQ(at->second, texts[i]) << number;
        }
    EXPECT_EQ(textOf.size(), 301u);

    // Other tables and the same table after a Clear give numbers of their own.
    std::set<std::uint64_t> before;
    for (const auto &entry : textOf)
        before.insert(entry.first);
    const std::uint64_t elsewhere = other.Of(texts[0]);
    groups.Clear();
    const std::uint64_t again = groups.Of(texts[0]);
    EXPECT_EQ(before.count(elsewhere), 0u);
    EXPECT_EQ(before.count(again), 0u);
    EXPECT_NE(elsewhere, again);
    EXPECT_EQ(groups.Of(texts[0]), again);
}
