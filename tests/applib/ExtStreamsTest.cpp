/*
 * Tests cover the block-based memory stream, the ring-buffer FIFO stream, the buffered read and
 * write wrappers, and the Qt device adapter that exposes a stream to QIODevice users. Pattern
 * gives reproducible, seed-dependent bytes. Contents reads a whole stream from offset 0 and then
 * restores its position, so checks can compare complete contents in the middle of a sequence
 * without moving the stream under test. Several tests use very small block or buffer sizes so that
 * most transfers cross a block or refill boundary.
 */
#include "applib/ExtStreams.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Each byte is (I * 7 + Seed) mod 251. Different seeds give different data, and the pattern does
// not repeat every 256 bytes.
QByteArray Pattern(int Size, int Seed = 0)
{
    QByteArray Result(Size, Qt::Uninitialized);
    for (int I = 0; I < Size; ++I)
        Result[I] = static_cast<char>((I * 7 + Seed) % 251);
    return Result;
}

QByteArray Contents(TStream &Stream)
{
    // The position is saved before the rewind and restored after the read, so callers can call
    // this between other operations.
    const std::int64_t Pos = Stream.Position();
    Stream.SetPosition(0);
    QByteArray Result(static_cast<int>(Stream.Size()), Qt::Uninitialized);
    Stream.ReadBuffer(Result.data(), Result.size());
    Stream.SetPosition(Pos);
    return Result;
}

} // namespace

TEST(FastMemoryStream, BlocksFollowTheSize)
{
    TFastMemoryStream S(4096);
    const QByteArray Data = Pattern(10000);
    EXPECT_EQ(S.Write(Data.constData(), Data.size()), 10000);
    // 10000 bytes in 4096-byte blocks need ceil(10000 / 4096) = 3 blocks. Shrinking to 4096 leaves
    // one block, and shrinking to 0 leaves none and pulls the position back to 0.
    EXPECT_EQ(S.BlockCount(), 3);
    EXPECT_EQ(S.Position(), 10000);
    S.SetSize(4096);
    EXPECT_EQ(S.BlockCount(), 1);
    EXPECT_EQ(Contents(S), Data.left(4096));
    S.SetSize(0);
    EXPECT_EQ(S.BlockCount(), 0);
    EXPECT_EQ(S.Position(), 0);

    // A block size of 0 falls back to 4096.
    TFastMemoryStream Default(0);
    EXPECT_EQ(Default.BlockSize(), 4096);
}

TEST(FastMemoryStream, EmptyAndInvalidTransfersDoNothing)
{
    TFastMemoryStream S(16);
    char Buf[8] = {};
    EXPECT_EQ(S.Write(Buf, 0), 0);
    EXPECT_EQ(S.Size(), 0);
    S.Write("abc", 3);
    // After the write the position equals the size, so nothing is left to read.
    EXPECT_EQ(S.Read(Buf, 8), 0) << "reading at Position = Size";
    // A negative position makes both Read and Write return 0 instead of touching memory. A
    // negative count does the same.
    S.SetPosition(-1);
    EXPECT_EQ(S.Read(Buf, 1), 0);
    EXPECT_EQ(S.Write(Buf, 1), 0);
    S.SetPosition(0);
    EXPECT_EQ(S.Read(Buf, -1), 0);
    EXPECT_EQ(S.Read(Buf, 8), 3);
    EXPECT_EQ(S.Position(), 3);
    EXPECT_THROW(S.SetSize(-1), EStreamError);
}

TEST(FastMemoryStream, CalcBlockSizeTable)
{
    const struct {
        std::int64_t Size;
        int Expected;
    } Cases[] = {
        {-5, 4096}, {0, 4096}, {1, 1}, {4096, 4096}, {65535, 65535}, {65536, 65536},
        {65537, 32768}, {131072, 32768}, {131073, 65536}, {100000000, 65536},
    };
    // The table shows that sizes of 0 or below give 4096, sizes from 1 to 65536 give the size
    // itself, sizes above 65536 up to 131072 give 32768, and larger sizes give 65536. For example,
    // 65537 gives 32768 and 131073 gives 65536.
    for (const auto &C : Cases)
        EXPECT_EQ(TFastMemoryStream::CalcBlockSize(C.Size), C.Expected) << C.Size;

    // An empty source must not give a stream that cannot be written (block size 0).
    TFastMemoryStream Empty(8), Copy(8);
    Copy.Assign(&Empty);
    EXPECT_GT(Copy.BlockSize(), 0);
    EXPECT_EQ(Copy.Write("hello", 5), 5);
    EXPECT_EQ(Contents(Copy), QByteArray("hello"));
}

