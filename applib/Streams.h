#pragma once
// The abstract byte stream that the program's stream classes share, a file stream on a file
// descriptor, and the stream error classes. Positions and counts are 64-bit; a failure is an
// exception, never a silent short result where the caller asked for all bytes.
#include "platform/Exceptions.h"

#include <QString>

#include <cstdint>

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class EStreamError : public EVoxtrailError
{
public:
    using EVoxtrailError::EVoxtrailError;
};

class EReadError : public EStreamError
{
public:
    using EStreamError::EStreamError;
};

class EWriteError : public EStreamError
{
public:
    using EStreamError::EStreamError;
};

// A file that could not be opened or created; carries the file name and the system's reason.
class EFileStreamError : public EStreamError
{
public:
    EFileStreamError(const QString &Message, const QString &FileName, int ErrorCode)
        : EStreamError(Message), FFileName(FileName), FErrorCode(ErrorCode)
    {
    }
    const QString &FileName() const { return FFileName; }
    int ErrorCode() const { return FErrorCode; }

private:
    QString FFileName;
    int FErrorCode;
};

class EFOpenError : public EFileStreamError
{
public:
    using EFileStreamError::EFileStreamError;
};

class EFCreateError : public EFileStreamError
{
public:
    using EFileStreamError::EFileStreamError;
};

class TStream
{
public:
    TStream() = default;
    TStream(const TStream &) = delete;
    TStream &operator=(const TStream &) = delete;
    virtual ~TStream() = default;

    // Copies up to Count bytes from the position on; returns the number copied (0 at the end).
    virtual std::int64_t Read(void *Buffer, std::int64_t Count) = 0;
    // Writes Count bytes at the position; returns the number written.
    virtual std::int64_t Write(const void *Buffer, std::int64_t Count) = 0;
    // Moves the position and returns it.
    virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;

    virtual std::int64_t Size();
    // Streams that cannot change their size raise EStreamError.
    virtual void SetSize(std::int64_t NewSize);

    std::int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(std::int64_t Pos) { Seek(Pos, soBeginning); }

    // All Count bytes or EReadError / EWriteError.
    void ReadBuffer(void *Buffer, std::int64_t Count);
    void WriteBuffer(const void *Buffer, std::int64_t Count);

    // Copies Count bytes from Source's position on; Count 0 copies all of Source from its start.
    // Returns the bytes copied.
    std::int64_t CopyFrom(TStream &Source, std::int64_t Count);
};

// A stream on a file opened through the system (names are full Unicode paths).
class TFileStream : public TStream
{
public:
    enum TMode {
        fmCreate,        // created or truncated, read and write
        fmOpenRead,
        fmOpenWrite,
        fmOpenReadWrite,
    };

    // EFCreateError (fmCreate) or EFOpenError when the file cannot be had.
    TFileStream(const QString &FileName, TMode Mode);
    ~TFileStream() override;

    std::int64_t Read(void *Buffer, std::int64_t Count) override;
    std::int64_t Write(const void *Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(std::int64_t NewSize) override;

    const QString &FileName() const { return FFileName; }

private:
    QString FFileName;
    int FHandle = -1;
};
