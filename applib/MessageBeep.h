#pragma once
#include <chrono>
#include <functional>

// Every beep the program makes (list ends, refused keys, error boxes) goes through here, so one
// place decides how a beep is heard. Blind users rely on these cues, and the desktop bell is
// silent on most Linux desktops, so the default plays a real sound: the desktop's event sound of
// the kind (the freedesktop sound theme, through libcanberra), or, where that cannot play, a
// short generated tone through the sound server. A screen-reader user may want a spoken cue
// instead (a hook), and tests count beeps (a hook as well).
//
// MessageBeep never blocks its caller: the sound is played by a player thread of its own, so a
// slow or missing sound server never holds up the GUI. Beeps asked for while one is still
// waiting to start are heard as that one.
enum TBeepKind {
    bkDefault = 0,      // the plain beep
    bkError = 0x10,     // before an error box
    bkQuestion = 0x20,  // before a confirmation
    bkWarning = 0x30,
    bkInfo = 0x40,
};

using TBeepHook = std::function<void(TBeepKind)>;

void MessageBeep(TBeepKind kind = bkDefault);

// Replaces the hook; an empty hook restores the default. Returns the previous hook.
TBeepHook SetBeepHook(TBeepHook hook);

// The desktop event sound that stands for a kind ("bell", "dialog-error", ...).
const char *BeepEventId(TBeepKind kind);

// How the player thread's last beep was heard.
enum TBeepOutcome {
    boNone,         // nothing played yet
    boEventSound,   // the desktop's event sound
    boTone,         // the generated tone
    boSilent,       // no sound could be played (no sound server)
};

// Plays only the generated tone (about 100 ms), on the calling thread; false without a sound
// server.
bool PlayBeepTone();

// Waits until the player thread has nothing left to play, or Timeout passed; how its last beep
// was heard. For tests and tools.
TBeepOutcome WaitForBeepPlayer(std::chrono::milliseconds Timeout);