TEST(FastMemoryStream, ReadWriteAcrossBlocks)
{
    // Block sizes 1 and 3 make almost every transfer span blocks. Writes of 37 bytes and reads of
    // 53 bytes rarely line up with block edges.
    for (int BlockSize : {1, 3, 64, 4096}) {
        TFastMemoryStream S(BlockSize);
        const QByteArray Data = Pattern(1000, BlockSize);
        // Written in uneven pieces, read back in other uneven pieces.
        for (int Pos = 0; Pos < Data.size();) {
            const int N = std::min<int>(37, Data.size() - Pos);
            ASSERT_EQ(S.Write(Data.constData() + Pos, N), N);
            Pos += N;
        }
        S.SetPosition(0);
        QByteArray Back;
        char Buf[53];
        // Read returns 0 at the end, which ends the loop. Each chunk's actual count is appended,
        // so a short final read is handled.
        for (std::int64_t N; (N = S.Read(Buf, sizeof Buf)) > 0;)
            Back.append(Buf, static_cast<int>(N));
        EXPECT_EQ(Back, Data) << "block size " << BlockSize;
        // Overwriting in the middle keeps the size.
        S.SetPosition(500);
        S.Write("XYZ", 3);
        EXPECT_EQ(S.Size(), 1000);
        // XYZ covers offsets 500 to 502. Bytes 499 and 503 must be unchanged, which shows the
        // write touched only those three bytes.
        EXPECT_EQ(Contents(S).mid(499, 5), Data.mid(499, 1) + "XYZ" + Data.mid(503, 1));
    }
}

TEST(FastMemoryStream, GapsReadAsZeros)
{
    // Old bytes (0xFF) fill the blocks first; shrinking and growing again, or writing after a
    // seek past the end, must never bring them (or fresh uninitialised memory) back.
    TFastMemoryStream S(4096);
    const QByteArray Ones(3 * 4096, '\xFF');
    S.Write(Ones.constData(), Ones.size());
    // Shrinking to 10 and then writing at offset 12287 regrows the stream. Offsets 10 to 12286 (3
    // * 4096 - 11 bytes) must read as zero, not as the old 0xFF.
    S.SetSize(10);
    S.Seek(3 * 4096 - 1, soBeginning);
    S.Write("x", 1);
    QByteArray Got = Contents(S);
    ASSERT_EQ(Got.size(), 3 * 4096);
    EXPECT_EQ(Got.left(10), Ones.left(10));
    EXPECT_EQ(Got.mid(10, 3 * 4096 - 11), QByteArray(3 * 4096 - 11, '\0'));
    EXPECT_EQ(Got.back(), 'x');

    S.SetSize(0);
    S.Write(Ones.constData(), Ones.size());
    S.SetSize(100);
    // Shrinking to 100 and growing to 9000 without writing must give 8900 zero bytes after the
    // first 100.
    S.SetSize(9000);
    Got = Contents(S);
    EXPECT_EQ(Got.mid(100), QByteArray(8900, '\0'));

    // The saved file holds the zeros too.
    QTemporaryDir Dir;
    const QString Name = Dir.filePath(QStringLiteral("gap.bin"));
    S.SaveToFile(Name);
    QFile F(Name);
    ASSERT_TRUE(F.open(QIODevice::ReadOnly));
    EXPECT_EQ(F.readAll(), Got);
}

