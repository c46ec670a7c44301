/*
 * Checks THistory, which keeps named lists of recent texts as numbered values (list name plus
 * index) under a History subkey of a program key in a registry file. Each test gets a fresh
 * temporary directory, registry file and history, so every case starts from an empty file.
 */
#include "applib/History.h"
#include "platform/Registry.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kProgramKey = QStringLiteral("software\\QuenbySoft\\VoxtrailOE");

class HistoryTest : public ::testing::Test {
protected:
    // Declared first because members are built in declaration order and reg takes its path from
    // this directory.
    QTemporaryDir dir;
    TRegistryFile reg{dir.path() + QStringLiteral("/registry.reg")};
    THistory history{reg, kProgramKey};
};

} // namespace

TEST_F(HistoryTest, MostRecentFirstWithoutDuplicates)
{
    // The History subkey exists right after construction, before anything is added.
    EXPECT_TRUE(reg.KeyExists(kProgramKey + QStringLiteral("\\History")));
    history.AddItem(QStringLiteral("Find"), QStringLiteral("one"));
    history.AddItem(QStringLiteral("Find"), QStringLiteral("two"));
    history.AddItem(QStringLiteral("Find"), QStringLiteral("три"));
    // Each AddItem puts its text at index 0, so the last added comes first.
    EXPECT_EQ(history.Items(QStringLiteral("Find")), (QStringList{"три", "two", "one"}));
    history.AddItem(QStringLiteral("Find"), QStringLiteral("ONE"));  // moves to the front
    // "ONE" replaces "one" because duplicates are matched regardless of case.
    EXPECT_EQ(history.Items(), (QStringList{"ONE", "три", "two"}));
    history.AddItem(QStringLiteral("Find"), QStringLiteral("one"));  // already first: unchanged
    EXPECT_EQ(history.Items(), (QStringList{"ONE", "три", "two"}));
    // Another list in the same key is separate; the values are what another reader sees.
    history.AddItem(QStringLiteral("Folder"), QStringLiteral("Inbox"));
    EXPECT_EQ(history.Items(QStringLiteral("Find")).size(), 3);
    // A second reader on the same file already sees Find1, so each AddItem reaches the file at
    // once.
    EXPECT_EQ(TRegistryFile(reg.FileName()).ReadString(kProgramKey + QStringLiteral("\\History"), QStringLiteral("Find1")),
              QStringLiteral("три"));
    // FindItem also ignores case: "Two" matches "two" at index 2, and -1 means no match.
    EXPECT_EQ(history.FindItem(QStringLiteral("Two")), 2);
    EXPECT_EQ(history.FindItem(QStringLiteral("four")), -1);
}

TEST_F(HistoryTest, AnEmptyEntryInTheMiddleCounts)
{
    history.SetPrefix(QStringLiteral("Find"));
    history.Put(0, QStringLiteral("first"));
    // Nothing is put at 1, yet Count reports 3 and counts the empty entry.
    history.Put(2, QStringLiteral("third"));
    EXPECT_EQ(history.Count(), 3);
    // The entry moves to the front and the gap it leaves behind closes.
    history.AddItem(QStringLiteral("Find"), QStringLiteral("THIRD"));
    EXPECT_EQ(history.Items(), (QStringList{"THIRD", "first"}));
    history.Insert(5, QStringLiteral("beyond the end"));  // ignored
    // Count stays 2 because index 5 is past the end.
    EXPECT_EQ(history.Count(), 2);
    history.Delete(0);
    EXPECT_EQ(history.Items(), QStringList{"first"});
}

TEST_F(HistoryTest, AnEleventhTextDropsTheOldest)
{
    for (int i = 0; i < 11; ++i)
        history.AddItem(QStringLiteral("Find"), QStringLiteral("text %1").arg(i));
    const QStringList items = history.Items();
    ASSERT_EQ(items.size(), 10);
    EXPECT_EQ(items.first(), QStringLiteral("text 10"));
    // "text 0", the oldest, was dropped.
    EXPECT_EQ(items.last(), QStringLiteral("text 1"));
    // Only indices 0 to 9 are kept, and no stale Find10 value is left behind.
    EXPECT_FALSE(reg.ValueExists(history.Key(), QStringLiteral("Find10")));
}

TEST_F(HistoryTest, ClearRemovesEveryListAndWritesGoOn)
{
    history.SetPrefix(QStringLiteral("Nothing"));
    EXPECT_EQ(history.Count(), 0);
    // A list with no stored entries counts 0, and Get past its end gives an empty string.
    EXPECT_EQ(history.Get(3), QString());
    history.AddItem(QStringLiteral("Find"), QStringLiteral("a"));
    history.AddItem(QStringLiteral("Folder"), QStringLiteral("b"));
    history.Clear();
    // Clear removes the whole History key, so the Find and Folder lists both go.
    EXPECT_FALSE(reg.KeyExists(history.Key()));
    EXPECT_TRUE(history.Items(QStringLiteral("Find")).isEmpty());
    EXPECT_TRUE(history.Items(QStringLiteral("Folder")).isEmpty());
    history.AddItem(QStringLiteral("Find"), QStringLiteral("after clear"));
    // Adding after Clear recreates the key, and a fresh reader sees the value as Find0.
    EXPECT_EQ(TRegistryFile(reg.FileName()).ReadString(history.Key(), QStringLiteral("Find0")), QStringLiteral("after clear"));
}
