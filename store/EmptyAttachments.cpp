/*
 * Measures each attachment's decoded size without keeping its bytes: the part writes its contents
 * into a TEmptyStream, which only tracks a size and a position, and the attachment reports that
 * size. EmptyAttachments builds one record per attachment part, in message order.
 * PrepareDecodeStream empties the stream before decoding and FinishDecodeStream rewinds it
 * afterwards. Saving or opening a record always throws EEmptyAttachment naming the file.
 */
#include "store/EmptyAttachments.h"

#include "applib/GlobStrings.h"
#include "store/MimeMessage.h"

#include <algorithm>
#include <cstring>

// ---- TEmptyStream ----

std::int64_t TEmptyStream::Read(void *Buffer, std::int64_t Count)
{
    if (FPosition < 0 || Count < 0 || FSize - FPosition < 1)
        return 0;
    // Example: size 10, position 7, Count 5 gives n = 3, and the position ends at 10.
    const std::int64_t n = std::min(Count, FSize - FPosition);
    std::memset(Buffer, 0, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
}

std::int64_t TEmptyStream::Write(const void *, std::int64_t Count)
{
    std::int64_t end;
    // Example: position 4, Count 6 gives end 10, so the size becomes at least 10.
    if (FPosition < 0 || Count < 0 || __builtin_add_overflow(FPosition, Count, &end) || end < 1)
        return 0;
    FSize = std::max(FSize, end);
    FPosition = end;
    return Count;
}

std::int64_t TEmptyStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    // No bounds, but no overflow either: a sum beyond the 64-bit range stops at its edge.
    const auto add = [](std::int64_t A, std::int64_t B) {
        std::int64_t sum;
        if (__builtin_add_overflow(A, B, &sum))
            return B > 0 ? INT64_MAX : INT64_MIN;
        return sum;
    };
    switch (Origin) {
    case soBeginning:
        FPosition = Offset;
        break;
    case soCurrent:
        FPosition = add(FPosition, Offset);
        break;
    case soEnd:
        FPosition = add(FSize, Offset);
        break;
    }
    return FPosition;
}

void TEmptyStream::SetSize(std::int64_t NewSize)
{
    // Setting size 0 also pulls a positive position back to 0.
    FSize = std::max<std::int64_t>(NewSize, 0);
    if (FPosition > FSize)
        FPosition = FSize;
}

// ---- TEmptyAttachment ----

TEmptyAttachment::TEmptyAttachment() : FStream(std::make_unique<TEmptyStream>()) {}

TEmptyAttachment::TEmptyAttachment(const TMimePart &Part)
    : FFileName(Part.FileName()), FContentType(Part.ContentType()), FStream(std::make_unique<TEmptyStream>())
{
    Part.WriteContent(PrepareDecodeStream());
    FinishDecodeStream();
}

std::int64_t TEmptyAttachment::Size() const
{
    return FStream->Size();
}

TStream &TEmptyAttachment::PrepareDecodeStream()
{
    FStream->SetSize(0);
    return *FStream;
}

void TEmptyAttachment::FinishDecodeStream()
{
    FStream->Seek(0, soBeginning);
}

void TEmptyAttachment::noContents() const
{
    throw EEmptyAttachment(LangFormat(QStringLiteral("EmptyAttachments"), QStringLiteral("NoContents"), {FFileName}));
}

void TEmptyAttachment::SaveToFile(const QString &) const
{
    noContents();
}

TStream &TEmptyAttachment::OpenLoadStream() const
{
    // No return is needed because noContents never returns.
    noContents();
}

std::vector<TEmptyAttachment> EmptyAttachments(const TMimeMessage &Msg)
{
    std::vector<TEmptyAttachment> result;
    for (const TMimePart &part : Msg.Parts())
        if (part.IsAttachment())
            result.emplace_back(part);
    return result;
}