TEST(FastMemoryStream, AssignLoadSave)
{
    TFastMemoryStream Source(1000);
    const QByteArray Data = Pattern(70000);
    Source.Write(Data.constData(), Data.size());
    // A nonzero position on the source checks that Assign copies the position and leaves the
    // source's own position alone.
    Source.SetPosition(1234);

    TFastMemoryStream Copy(16);
    Copy.Assign(&Source);
    // 70000 is above 65536, so CalcBlockSize picks 32768 and the target's own block size of 16 is
    // dropped.
    EXPECT_EQ(Copy.BlockSize(), 32768) << "block size chosen from the size";
    EXPECT_EQ(Copy.Position(), 1234);
    EXPECT_EQ(Source.Position(), 1234);
    EXPECT_EQ(Contents(Copy), Data);
    // Assigning from null leaves the existing content in place.
    Copy.Assign(nullptr);
    EXPECT_EQ(Copy.Size(), 70000);

    TFastMemoryStream Loaded(512);
    Loaded.Write("old content that is longer", 26);
    // LoadFromStream replaces the longer old content completely and rewinds to 0.
    Loaded.LoadFromStream(Source);
    EXPECT_EQ(Loaded.Position(), 0);
    EXPECT_EQ(Contents(Loaded), Data);
    // Loading a stream into itself keeps its content and size.
    Loaded.LoadFromStream(Loaded);
    EXPECT_EQ(Loaded.Size(), 70000);

    // Saving writes everything whatever the position.
    TFastMemoryStream Saved(100);
    Source.SetPosition(50000);
    // Source sits at 50000, yet the saved copy starts from offset 0.
    Source.SaveToStream(Saved);
    EXPECT_EQ(Contents(Saved), Data);

    QTemporaryDir Dir;
    // The non-ASCII file name checks that names with accented and Cyrillic letters round-trip
    // through the file system encoding.
    const QString Name = Dir.filePath(QStringLiteral("name \u00e9\u0436.bin"));
    Source.SaveToFile(Name);
    TFileStream File(Name, TFileStream::fmOpenRead);
    TFastMemoryStream Back;
    Back.LoadFromStream(File);
    EXPECT_EQ(Contents(Back), Data);

    // Creating a file in a folder that does not exist raises EFCreateError. Opening a missing file
    // for reading raises EFOpenError.
    EXPECT_THROW(Source.SaveToFile(Dir.filePath(QStringLiteral("missing/x.bin"))), EFCreateError);
    EXPECT_THROW(TFileStream(Dir.filePath(QStringLiteral("missing.bin")), TFileStream::fmOpenRead), EFOpenError);
}

namespace {

// A device that claims more bytes than it gives.
class TShortDevice : public QIODevice
{
public:
    TShortDevice() { open(ReadOnly); }
    bool isSequential() const override { return false; }
    // The device reports a size of 100, but readData supplies only 50 bytes of 'a' and then
    // returns -1.
    qint64 size() const override { return 100; }

protected:
    qint64 readData(char *Data, qint64 MaxSize) override
    {
        // Left is how much of the 50 real bytes remains, based on the current position. It is
        // clamped at 0, so the device signals failure once the bytes are used up.
        const qint64 Left = 50 - pos();
        const qint64 N = std::min(MaxSize, std::max<qint64>(Left, 0));
        std::memset(Data, 'a', static_cast<std::size_t>(N));
        return N > 0 ? N : -1;
    }
    qint64 writeData(const char *, qint64) override { return -1; }
};

} // namespace

TEST(FastMemoryStream, LoadFromDevice)
{
    QByteArray Data = Pattern(5000);
    QBuffer Buffer(&Data);
    Buffer.open(QIODevice::ReadOnly);
    // The device is positioned at 300, but the load must still copy from the start of the device.
    Buffer.seek(300);
    TFastMemoryStream S;
    S.LoadFromDevice(Buffer);
    // The block size follows the device size (5000), as CalcBlockSize would give for that size.
    EXPECT_EQ(S.BlockSize(), 5000);
    EXPECT_EQ(S.Position(), 0);
    EXPECT_EQ(Contents(S), Data);

    TShortDevice Short;
    try {
        S.LoadFromDevice(Short);
        FAIL() << "a short read must raise";
    } catch (const EReadError &E) {
        EXPECT_EQ(E.Message(), QStringLiteral("FastMemoryStream: Error reading from IStream"));
    }
    // A failed load leaves an empty stream, not the 50 bytes that did arrive.
    EXPECT_EQ(S.Size(), 0) << "no half-loaded content";
}

TEST(FifoStream, BlockSizeAndSeek)
{
    // The FIFO block size is at least 65536. Smaller or zero values are raised to 65536, and
    // larger ones are kept.
    EXPECT_EQ(TFifoStream(1000).BlockSize(), 65536);
    EXPECT_EQ(TFifoStream(0).BlockSize(), 65536);
    EXPECT_EQ(TFifoStream(100000).BlockSize(), 100000);

    TFifoStream F;
    F.Write("0123456789", 10);
    EXPECT_EQ(F.Seek(0, soCurrent), 10);
    EXPECT_EQ(F.Seek(0, soEnd), 10);
    // Seek only accepts offset 0 or the current write total (10 here). Any other target throws
    // EStreamError with the offset and origin in its message.
    EXPECT_EQ(F.Seek(10, soBeginning), 10);
    EXPECT_EQ(F.Seek(0, soBeginning), 0);
    EXPECT_EQ(F.Size(), 10);
    try {
        F.Seek(5, soBeginning);
        FAIL() << "Seek(5) must raise";
    } catch (const EStreamError &E) {
        EXPECT_EQ(E.Message(), QStringLiteral("Seek in the fifo Stream Offset=5 origin= 0"));
    }
    EXPECT_THROW(F.Seek(-1, soEnd), EStreamError);
}

