// The parser thread with real threads, real message files and a real list view (also run under
// ThreadSanitizer; freeing with rows queued is checked for leaks by AddressSanitizer).
#include "store/ParserThread.h"

#include "applib/GlobStrings.h"
#include "applib/Streams.h"
#include "applib/VirtualListViewWidgets.h"
#include "store/MesgSummary.h"
#include "store/MimeMessage.h"
#include "support/PollUntil.h"
#include "support/ThreadGate.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_LiveRows{0};

// A row whose text lives in a message file, read each time it is wanted, as a store's row.
class TFileRow : public TMesgItem
{
public:
    explicit TFileRow(TSyncItems *owner) : TMesgItem(owner) { ++g_LiveRows; }
    ~TFileRow() override { --g_LiveRows; }
    TSyncItem *NewInstance(TSyncItems *owner) const override { return new TFileRow(owner); }

    QString Path;
    void WriteRawMessage(TStream &Stream) override
    {
        QFile file(Path);
        if (!file.open(QIODevice::ReadOnly))
            throw EMesgError(QStringLiteral("gone"));
        const QByteArray bytes = file.readAll();
        Stream.WriteBuffer(bytes.constData(), bytes.size());
    }
};

class TFileRows : public TMesgItems
{
public:
    TFileRows()
    {
        ItemClass = [](TSyncItems *owner) { return new TFileRow(owner); };
    }
};

// Holds the summary builder of chosen rows until it is opened.
using TGate = testenv::TThreadGate;

template <class TCondition>
void PumpUntil(TCondition condition)
{
    for (int i = 0; i < 200000 && !condition(); ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(condition());
}

class ParserThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GlobStrings().LoadFile(QStringLiteral(VOXTRAIL_SOURCE_DIR "/resources/local/english.ini"));
        ASSERT_TRUE(m_Dir.isValid());
        g_LiveRows = 0;
    }
    void TearDown() override
    {
        QString text;
        while (ThreadManager()->PopMessage(text))
            ADD_FAILURE() << "error queued: " << text.toStdString();
    }

    // Writes a message file and returns its path.
    QString WriteMessage(const QString &name, const QString &subject, qint64 dateSecs)
    {
        const QString path = m_Dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        const QDateTime date = QDateTime::fromSecsSinceEpoch(dateSecs, Qt::UTC);
        file.write("From: Sender <sender@example.org>\r\nTo: reader@example.org\r\nSubject: ");
        file.write(subject.toUtf8());
        file.write("\r\nDate: ");
        file.write(date.toString(Qt::RFC2822Date).toLatin1());
        file.write("\r\nMessage-ID: <" + name.toLatin1() + "@example.org>\r\n\r\nFirst line of " +
                   subject.toUtf8() + "\r\nsecond line\r\nlast line\r\n");
        return path;
    }

    TFileRow *NewRow(TMesgItems &list, const QString &path)
    {
        auto *row = static_cast<TFileRow *>(list.CreateItem());
        row->Path = path;
        return row;
    }

    // The subjects in list order, joined by commas.
    static std::string Subjects(TMesgItems &list)
    {
        TReadLock lock(list);
        QStringList subjects;
        for (int i = 0; i < list.Count(); ++i)
            subjects << static_cast<TMesgItem *>(list.Items(i))->Subject;
        return subjects.join(u',').toStdString();
    }

    QTemporaryDir m_Dir;
};

TMesgSortOrder ByDateSent()
{
    TMesgSortOrder order;
    order.Sort = msDateSent;
    return order;
}

} // namespace

