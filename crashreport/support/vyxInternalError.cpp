/*
 * Sends internal errors through one atomically swappable function pointer, a stderr writer by
 * default. ShowInternalError calls whichever sink is installed at the moment of the call.
 */
#include "vyxInternalError.h"

#include <atomic>
#include <string>
#include <unistd.h>

namespace vyx {

namespace {

void WriteToStderr(std::string_view Caption, std::string_view Text)
{
    std::string line;
    line.append(Caption).append(": ").append(Text).append("\n");
    // One write, so lines of two threads do not interleave.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::atomic<TInternalErrorSink> gSink{&WriteToStderr};

} // namespace

TInternalErrorSink SetInternalErrorSink(TInternalErrorSink Sink)
{
    TInternalErrorSink old = gSink.exchange(Sink ? Sink : &WriteToStderr);
    // The default is reported as null, matching the setter's rule that null means stderr.
    return old == &WriteToStderr ? nullptr : old;
}

void ShowInternalError(std::string_view Text)
{
    gSink.load()("vyxExcept", Text);
}

} // namespace vyx