TEST(FifoStream, ReadAdvancesTheReadSide)
{
    TFifoStream F;
    const QByteArray Data = Pattern(200000);
    F.Write(Data.constData(), Data.size());
    EXPECT_EQ(F.Unread(), 200000);
    // A consumer that takes fixed frames while more than a frame is unread must get to the end.
    QByteArray Back;
    char Frame[1152];
    int Rounds = 0;
    // Rounds caps the loop in case a Read stops advancing. 200000 bytes in 1152-byte frames need
    // about 173 rounds.
    while (F.Unread() > 1152 && Rounds++ < 1000) {
        ASSERT_EQ(F.Read(Frame, sizeof Frame), 1152);
        Back.append(Frame, sizeof Frame);
    }
    ASSERT_LT(Rounds, 1000);
    EXPECT_EQ(F.ReadTotal(), Back.size());
    // The buffer is 10 bytes larger than what is unread, so the check proves Read returns only
    // what is left.
    std::vector<char> Rest(static_cast<std::size_t>(F.Unread()) + 10);
    const std::int64_t N = F.Read(Rest.data(), static_cast<std::int64_t>(Rest.size()));
    Back.append(Rest.data(), static_cast<int>(N));
    EXPECT_EQ(Back, Data);
    EXPECT_EQ(F.Unread(), 0);
    EXPECT_EQ(F.Read(Frame, 10), 0);
    // Blocks read to their end are reused: the ring never grew past what was in flight.
    EXPECT_LE(F.BlockCount(), 4);
}

TEST(FifoStream, ResetReusesBlocksWithoutStaleData)
{
    TFifoStream F;
    const QByteArray First = Pattern(150000, 1);
    F.Write(First.constData(), First.size());
    char Buf[100];
    F.Read(Buf, sizeof Buf);
    const int Blocks = F.BlockCount();
    // Reset clears both totals but keeps the allocated blocks (3 for 150000 bytes). The 70000
    // bytes written next then fit into the kept blocks.
    F.Reset();
    EXPECT_EQ(F.WriteTotal(), 0);
    EXPECT_EQ(F.ReadTotal(), 0);

    const QByteArray Second = Pattern(70000, 2);
    F.Write(Second.constData(), Second.size());
    QByteArray Back(Second.size(), Qt::Uninitialized);
    EXPECT_EQ(F.Read(Back.data(), Back.size()), Second.size());
    EXPECT_EQ(Back, Second);
    EXPECT_EQ(F.BlockCount(), Blocks) << "kept blocks are reused, not added to";
}

TEST(BufStreams, ReadLineTable)
{
    const struct {
        QByteArray Input;
        std::vector<QByteArray> Lines;
    } Cases[] = {
        {QByteArray("a\rb\r\nc"), {"a", "b", "c"}},
        {QByteArray("one\ntwo\n"), {"one", "two"}},
        {QByteArray("x\n\ny"), {"x", "", "y"}},
        {QByteArray("a\0b", 3), {"a", "b"}},
        {QByteArray("a\r\rb"), {"a", "", "b"}},
        {QByteArray("end\r"), {"end"}},
        {QByteArray("\r\n"), {""}},
        {QByteArray(""), {}},
        {QByteArray("no line end at all"), {"no line end at all"}},
    };
    // Buffer sizes of 1, 2, 3 and 5 split CR LF pairs and line bodies across refills. The table
    // shows that CR, LF, CR LF and NUL each end a line, that a terminator at the end adds no empty
    // line, and that two CRs give an empty line between them.
    for (int BufferSize : {1, 2, 3, 5, 4096}) {
        for (const auto &C : Cases) {
            TFastMemoryStream Source;
            Source.Write(C.Input.constData(), C.Input.size());
            TReadBufStream R(Source, BufferSize);
            std::vector<QByteArray> Got;
            QByteArray Line;
            // The limit of 20 lines stops a ReadLine that never returns false from looping
            // forever.
            while (R.ReadLine(Line) && Got.size() < 20)
                Got.push_back(Line);
            EXPECT_EQ(Got, C.Lines) << C.Input.toPercentEncoding().constData() << " buffer " << BufferSize;
            // After the last line the position equals the input length, so a trailing CR is
            // consumed too.
            EXPECT_EQ(R.Position(), C.Input.size());
        }
    }
}

