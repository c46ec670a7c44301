// The FIFO between a real writer thread and a real reader thread.
#include "applib/ExtStreams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

char PatternByte(std::int64_t I)
{
    return static_cast<char>((I * 13 + I / 251) % 256);
}

QByteArray Pattern(std::int64_t From, int Count)
{
    QByteArray Result(Count, Qt::Uninitialized);
    for (int I = 0; I < Count; ++I)
        Result[I] = PatternByte(From + I);
    return Result;
}

// Writes Total bytes of the pattern in uneven pieces.
void WritePattern(TFifoStream &Fifo, int Total)
{
    int Written = 0;
    int Piece = 1;
    while (Written < Total) {
        const int N = std::min(Piece, Total - Written);
        const QByteArray Data = Pattern(Written, N);
        ASSERT_EQ(Fifo.Write(Data.constData(), N), N);
        Written += N;
        Piece = Piece * 3 % 9001 + 1;
        if (Written % 7 == 0)
            std::this_thread::yield();
    }
}

} // namespace

TEST(FifoStreamThreads, MovesBytesInOrderWithBlockEvents)
{
    constexpr int Total = 200000;
    TFifoStream Fifo;
    std::vector<int> Counts;
    QByteArray Received;
    Fifo.OnData = [&](TFifoStream *, const void *Block, int Count) {
        Counts.push_back(Count);
        Received.append(static_cast<const char *>(Block), Count);
    };

    std::atomic<bool> Started{false};
    std::thread Reader([&] {
        Fifo.RunReader([&] {
            if (Fifo.WaitForStart(60000) != TFifoStream::swFirstWrite)
                return;
            Started = true;
            Fifo.ProcessBlocks();
        });
    });

    WritePattern(Fifo, Total);
    // Three blocks were completed, each signalled once.
    EXPECT_EQ(Fifo.DataSignalCount(), 3);
    EXPECT_EQ(Fifo.WriteTotal(), Total);
    Fifo.Finish();
    Reader.join();

    EXPECT_TRUE(Started);
    EXPECT_EQ(Counts, (std::vector<int>{65536, 65536, 65536, 3392}));
    ASSERT_EQ(Received.size(), Total);
    EXPECT_EQ(Received, Pattern(0, Total));
    // Finish left the stream empty and ready again.
    EXPECT_EQ(Fifo.WriteTotal(), 0);
    EXPECT_FALSE(Fifo.Failed());
}

TEST(FifoStreamThreads, FrameReaderWithSignalEachWrite)
{
    // The consumer reads fixed frames while more than a frame is unread, and the rest after the
    // end: it must see every byte in order and end.
    constexpr int Total = 300007;
    constexpr int Frame = 1152;
    TFifoStream Fifo;
    Fifo.SetSignalEachWrite(true);
    QByteArray Received;
    std::thread Reader([&] {
        Fifo.RunReader([&] {
            char Buf[Frame];
            bool Ended = false;
            while (!Ended) {
                Ended = Fifo.WaitForEnd(0);
                if (Fifo.WaitForData(60) || Ended) {
                    while (Fifo.Unread() > Frame) {
                        const std::int64_t N = Fifo.Read(Buf, Frame);
                        ASSERT_EQ(N, Frame);
                        Received.append(Buf, Frame);
                    }
                }
            }
            for (std::int64_t N; (N = Fifo.Read(Buf, Frame)) > 0;)
                Received.append(Buf, static_cast<int>(N));
        });
    });
    WritePattern(Fifo, Total);
    Fifo.Finish();
    Reader.join();
    ASSERT_EQ(Received.size(), Total);
    EXPECT_EQ(Received, Pattern(0, Total));
}

