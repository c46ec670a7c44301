#pragma once
// Attachments without their contents. A message parsed only to list its attachments (the hidden
// preview that builds summaries) keeps each attachment's name, type and decoded size, and not
// its bytes.
#include "applib/Streams.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class TMimeMessage;
class TMimePart;

// Saving or opening an attachment whose contents were not kept.
class EEmptyAttachment : public EVoxtrailError
{
public:
    using EVoxtrailError::EVoxtrailError;
};

// A stream that keeps no data, only a size and a position (both 64-bit): writing counts, reading
// gives zero bytes. A negative position or count reads and writes nothing; Seek does not check
// bounds (a position may lie before 0 or beyond the end).
class TEmptyStream : public TStream
{
public:
    // At most Count zero bytes, as many as lie between the position and the end.
    std::int64_t Read(void *Buffer, std::int64_t Count) override;
    // Stores nothing: the position moves on by Count and the size grows to it; returns Count (0
    // when the position would not pass 0, or would overflow).
    std::int64_t Write(const void *Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return FSize; }
    // A position beyond the new size moves back to it; a negative size is taken as 0.
    void SetSize(std::int64_t NewSize) override;

private:
    std::int64_t FSize = 0;
    std::int64_t FPosition = 0;
};

// One attachment of a message without its contents: the name (TMimePart::FileName), the type
// and the decoded size. Its contents were never kept, so saving or opening it is an error
// (EEmptyAttachment), never a file of zeros.
class TEmptyAttachment
{
public:
    TEmptyAttachment();
    // The part's name and type; its contents are decoded into the counting stream.
    explicit TEmptyAttachment(const TMimePart &Part);

    const QString &FileName() const { return FFileName; }
    const QByteArray &ContentType() const { return FContentType; }
    // The size of the decoded contents in bytes.
    std::int64_t Size() const;

    // The stream a decoder writes the contents to (emptied first), and the end of the decoding.
    TStream &PrepareDecodeStream();
    void FinishDecodeStream();

    // Both raise EEmptyAttachment; no file is written.
    [[noreturn]] void SaveToFile(const QString &FileName) const;
    [[noreturn]] TStream &OpenLoadStream() const;

private:
    [[noreturn]] void noContents() const;

    QString FFileName;
    QByteArray FContentType;
    std::unique_ptr<TEmptyStream> FStream;
};

// The message's attachments (TMimePart::IsAttachment) in order, without their contents.
std::vector<TEmptyAttachment> EmptyAttachments(const TMimeMessage &Msg);