TEST(BufStreams, ReadInPiecesAndLarge)
{
    const QByteArray Data = Pattern(10000);
    auto Source = std::make_unique<TFastMemoryStream>();
    Source->Write(Data.constData(), Data.size());
    // Passing a unique_ptr hands the stream to the reader, and OwnsStream reports this.
    TReadBufStream R(std::move(Source), 64);
    EXPECT_TRUE(R.OwnsStream());
    QByteArray Back;
    char Buf[3000];
    // Small reads come from the buffer, a large one straight from the stream.
    for (int Want : {10, 54, 1, 100, 3000, 7, 3000, 3000, 3000}) {
        const std::int64_t N = R.Read(Buf, Want);
        Back.append(Buf, static_cast<int>(N));
    }
    EXPECT_EQ(Back, Data);
    EXPECT_EQ(R.Read(Buf, 10), 0);
    EXPECT_EQ(R.Read(Buf, 0), 0);

    // Seeking from the end or from the beginning must discard buffered bytes so that the next read
    // returns data from the new position.
    R.Seek(-20, soEnd);
    ASSERT_EQ(R.Read(Buf, 20), 20);
    EXPECT_EQ(QByteArray(Buf, 20), Data.right(20));
    R.Seek(100, soBeginning);
    ASSERT_EQ(R.Read(Buf, 200), 200);
    EXPECT_EQ(QByteArray(Buf, 200), Data.mid(100, 200));

    try {
        R.Write(Buf, 1);
        FAIL();
    } catch (const EWriteError &E) {
        EXPECT_EQ(E.Message(), QStringLiteral("Write method is not Implemented"));
    }
}

TEST(BufStreams, WriteBuffered)
{
    TFastMemoryStream Target;
    {
        // The target is passed by reference, so the writer does not own it.
        TWriteBufStream W(Target, 8);
        EXPECT_FALSE(W.OwnsStream());
        // WriteLine returns 5: three text bytes plus CR LF.
        EXPECT_EQ(W.WriteLine("abc"), 5);
        EXPECT_EQ(W.Write("0123456789ABCDEF", 16), 16); // larger than the buffer
        EXPECT_EQ(W.Write("xy", 2), 2);
        // Size 23 (5 + 16 + 2) includes bytes still sitting in the 8-byte buffer.
        EXPECT_EQ(W.Size(), 23);
        // Back into the written part, overwrite, then on at the end.
        W.Seek(1, soBeginning);
        W.Write("B", 1);
        W.Seek(0, soEnd);
        W.Write("!", 1);
        W.Flush();
        EXPECT_EQ(Contents(Target), QByteArray("aBc\r\n0123456789ABCDEFxy!"));
        // A seek far from the buffer, then a write: it must land at the new position.
        W.Seek(2, soBeginning);
        // Z and W overwrite offsets 2 and 3, the 'c' and the '\r', and the rest of the stream is
        // kept.
        W.Write("Z", 1);
        W.Write("W", 1);
        W.Flush();
        EXPECT_EQ(Contents(Target), QByteArray("aBZW\n0123456789ABCDEFxy!"));
        try {
            char C;
            W.Read(&C, 1);
            FAIL();
        } catch (const EReadError &E) {
            EXPECT_EQ(E.Message(), QStringLiteral("Read method is not Implemented"));
        }
        // This write stays buffered until the writer is destroyed at the end of the block. It
        // lands at offset 4 and overwrites "\n012".
        W.Write("tail", 4);
    }
    // Destruction flushed the rest (at the position after "ZW").
    EXPECT_EQ(Contents(Target), QByteArray("aBZWtail3456789ABCDEFxy!"));
}

TEST(BufStreams, RoundTripManyLines)
{
    TFastMemoryStream Target;
    std::vector<QByteArray> Lines;
    for (int I = 0; I < 500; ++I)
        Lines.push_back(Pattern(I % 97, I).replace('\r', 'r').replace('\n', 'n').replace('\0', 'z'));
    {
        TWriteBufStream W(Target, 100);
        for (const QByteArray &L : Lines)
            W.WriteLine(L);
        W.Flush();
    }
    TReadBufStream R(Target, 33);
    QByteArray Line;
    std::vector<QByteArray> Back;
    while (R.ReadLine(Line))
        Back.push_back(Line);
    EXPECT_EQ(Back, Lines);
}

