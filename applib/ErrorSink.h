#pragma once
// Where errors go that code without windows finds (the store, the file helpers): the windows
// install a sink that shows them in a box; without one they are written to the terminal, so a
// tool or a test that runs the store alone still hears of them and never meets a box.
#include <QString>

#include <functional>

using TErrorSink = std::function<void(const QString &Text)>;

// Installs Sink for every thread (empty: back to the terminal); the previous sink is returned.
TErrorSink SetErrorSink(TErrorSink Sink);
// Hands Text to the sink on the calling thread; the sink decides how to reach the user.
void ReportError(const QString &Text);
