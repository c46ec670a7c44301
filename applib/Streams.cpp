/*
 * Builds a stream base whose size, exact-count reads and writes, and copying rest only on the
 * abstract Read, Write and Seek, plus a file stream on a POSIX descriptor. TFileStream opens in
 * its constructor and closes in its destructor. Its Read and Write loop until all bytes are moved,
 * so the base's exact-count checks fail only at end of file. Every system failure becomes a stream
 * exception carrying strerror's text.
 */
#include "applib/Streams.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::int64_t TStream::Size()
{
    // The position is restored afterwards, so asking for the size does not move the stream.
    const std::int64_t Pos = Seek(0, soCurrent);
    const std::int64_t Result = Seek(0, soEnd);
    Seek(Pos, soBeginning);
    return Result;
}

void TStream::SetSize(std::int64_t)
{
    throw EStreamError(QStringLiteral("This stream cannot change its size"));
}

void TStream::ReadBuffer(void *Buffer, std::int64_t Count)
{
    if (Count > 0 && Read(Buffer, Count) != Count)
        throw EReadError(QStringLiteral("Stream read error"));
}

void TStream::WriteBuffer(const void *Buffer, std::int64_t Count)
{
    if (Count > 0 && Write(Buffer, Count) != Count)
        throw EWriteError(QStringLiteral("Stream write error"));
}

std::int64_t TStream::CopyFrom(TStream &Source, std::int64_t Count)
{
    // Count 0 rewinds Source first, so all of it is copied whatever its position was.
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.Size();
    }
    constexpr std::int64_t MaxChunk = 65536;
    // The buffer is at most 64 KiB and at least one byte; copying 100000 bytes takes a chunk of
    // 65536 and then one of 34464.
    std::vector<char> Chunk(static_cast<std::size_t>(std::min(std::max<std::int64_t>(Count, 1), MaxChunk)));
    std::int64_t Done = 0;
    while (Done < Count) {
        const std::int64_t N = std::min<std::int64_t>(Count - Done, static_cast<std::int64_t>(Chunk.size()));
        // ReadBuffer throws if Source ends early, before anything of that chunk is written.
        Source.ReadBuffer(Chunk.data(), N);
        WriteBuffer(Chunk.data(), N);
        Done += N;
    }
    return Done;
}

namespace {

QString SystemReason(int Code)
{
    return QString::fromLocal8Bit(std::strerror(Code));
}

} // namespace

TFileStream::TFileStream(const QString &FileName, TMode Mode) : FFileName(FileName)
{
    // O_CLOEXEC keeps the descriptor from passing to programs started with exec.
    int Flags = O_CLOEXEC;
    switch (Mode) {
    case fmCreate: Flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case fmOpenRead: Flags |= O_RDONLY; break;
    case fmOpenWrite: Flags |= O_WRONLY; break;
    case fmOpenReadWrite: Flags |= O_RDWR; break;
    }
    const QByteArray Name = QFile::encodeName(FileName);
    do {
        // Retried while a signal interrupts the call; 0666 matters only when fmCreate makes a new
        // file, and the process umask narrows it.
        FHandle = ::open(Name.constData(), Flags, 0666);
    } while (FHandle < 0 && errno == EINTR);
    if (FHandle < 0) {
        // errno is saved at once, before building the message can change it.
        const int Code = errno;
        if (Mode == fmCreate)
            throw EFCreateError(QStringLiteral("Cannot create file \"%1\". %2").arg(FileName, SystemReason(Code)),
                                FileName, Code);
        throw EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(FileName, SystemReason(Code)),
                          FileName, Code);
    }
    // A folder opens read-only without complaint; it is no file to stream.
    struct stat St {};
    // A failing fstat is not treated as an error here; only a confirmed directory is refused.
    if (::fstat(FHandle, &St) == 0 && S_ISDIR(St.st_mode)) {
        ::close(FHandle);
        FHandle = -1;
        throw EFOpenError(QStringLiteral("Cannot open file \"%1\". %2").arg(FileName, SystemReason(EISDIR)),
                          FileName, EISDIR);
    }
}

TFileStream::~TFileStream()
{
    if (FHandle >= 0)
        ::close(FHandle);
}

std::int64_t TFileStream::Read(void *Buffer, std::int64_t Count)
{
    std::int64_t Done = 0;
    while (Done < Count) {
        // Loops because read may return fewer bytes than asked; a zero return means end of file
        // and ends the loop with a short count.
        const ssize_t N = ::read(FHandle, static_cast<char *>(Buffer) + Done, static_cast<std::size_t>(Count - Done));
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0)
            throw EReadError(QStringLiteral("Cannot read file \"%1\". %2").arg(FFileName, SystemReason(errno)));
        if (N == 0)
            break;
        Done += N;
    }
    return Done;
}

std::int64_t TFileStream::Write(const void *Buffer, std::int64_t Count)
{
    std::int64_t Done = 0;
    while (Done < Count) {
        // A partial write continues from where it stopped instead of returning a short count.
        const ssize_t N = ::write(FHandle, static_cast<const char *>(Buffer) + Done,
                                  static_cast<std::size_t>(Count - Done));
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0)
            throw EWriteError(QStringLiteral("Cannot write file \"%1\". %2").arg(FFileName, SystemReason(errno)));
        Done += N;
    }
    return Done;
}

std::int64_t TFileStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    const int Whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t Result = ::lseek(FHandle, static_cast<off_t>(Offset), Whence);
    if (Result < 0)
        throw EStreamError(QStringLiteral("Cannot seek in file \"%1\". %2").arg(FFileName, SystemReason(errno)));
    return Result;
}

void TFileStream::SetSize(std::int64_t NewSize)
{
    // ftruncate leaves the file offset where it was, so a position past the new end is moved back
    // to it.
    if (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
        throw EWriteError(QStringLiteral("Cannot change the size of file \"%1\". %2").arg(FFileName, SystemReason(errno)));
    if (Position() > NewSize)
        Seek(NewSize, soBeginning);
}