namespace {

// A device that takes only Limit bytes in all, then fails.
class TLimitedDevice : public QIODevice
{
public:
    // With Fail false, the device returns 0 once Limit bytes are held. With Fail true, it returns
    // -1.
    explicit TLimitedDevice(qint64 Limit, bool Fail) : FLimit(Limit), FFail(Fail) { open(WriteOnly); }
    QByteArray Data;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *D, qint64 N) override
    {
        if (Data.size() >= FLimit && FFail)
            return -1;
        // The device accepts only up to the remaining room, so a write that crosses Limit is taken
        // in part.
        const qint64 Take = std::min<qint64>(N, FLimit - Data.size());
        Data.append(D, static_cast<int>(Take));
        return Take;
    }

private:
    qint64 FLimit;
    bool FFail;
};

} // namespace

TEST(FastMemStreamAdapter, QtReadsAndWritesTheStream)
{
    TFastMemoryStream S(100);
    // The adapter wraps S by reference, so Qt reads and writes go straight to S.
    TFastMemStreamAdapter Device(S);
    ASSERT_TRUE(Device.open(QIODevice::ReadWrite));
    {
        QDataStream Out(&Device);
        Out << QStringLiteral("Unicode \u0416 text") << qint32(42);
    }
    // The adapter's size is S's size after QDataStream's serialisation.
    EXPECT_EQ(Device.size(), S.Size());
    ASSERT_TRUE(Device.seek(0));
    QString Text;
    qint32 Number = 0;
    QDataStream In(&Device);
    In >> Text >> Number;
    EXPECT_EQ(Text, QStringLiteral("Unicode \u0416 text"));
    EXPECT_EQ(Number, 42);
    EXPECT_TRUE(Device.atEnd());

    // A stream that fails gives a failed read with its text, not an exception.
    TFifoStream Fifo;
    Fifo.Write("abc", 3);
    TFastMemStreamAdapter FifoDevice(Fifo);
    ASSERT_TRUE(FifoDevice.open(QIODevice::ReadOnly));
    // The FIFO refuses the seek to 1. The adapter returns false and copies the stream's message
    // into errorString instead of letting the exception through.
    EXPECT_FALSE(FifoDevice.seek(1));
    EXPECT_TRUE(FifoDevice.errorString().startsWith(QStringLiteral("Seek in the fifo Stream")));
}

TEST(FastMemStreamAdapter, CopyToBlockByBlock)
{
    const QByteArray Data = Pattern(1000);
    auto S = std::make_unique<TFastMemoryStream>(64);
    S->Write(Data.constData(), Data.size());
    TFastMemStreamAdapter Adapter(std::move(S));

    QByteArray Out;
    QBuffer Dest(&Out);
    Dest.open(QIODevice::WriteOnly);
    qint64 Read = 0, Written = 0;
    // A count of -1 copies the whole stream. Read and Written report the bytes taken from the
    // stream and accepted by Dest.
    EXPECT_TRUE(Adapter.CopyTo(Dest, -1, &Read, &Written));
    EXPECT_EQ(Out, Data);
    EXPECT_EQ(Read, 1000);
    EXPECT_EQ(Written, 1000);
    EXPECT_EQ(Adapter.Stream()->Position(), 0) << "a whole copy rewinds the stream";

    Out.clear();
    Dest.seek(0);
    // A count larger than the stream is cut to its 1000 bytes.
    EXPECT_TRUE(Adapter.CopyTo(Dest, 5000, &Read, &Written)) << "count limited to the size";
    EXPECT_EQ(Read, 1000);
    EXPECT_TRUE(Adapter.CopyTo(Dest, 100, nullptr, nullptr));

    TLimitedDevice Short(100, false);
    // The device accepts 100 bytes and then returns 0. The expected counts show 128 bytes read
    // against 100 written, and CopyTo returns false.
    EXPECT_FALSE(Adapter.CopyTo(Short, -1, &Read, &Written)) << "a short write stops the copy";
    EXPECT_EQ(Read, 128);
    EXPECT_EQ(Written, 100);
    EXPECT_EQ(Short.Data, Data.left(100));

    TLimitedDevice Failing(128, true);
    // This device accepts 128 bytes and then returns -1. The copy reports failure with 128 read
    // and 128 written.
    EXPECT_FALSE(Adapter.CopyTo(Failing, -1, &Read, &Written));
    EXPECT_EQ(Read, 128);
    EXPECT_EQ(Written, 128);
}