TEST(FifoStreamThreads, ReaderFailureReleasesTheWriter)
{
    // The reader's disk fills up in the middle: the writer learns it at its next write and at
    // Finish, and Finish returns instead of waiting for a reader that is gone.
    TFifoStream Fifo;
    int Calls = 0;
    Fifo.OnData = [&](TFifoStream *, const void *, int) {
        if (++Calls == 2)
            throw EWriteError(QStringLiteral("No space left on device"));
    };
    std::thread Reader([&] { Fifo.RunReader([&] { Fifo.ProcessBlocks(); }); });

    const QByteArray Chunk(4096, 'x');
    bool WriteRaised = false;
    const auto WriteChunk = [&] {
        try {
            EXPECT_EQ(Fifo.Write(Chunk.constData(), Chunk.size()), Chunk.size());
        } catch (const EWriteError &E) {
            WriteRaised = true;
            EXPECT_EQ(E.Message(), QStringLiteral("No space left on device"));
        }
    };
    // Three full blocks, so that the reader gets to its second one; a fast reader may already
    // have failed before the last of these writes.
    for (int I = 0; I < 3 * TFifoStream::MinBlockSize / Chunk.size() && !WriteRaised; ++I)
        WriteChunk();
    // However long a busy machine keeps the reader from running, it fails at its second block.
    while (!Fifo.Failed())
        std::this_thread::yield();
    if (!WriteRaised)
        WriteChunk();
    EXPECT_TRUE(WriteRaised);
    try {
        Fifo.Finish();
        ADD_FAILURE() << "Finish must report the reader's failure";
    } catch (const EWriteError &E) {
        EXPECT_EQ(E.Message(), QStringLiteral("No space left on device"));
    }
    Reader.join();
    EXPECT_EQ(Calls, 2);
    // Reset after Finish: the stream works again.
    EXPECT_EQ(Fifo.Write("ok", 2), 2);
}

TEST(FifoStreamThreads, AbortReleasesTheReader)
{
    TFifoStream Fifo;
    std::atomic<int> Delivered{0};
    Fifo.OnData = [&](TFifoStream *, const void *, int Count) { Delivered += Count; };
    std::thread Reader([&] { Fifo.RunReader([&] { Fifo.ProcessBlocks(); }); });
    const QByteArray Chunk(1000, 'y');
    Fifo.Write(Chunk.constData(), Chunk.size());
    Fifo.Abort(QStringLiteral("engine stopped"));
    EXPECT_TRUE(Fifo.WaitReaderDone(60000));
    Reader.join();
    EXPECT_EQ(Delivered.load(), 0) << "an aborted stream hands out nothing more";
    EXPECT_TRUE(Fifo.Failed());
    EXPECT_EQ(Fifo.ErrorText(), QStringLiteral("engine stopped"));
    EXPECT_THROW(Fifo.Write(Chunk.constData(), 1), EWriteError);
}

TEST(FifoStreamThreads, EndBeforeAnyWrite)
{
    TFifoStream Fifo;
    TFifoStream::TStartWait Seen = TFifoStream::swNone;
    std::thread Reader([&] {
        Fifo.RunReader([&] {
            while ((Seen = Fifo.WaitForStart(60)) == TFifoStream::swNone) {
            }
        });
    });
    Fifo.Finish();
    Reader.join();
    EXPECT_EQ(Seen, TFifoStream::swEnd);
}

TEST(FifoStreamThreads, SignalEachWriteHandsOutOnlyWholeBlocks)
{
    // Every write signals, but the consumer loop still hands out complete blocks only (never a
    // block's unwritten tail), and the rest after the end.
    constexpr int Total = 100000;
    TFifoStream Fifo;
    Fifo.SetSignalEachWrite(true);
    std::vector<int> Counts;
    QByteArray Received;
    Fifo.OnData = [&](TFifoStream *, const void *Block, int Count) {
        Counts.push_back(Count);
        Received.append(static_cast<const char *>(Block), Count);
    };
    std::thread Reader([&] { Fifo.RunReader([&] { Fifo.ProcessBlocks(); }); });
    WritePattern(Fifo, Total);
    Fifo.Finish();
    Reader.join();
    EXPECT_EQ(Counts, (std::vector<int>{65536, Total - 65536}));
    EXPECT_EQ(Received, Pattern(0, Total));
}
