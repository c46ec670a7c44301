// The parser's workers share their rows' texts through the process's pool at once: a text that
// comes in on several threads is kept once, whichever thread met it first.
#include "store/TextPool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(TextPoolThreads, AllThreadsShareOneCopyOfATextTheyAllMeet)
{
    const QString name = QStringLiteral("Boris Petrov <boris.petrov@example.net> on every thread");
    constexpr int Threads = 6;
    constexpr int Rows = 200;
    std::vector<std::vector<QString>> rows(Threads, std::vector<QString>(Rows));
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (QString &row : rows[size_t(t)]) {
                row = QString(name.constData(), name.size()); // a copy of its own, as a parsed row has
                TTextPool::Shared().Share(row);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < Threads; ++t)
        for (int r = 0; r < Rows; ++r) {
            EXPECT_EQ(rows[size_t(t)][size_t(r)], name);
            EXPECT_TRUE(rows[size_t(t)][size_t(r)].isSharedWith(rows[0][0])) << "thread " << t << ", row " << r;
        }
    QString other = QStringLiteral("Chen Wei <chen.wei@example.org>");
    TTextPool::Shared().Share(other);
    EXPECT_EQ(other, QStringLiteral("Chen Wei <chen.wei@example.org>"));
    EXPECT_FALSE(other.isSharedWith(rows[0][0]));
}
