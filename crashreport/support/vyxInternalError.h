#pragma once
// The reporter's internal errors (a broken resource, a buffer it could not open). They would be
// a message box captioned "vyxExcept"; in the process that may just have crashed no window can
// be trusted, so they go to a sink, stderr unless another is installed (a test takes them).

#include <string_view>

namespace vyx {

// Caption and text of one internal error. Called on the thread that met the error.
using TInternalErrorSink = void (*)(std::string_view Caption, std::string_view Text);

// Installs Sink (null: stderr again); returns the one it replaces.
TInternalErrorSink SetInternalErrorSink(TInternalErrorSink Sink);
// Hands Text to the sink, captioned "vyxExcept".
void ShowInternalError(std::string_view Text);

} // namespace vyx
