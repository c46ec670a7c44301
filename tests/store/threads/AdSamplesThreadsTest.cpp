// The sample list is read by whichever thread builds a summary while the user teaches it a new
// sample on the GUI thread: every reader sees a whole list, and the file ends up holding all of
// them.
#include "store/AdvertismentFilters.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(AdSamplesThreads, CutWhileSamplesAreAdded)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    TAdSamples samples;
    samples.Open(tmp.path());
    samples.Clear();
    samples.Add(QStringLiteral("to leave this list write to leave@example.org"));

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                QStringList body{QStringLiteral("text"), QStringLiteral("To leave this list write to leave@example.org"),
                                 QStringLiteral("footer")};
                samples.CutAdvertisement(body);
                if (body != QStringList{QStringLiteral("text")})
                    wrong.fetch_add(1);
            }
        });
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&samples, t] {
            for (int i = 0; i < 25; ++i)
                samples.Add(QStringLiteral("sample %1 of writer %2").arg(i).arg(t));
        });
    for (std::thread &w : writers)
        w.join();
    stop.store(true);
    for (std::thread &r : readers)
        r.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(samples.Samples().size(), 51);
    TAdSamples reread;
    ASSERT_TRUE(reread.LoadFromFile(samples.FileName()));
    EXPECT_EQ(reread.Samples(), samples.Samples());
}
