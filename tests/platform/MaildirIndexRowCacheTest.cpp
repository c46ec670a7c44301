// The index's row cache column: an index of the first version gains it in place, and a record
// goes when its message's file changes but stays through a flag rename.
#include "platform/MaildirIndex.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

// An index as the first version wrote it, with one message row.
void WriteVersionOneIndex(const QString &Path)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(Path.toUtf8().constData(), &db), SQLITE_OK);
    const char *sql =
        "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
        "CREATE TABLE folders(id INTEGER PRIMARY KEY, dir BLOB NOT NULL,"
        " cur_mtime INTEGER NOT NULL DEFAULT 0, new_mtime INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, folder INTEGER NOT NULL,"
        " uniq BLOB NOT NULL, in_new INTEGER NOT NULL, suffix BLOB NOT NULL, state INTEGER NOT NULL,"
        " size INTEGER NOT NULL, received INTEGER NOT NULL, sent INTEGER NOT NULL, priority INTEGER NOT NULL);"
        "INSERT INTO folders VALUES(5, x'2e41', 0, 0);"
        "INSERT INTO messages VALUES(7, 5, x'31', 0, x'3a322c53', 1024, 300, 1000, 2000, 3);"
        "PRAGMA user_version=1;";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

QByteArray RecordOf(TMaildirIndex &Index, std::int32_t Folder, std::int32_t Id)
{
    std::vector<TIndexRowCache> rows;
    EXPECT_TRUE(Index.rowCaches(Folder, rows));
    for (const TIndexRowCache &r : rows)
        if (r.Message.Id == Id)
            return r.Record;
    ADD_FAILURE() << "no message " << Id;
    return {};
}

} // namespace

TEST(MaildirIndexRowCache, AFirstVersionIndexIsUpgradedInPlaceAndRecordsFollowTheFile)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("index.sqlite3"));
    WriteVersionOneIndex(path);

    TMaildirIndex index;
    bool rebuilt = true;
    ASSERT_TRUE(index.open(path, &rebuilt));
    EXPECT_FALSE(rebuilt); // the state bits only the index holds are kept
    std::optional<TIndexMessage> m = index.messageById(7);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->State, 1024u);
    EXPECT_TRUE(RecordOf(index, 5, 7).isEmpty());

    ASSERT_TRUE(index.putRowCache(7, "record"));
    EXPECT_EQ(RecordOf(index, 5, 7), QByteArray("record"));

    // A flag rename (suffix and state) and a move to another folder keep the record.
    m->Suffix = ":2,RS";
    m->State = 1024 | 0x100;
    m->Folder = 6;
    ASSERT_TRUE(index.updateMessage(*m));
    EXPECT_EQ(RecordOf(index, 6, 7), QByteArray("record"));

    // Each sign of a new version of the file drops it.
    struct Case {
        const char *What;
        void (*Change)(TIndexMessage &);
    };
    const Case cases[] = {
        {"size", [](TIndexMessage &M) { M.Size += 1; }},
        {"time", [](TIndexMessage &M) { M.Received += 1; }},
        {"date", [](TIndexMessage &M) { M.Sent += 1; }},
        {"unique part", [](TIndexMessage &M) { M.Uniq += "x"; }},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(index.putRowCache(7, "record"));
        m = index.messageById(7);
        ASSERT_TRUE(m);
        c.Change(*m);
        ASSERT_TRUE(index.updateMessage(*m));
        EXPECT_TRUE(RecordOf(index, 6, 7).isEmpty()) << c.What;
    }

    ASSERT_TRUE(index.putRowCache(7, "record"));
    ASSERT_TRUE(index.clearRowCaches());
    EXPECT_TRUE(RecordOf(index, 6, 7).isEmpty());
}

// A row stored with its record in one insert holds it as one given afterwards would, and
// drops it at the first sign of a new version of its file; a row stored without one has none.
TEST(MaildirIndexRowCache, ARowInsertedWithItsRecordHoldsItUntilTheFileChanges)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    TMaildirIndex index;
    bool rebuilt = false;
    ASSERT_TRUE(index.open(tmp.filePath(QStringLiteral("index.sqlite3")), &rebuilt));
    TIndexMessage m;
    m.Id = 3;
    m.Folder = 2;
    m.Uniq = "a.host";
    m.Size = 10;
    ASSERT_TRUE(index.insertMessage(m, "record"));
    m.Id = 4;
    m.Uniq = "b.host";
    ASSERT_TRUE(index.insertMessage(m));
    EXPECT_EQ(RecordOf(index, 2, 3), QByteArray("record"));
    EXPECT_TRUE(RecordOf(index, 2, 4).isEmpty());

    m.Id = 3;
    m.Uniq = "a.host";
    m.Suffix = ":2,S"; // a flag rename keeps it
    ASSERT_TRUE(index.updateMessage(m));
    EXPECT_EQ(RecordOf(index, 2, 3), QByteArray("record"));
    m.Size = 11;
    ASSERT_TRUE(index.updateMessage(m));
    EXPECT_TRUE(RecordOf(index, 2, 3).isEmpty());
}

// Rows inserted many to a statement go in as one by one would, records and kept counts alike; a
// statement the index refuses (a file name given twice) leaves none of its rows in, and the
// count says which rows went in before it.
TEST(MaildirIndexRowCache, RowsInsertedTogetherAreAsRowsInsertedOneByOne)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    TMaildirIndex index;
    bool rebuilt = false;
    ASSERT_TRUE(index.open(tmp.filePath(QStringLiteral("index.sqlite3")), &rebuilt));
    struct TCase {
        int Rows;
        int Doubled; // the row whose file name is that of the first row (-1: none)
        size_t In;   // rows in afterwards
    };
    const TCase cases[] = {{100, -1, 100}, {5, -1, 5}, {100, 70, 64}, {40, 10, 0}};
    std::int32_t id = 1;
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(c);
        const std::int32_t folder = std::int32_t(10 + c);
        const std::int32_t firstId = id;
        std::vector<TIndexMessage> rows(size_t(cases[c].Rows));
        std::vector<QByteArray> records(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i].Id = id++;
            rows[i].Folder = folder;
            rows[i].Uniq = "m" + QByteArray::number(qulonglong(i)) + ".host";
            rows[i].State = i % 3 == 0 ? 2 : 0; // unread
            rows[i].Size = 100 + int(i);
            if (i % 2 == 0)
                records[i] = "record " + QByteArray::number(qulonglong(i));
        }
        if (cases[c].Doubled >= 0)
            rows[size_t(cases[c].Doubled)].Uniq = rows[0].Uniq;
        EXPECT_EQ(index.insertMessages(rows, records), cases[c].In);
        std::vector<TIndexRowCache> stored;
        ASSERT_TRUE(index.rowCaches(folder, stored));
        ASSERT_EQ(stored.size(), cases[c].In);
        std::uint32_t unread = 0;
        for (size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(stored[i].Message.Id, firstId + std::int32_t(i));
            EXPECT_EQ(stored[i].Message.Uniq, rows[i].Uniq);
            EXPECT_EQ(stored[i].Message.Size, rows[i].Size);
            EXPECT_EQ(stored[i].Record, records[i]);
            unread += (rows[i].State & 2) ? 1 : 0;
        }
        EXPECT_EQ(index.keptCounts(folder), std::make_pair(std::uint32_t(cases[c].In), unread));
    }
}
