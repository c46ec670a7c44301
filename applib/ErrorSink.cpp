#include "applib/ErrorSink.h"

#include <QtGlobal>

#include <mutex>

namespace {

std::mutex &sinkMutex()
{
    static std::mutex m;
    return m;
}

TErrorSink &sink()
{
    static TErrorSink s;
    return s;
}

} // namespace

TErrorSink SetErrorSink(TErrorSink Sink)
{
    const std::lock_guard<std::mutex> lock(sinkMutex());
    TErrorSink previous = std::move(sink());
    sink() = std::move(Sink);
    return previous;
}

void ReportError(const QString &Text)
{
    TErrorSink current;
    {
        const std::lock_guard<std::mutex> lock(sinkMutex());
        current = sink();
    }
    // Called outside the lock: a box runs a modal loop that may report again.
    if (current)
        current(Text);
    else
        qWarning("%s", qUtf8Printable(Text));
}
