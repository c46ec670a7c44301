// Summaries of a folder's messages built on several parser threads at once, one preview shared.
#include "store/MimeMessage.h"  // GMime before Qt

#include "browser/MEditors.h"

#include "support/TestEnv.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(MesgPreviewThreads, SummariesOfAFolderOnParserThreads)
{
    std::vector<QByteArray> folder;
    for (const char *sub : {"editors", "messages", "charsets"}) {
        const QDir dir(testenv::dataPath(QString::fromLatin1(sub)));
        for (const QString &name : dir.entryList({QStringLiteral("*.eml")}, QDir::Files)) {
            QFile file(dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            folder.push_back(file.readAll());
        }
    }
    ASSERT_GT(folder.size(), 10u);
    const TMesgPreview preview{TBodyFilterOptions()};
    // The same summaries one at a time on one worker (the main thread would read HTML pages),
    // to compare with.
    std::vector<QString> expected(folder.size());
    std::thread([&] {
        for (size_t i = 0; i < folder.size(); ++i)
            if (const auto msg = TMimeMessage::ParseForReading(folder[i]))
                preview.GetSummaryText(*msg, expected[i]);
    }).join();
    std::atomic<size_t> next{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < folder.size() * 4;) {
                const size_t k = i % folder.size();
                const auto msg = TMimeMessage::ParseForReading(folder[k]);
                QString text;
                if (msg)
                    preview.GetSummaryText(*msg, text);
                if (text != expected[k])
                    ++mismatches;
            }
        });
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