// Rows queued in any order end in sort order, filled and captioned, with no message text kept,
// whatever order their parses finish in (several workers, each row's summary taking its own
// time); a row queued again after its message changed is parsed again and moved, not added
// twice.
TEST_F(ParserThreadTest, RowsEndInSortOrderWhateverOrderTheirParsesFinish)
{
    for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    TFileRows list;
    list.SetSortOrder(ByDateSent());
    std::atomic<unsigned> turn{0};
    list.OnRowRead = [&turn](const TMesgHeaderFields &) {
        std::this_thread::sleep_for(std::chrono::microseconds((turn.fetch_add(1) * 7919u) % 500u));
    };
    TThreadRef<TParserThread> parser;
    NewThread<TParserThread>(&parser, false, &list, workers);
    EXPECT_EQ(parser->ParseWorkers(), workers);

    std::vector<int> order(300);
    for (int i = 0; i < 300; ++i)
        order[size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<TFileRow *> rows;
    parser->Reset();
    for (int i : order) {
        const QString name = QString::number(i);
        rows.push_back(NewRow(list, WriteMessage(name, QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')),
                                                  1'600'000'000 + i * 60)));
        parser->Enqueue(rows.back());
    }
    parser->Finish();
    ASSERT_TRUE(parser->WaitFinished(600000));
    EXPECT_EQ(parser->ParsedCount(), 300);

    ASSERT_EQ(list.Count(), 300);
    QStringList expected;
    for (int i = 0; i < 300; ++i)
        expected << QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0'));
    EXPECT_EQ(Subjects(list), expected.join(u',').toStdString());
    {
        TReadLock lock(list);
        auto *first = static_cast<TMesgItem *>(list.Items(0));
        EXPECT_EQ(first->FromRealName, QStringLiteral("Sender"));
        EXPECT_EQ(first->MessageId, QByteArray("<0@example.org>"));
        EXPECT_GT(first->Size, 0);
        // Captions are made when a row is first asked for one, not by the load.
        EXPECT_TRUE(first->Caption().isEmpty());
        for (int i = 0; i < list.Count(); ++i)
            EXPECT_EQ(static_cast<TMesgItem *>(list.Items(i))->RawStream(), nullptr);
    }
    EXPECT_TRUE(static_cast<TMesgItem *>(list.Items(0))->SummaryCaption().contains(QStringLiteral("First line of m000")));

    // m000 now dated last: queued again, it moves to the end.
    TFileRow *moved = nullptr;
    {
        TReadLock lock(list);
        moved = static_cast<TFileRow *>(list.Items(0));
    }
    WriteMessage(QStringLiteral("0"), QStringLiteral("m000"), 1'700'000'000);
    parser->Enqueue(moved);
    parser->Enqueue(moved);
    parser->Finish();
    ASSERT_TRUE(parser->WaitFinished(600000));
    expected.removeFirst();
    expected << QStringLiteral("m000");
    EXPECT_EQ(Subjects(list), expected.join(u',').toStdString());
    EXPECT_EQ(list.Count(), 300);

    FreeThread(parser, true);
    }
}

// A load larger than the batches the workers' rows wait for, by subject: the rows come in
// several batches, each put in order and merged into the list, and every row ends in its place.
TEST_F(ParserThreadTest, ALargeLoadBySubjectEndsInOrder)
{
    TFileRows list;
    TMesgSortOrder bySubject;
    bySubject.Sort = msSubject;
    list.SetSortOrder(bySubject);
    TThreadRef<TParserThread> parser;
    NewThread<TParserThread>(&parser, false, &list, 4);
    constexpr int rows = 5000;
    std::vector<int> order(rows);
    for (int i = 0; i < rows; ++i)
        order[size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    parser->Reset();
    for (int i : order)
        parser->Enqueue(NewRow(list, WriteMessage(QString::number(i), QStringLiteral("s%1").arg(i % 997, 3, 10, QLatin1Char('0')),
                                                  1'600'000'000 + i * 60)));
    parser->Finish();
    ASSERT_TRUE(parser->WaitFinished(600000));
    {
        TReadLock lock(list);
        ASSERT_EQ(list.Count(), rows);
        for (int i = 1; i < rows; ++i)
            EXPECT_LE(list.CompareItems(list.Items(i - 1), list.Items(i)), 0) << i;
    }
    FreeThread(parser, true);
    EXPECT_EQ(g_LiveRows.load(), rows);
}

// A new folder chosen while rows of the old one are queued and one of them is being parsed:
// none of the old rows reaches the new list, whichever way the load empties the list, and every
// old row is freed.
TEST_F(ParserThreadTest, SwitchingFoldersLeavesNoOldRowInTheNewList)
{
    enum TSwitch { ResetThenClear, ClearOnly, AbortResetClear };
    for (int workers : {1, 3})
    for (TSwitch how : {ResetThenClear, ClearOnly, AbortResetClear}) {
        SCOPED_TRACE(testing::Message() << "switch " << int(how) << ", workers " << workers);
        g_LiveRows = 0;
        TGate gate;
        TFileRows list;
        list.SetSortOrder(ByDateSent());
        list.OnRowRead = [&gate](const TMesgHeaderFields &fields) {
            if (fields.Subject.startsWith(u"old"))
                gate.Arrive();
        };
        TThreadRef<TParserThread> parser;
        NewThread<TParserThread>(&parser, false, &list, workers);

        parser->Reset();
        for (int i = 0; i < 5; ++i)
            parser->Enqueue(NewRow(list, WriteMessage(QStringLiteral("old%1").arg(i), QStringLiteral("old%1").arg(i),
                                                      1'600'000'000 + i)));
        gate.WaitArrived(1); // an old row is being parsed, the others wait

        // The new folder's load, as the store list does it.
        if (how == AbortResetClear)
            parser->Abort();
        if (how != ClearOnly)
            parser->Reset();
        list.Clear();
        for (int i = 0; i < 3; ++i)
            parser->Enqueue(NewRow(list, WriteMessage(QStringLiteral("new%1").arg(i), QStringLiteral("new%1").arg(i),
                                                      1'600'000'100 + i)));
        parser->Finish();
        gate.Open();
        ASSERT_TRUE(parser->WaitFinished(600000));

        EXPECT_EQ(Subjects(list), "new0,new1,new2");
        EXPECT_EQ(g_LiveRows.load(), 3);
        FreeThread(parser, true);
    }
}

// Freeing the list's parser and the list with rows queued frees every row: with the thread never
// started, and with its workers in the middle of rows.
TEST_F(ParserThreadTest, FreeingWithRowsQueuedFreesEveryRow)
{
    {
        TFileRows list;
        TThreadRef<TParserThread> parser;
        NewThread<TParserThread>(&parser, true, &list);
        for (int i = 0; i < 50; ++i)
            parser->Enqueue(NewRow(list, WriteMessage(QStringLiteral("q%1").arg(i), QStringLiteral("q"), i)));
        EXPECT_EQ(parser->QueuedCount(), 50);
        FreeThread(parser, true);
        EXPECT_EQ(g_LiveRows.load(), 0);
    }
    {
        TGate gate;
        auto list = std::make_unique<TFileRows>();
        list->OnRowRead = [&gate](const TMesgHeaderFields &) { gate.Arrive(); };
        // Three workers: rows are being parsed, handed over to workers and still queued.
        TThreadRef<TParserThread> parser;
        NewThread<TParserThread>(&parser, false, list.get(), 3);
        for (int i = 0; i < 50; ++i)
            parser->Enqueue(NewRow(*list, WriteMessage(QStringLiteral("r%1").arg(i), QStringLiteral("r"), i)));
        gate.WaitArrived(1);
        // Opened once this thread waits in the free for the held workers.
        std::thread opener([&gate, freeing = gettid()] {
            testenv::WaitUntilAsleep(freeing);
            gate.Open();
        });
        FreeThread(parser, true);
        opener.join();
        list.reset();
        EXPECT_EQ(g_LiveRows.load(), 0);
    }
}

// A queued row that a source has found is held: neither the parser dropping it as a row of an
// older load nor the list being emptied frees it under the source; its holder's release does.
TEST_F(ParserThreadTest, AFoundQueuedRowLivesUntilItsHolderLetsGo)
{
    TFileRows list;
    TThreadRef<TParserThread> parser;
    NewThread<TParserThread>(&parser, true, &list);
    TFileRow *stale = NewRow(list, WriteMessage(QStringLiteral("s"), QStringLiteral("stale"), 1));
    stale->SetId(7);
    parser->Enqueue(stale);
    EXPECT_FALSE(parser->FindQueuedRow(9));
    TSyncItemRef heldStale = parser->FindQueuedRow(7);
    ASSERT_EQ(heldStale.get(), stale);

    // A new load begins: the parser drops the older row when it gets to it.
    parser->Reset();
    parser->Finish();
    parser->Start();
    ASSERT_TRUE(parser->WaitFinished(600000));
    EXPECT_EQ(parser->QueuedCount(), 0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(g_LiveRows.load(), 1);
    EXPECT_EQ(static_cast<TFileRow *>(heldStale.get())->Path, m_Dir.filePath(QStringLiteral("s")));
    heldStale.reset();
    EXPECT_EQ(g_LiveRows.load(), 0);
    FreeThread(parser, true);

    // The list is emptied while a source holds a queued row.
    NewThread<TParserThread>(&parser, true, &list);
    TFileRow *cleared = NewRow(list, WriteMessage(QStringLiteral("c"), QStringLiteral("cleared"), 2));
    cleared->SetId(8);
    parser->Enqueue(cleared);
    TSyncItemRef heldCleared = parser->FindQueuedRow(8);
    ASSERT_EQ(heldCleared.get(), cleared);
    list.Clear();
    EXPECT_EQ(parser->QueuedCount(), 0);
    EXPECT_EQ(g_LiveRows.load(), 1);
    heldCleared.reset();
    EXPECT_EQ(g_LiveRows.load(), 0);
    FreeThread(parser, true);
}

// A row the parser has read and is merging into the list (which it does without the list's
// write lock) is still found: a notice about its message at that moment must not make a second
// row.
TEST_F(ParserThreadTest, ARowOnItsWayIntoTheListIsStillFound)
{
    // Holds the parser inside the merge of row 7, under the list's read lock only.
    class TGatedRows : public TFileRows
    {
    public:
        bool SortHint(const TSyncItem *Item, TSortHint &Hint) const override
        {
            if (Item->Id() == 7 && QThread::currentThread() != QCoreApplication::instance()->thread())
                Gate.Arrive(std::chrono::seconds(60));
            return TFileRows::SortHint(Item, Hint);
        }
        mutable TGate Gate;
    };
    TGatedRows list;
    TThreadRef<TParserThread> parser;
    NewThread<TParserThread>(&parser, true, &list);
    TFileRow *row = NewRow(list, WriteMessage(QStringLiteral("m"), QStringLiteral("merged"), 1));
    row->SetId(7);
    parser->Enqueue(row);
    parser->Finish();
    parser->Start();
    ASSERT_TRUE(list.Gate.WaitArrived(1, std::chrono::seconds(60)));
    TSyncItemRef found = parser->FindQueuedRow(7);
    list.Gate.Open();
    EXPECT_EQ(found.get(), row);
    found.reset();
    ASSERT_TRUE(parser->WaitFinished(600000));
    EXPECT_EQ(list.Count(), 1);
    EXPECT_FALSE(parser->FindQueuedRow(7)) << "a listed row is the list's to find";
    FreeThread(parser, true);
}

// The view's model takes the rows on the GUI thread only, and ends with all of them.
TEST_F(ParserThreadTest, RowsEnterTheViewOnlyOnTheGuiThread)
{
    TVirtualListView view(new TFileRows, nullptr);
    auto &list = static_cast<TMesgItems &>(*view.Items());
    std::atomic<int> offThread{0};
    std::atomic<int> changes{0};
    const auto record = [&] {
        ++changes;
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            ++offThread;
    };
    QObject::connect(view.model(), &QAbstractItemModel::rowsInserted, &view, record, Qt::DirectConnection);
    QObject::connect(view.model(), &QAbstractItemModel::modelReset, &view, record, Qt::DirectConnection);

    TThreadRef<TParserThread> parser;
    NewThread<TParserThread>(&parser, false, &list);
    parser->Reset();
    for (int i = 0; i < 300; ++i)
        parser->Enqueue(NewRow(list, WriteMessage(QStringLiteral("v%1").arg(i), QStringLiteral("v"), i)));
    parser->Finish();
    PumpUntil([&] { return view.ItemCount() == 300; });
    EXPECT_GT(changes.load(), 0);
    EXPECT_EQ(offThread.load(), 0);
    FreeThread(parser, true);
}

// A message that left its source before its turn gives no row and no error.
TEST_F(ParserThreadTest, AMessageGoneFromItsSourceGivesNoRow)
{
    TFileRows list;
    TThreadRef<TParserThread> parser;
    NewThread<TParserThread>(&parser, true, &list);
    const QString gone = WriteMessage(QStringLiteral("gone"), QStringLiteral("gone"), 1);
    parser->Enqueue(NewRow(list, gone));
    parser->Enqueue(NewRow(list, WriteMessage(QStringLiteral("kept"), QStringLiteral("kept"), 2)));
    QFile::remove(gone);
    parser->Finish();
    parser->Start();
    ASSERT_TRUE(parser->WaitFinished(600000));
    EXPECT_EQ(Subjects(list), "kept");
    EXPECT_EQ(g_LiveRows.load(), 1);
    FreeThread(parser, true);
}
