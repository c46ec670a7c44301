#pragma once
// The screen reader's speech for the header hot keys. Desktop screen readers speak through
// speech-dispatcher, so a text said here joins (or, with Interrupt, cuts off) the screen reader's
// own speech. The connection is our own, opened on first use; without a running service the hot
// keys simply say nothing.
#include <QString>

#include <cstdint>
#include <functional>

// A failed connection is tried again only after this long, so a missing service costs one
// connection attempt per interval, not one per key press or idle pass.
constexpr std::int64_t JfwApiRetryIntervalMs = 30000;

// True when the connection to the speech service is open. Opens it on the first call, and again
// after a failure once the retry interval has passed. Never shows a box and never starts the
// service itself (an automatically started one would speak to nobody).
bool LoadJfwApi();

// Speaks Text (as UTF-8) through the open connection; with Interrupt, everything being spoken or
// queued is cancelled first. False for an empty text, without an open connection (it does not
// connect: that is LoadJfwApi's work), or when the service refuses; a connection found broken is
// closed and counts as a failed attempt.
bool SayThroughScreenReader(const QString &Text, bool Interrupt);

// Closes the connection and forgets the last failure (the process's end, and tests).
void FreeJfwApi();

// The monotonic millisecond clock the retry interval is measured on; empty restores the steady
// clock. Gives the previous one.
using TJfwApiClock = std::function<std::int64_t()>;
TJfwApiClock SetJfwApiClock(TJfwApiClock Clock);
