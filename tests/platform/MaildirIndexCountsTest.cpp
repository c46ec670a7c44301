// The counts the index keeps beside a folder's rows: every write of a row keeps them equal to a
// count of the rows, a rolled-back write leaves them as they were, an index made before they
// were kept has them made when it is opened, and counts that make no sense are not taken.
#include "platform/MaildirIndex.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

constexpr std::uint32_t kUnreadBit = 2;

class MaildirIndexCounts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        reopen();
    }
    void reopen()
    {
        bool rebuilt = false;
        ASSERT_TRUE(m_index.open(path(), &rebuilt));
    }
    QString path() const { return m_tmp.filePath(QStringLiteral("index.sqlite3")); }

    static TIndexMessage message(std::int32_t Id, std::int32_t Folder, std::uint32_t State)
    {
        TIndexMessage m;
        m.Id = Id;
        m.Folder = Folder;
        m.Uniq = "m" + QByteArray::number(Id) + ".host";
        m.State = State;
        m.Size = 100;
        return m;
    }

    // The kept counts of Folder equal a count of its rows.
    void expectKeptAsCounted(std::int32_t Folder, const char *After)
    {
        bool counted = false, kept = false;
        const auto expected = m_index.counts(Folder, &counted);
        const auto got = m_index.keptCounts(Folder, &kept);
        ASSERT_TRUE(counted) << After;
        EXPECT_TRUE(kept) << After;
        EXPECT_EQ(got, expected) << "folder " << Folder << " after " << After;
    }

    QTemporaryDir m_tmp;
    TMaildirIndex m_index;
};

TEST_F(MaildirIndexCounts, EveryWriteOfARowKeepsTheCountsOfItsFolders)
{
    struct Step {
        const char *What;
        bool (*Write)(TMaildirIndex &);
    };
    const Step steps[] = {
        {"an unread row", [](TMaildirIndex &I) { return I.insertMessage(message(1, 2, kUnreadBit)); }},
        {"a read row", [](TMaildirIndex &I) { return I.insertMessage(message(2, 2, 0x100)); }},
        {"a row with its record", [](TMaildirIndex &I) { return I.insertMessage(message(3, 2, kUnreadBit | 1), "rec"); }},
        {"a row in another folder", [](TMaildirIndex &I) { return I.insertMessage(message(4, 3, kUnreadBit)); }},
        {"marked read", [](TMaildirIndex &I) { return I.updateMessage(message(1, 2, 0)); }},
        {"marked unread", [](TMaildirIndex &I) { return I.updateMessage(message(2, 2, kUnreadBit)); }},
        {"another bit", [](TMaildirIndex &I) { return I.updateMessage(message(2, 2, kUnreadBit | 0x10)); }},
        {"moved unread", [](TMaildirIndex &I) { return I.updateMessage(message(2, 3, kUnreadBit)); }},
        {"moved and marked read", [](TMaildirIndex &I) { return I.updateMessage(message(3, 3, 0)); }},
        {"removed", [](TMaildirIndex &I) { return I.removeMessage(4); }},
        {"a rolled-back insert",
         [](TMaildirIndex &I) {
             if (!I.begin() || !I.insertMessage(message(9, 2, kUnreadBit)))
                 return false;
             I.rollback();
             return true;
         }},
        {"a committed batch",
         [](TMaildirIndex &I) {
             bool ok = I.begin();
             for (int id = 10; id < 30; ++id)
                 ok = ok && I.insertMessage(message(id, 3, id % 3 ? kUnreadBit : 0));
             return ok && I.removeMessage(12) && I.commit();
         }},
        {"the folder removed", [](TMaildirIndex &I) { return I.removeFolder(2); }},
    };
    for (const Step &s : steps) {
        ASSERT_TRUE(s.Write(m_index)) << s.What;
        for (std::int32_t folder : {2, 3, 4})
            expectKeptAsCounted(folder, s.What);
    }
    m_index.close();
    reopen();
    expectKeptAsCounted(3, "a reopening");
}

// An index written before the counts were kept (the schema's version 2, rows but no counts):
// opened, its counts are made from its rows, and later writes keep them.
TEST_F(MaildirIndexCounts, AnIndexFromBeforeTheCountsHasThemMadeWhenOpened)
{
    m_index.close();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
    const char *sql = "DROP TRIGGER folder_counts_insert; DROP TRIGGER folder_counts_delete;"
                      "DROP TRIGGER folder_counts_update; DROP TABLE folder_counts;"
                      "INSERT INTO messages(id, folder, uniq, in_new, suffix, state, size, received, sent, priority)"
                      " VALUES(1, 5, x'31', 0, x'', 2, 10, 0, 0, 3), (2, 5, x'32', 0, x'', 0, 10, 0, 0, 3),"
                      " (3, 5, x'33', 1, x'', 3, 10, 0, 0, 3), (4, 6, x'34', 0, x'', 1024, 10, 0, 0, 3);"
                      "PRAGMA user_version=2;";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    reopen();
    for (std::int32_t folder : {5, 6})
        expectKeptAsCounted(folder, "the opening");
    bool ok = false;
    EXPECT_EQ(m_index.keptCounts(5, &ok), std::make_pair(3u, 2u));
    ASSERT_TRUE(m_index.insertMessage(message(7, 6, kUnreadBit)));
    expectKeptAsCounted(6, "an insert after the opening");
}

// Counts the file holds that cannot be right are not taken; put right, they are.
TEST_F(MaildirIndexCounts, CountsThatCannotBeRightAreRefusedUntilPutRight)
{
    ASSERT_TRUE(m_index.insertMessage(message(1, 2, kUnreadBit)));
    struct Wrong {
        std::int64_t Total, Unread;
    };
    for (const Wrong &w : {Wrong{-1, 0}, Wrong{3, 4}, Wrong{1, -2}, Wrong{std::int64_t(1) << 33, 0}}) {
        m_index.close();
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
        const std::string sql = "UPDATE folder_counts SET total=" + std::to_string(w.Total)
                                + ", unread=" + std::to_string(w.Unread) + " WHERE folder=2";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        reopen();
        bool ok = true;
        m_index.keptCounts(2, &ok);
        EXPECT_FALSE(ok) << w.Total << "/" << w.Unread;
    }
    ASSERT_TRUE(m_index.setKeptCounts(2, 1, 1));
    expectKeptAsCounted(2, "putting right");
}

} // namespace
