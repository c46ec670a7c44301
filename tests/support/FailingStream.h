#pragma once
// A stream that hands out another stream's bytes up to a limit and then fails, as a broken disk
// or a share that went away does.
#include "applib/Streams.h"

#include <algorithm>

namespace testenv {

class TFailingStream : public TStream
{
public:
    TFailingStream(TStream &Source, std::int64_t FailAt) : FSource(Source), FFailAt(FailAt) {}
    std::int64_t Read(void *Buffer, std::int64_t Count) override
    {
        const std::int64_t Pos = FSource.Position();
        if (Pos >= FFailAt)
            throw EReadError(QStringLiteral("Input/output error"));
        return FSource.Read(Buffer, std::min(Count, FFailAt - Pos));
    }
    std::int64_t Write(const void *, std::int64_t) override { throw EWriteError(QStringLiteral("read only")); }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override { return FSource.Seek(Offset, Origin); }

private:
    TStream &FSource;
    std::int64_t FFailAt;
};

} // namespace testenv
