#pragma once
#include <functional>

// Every beep the program makes (list ends, refused keys, error boxes) goes through here, so one
// place decides how a beep is heard. The default rings the desktop bell; a screen-reader user
// may want a sound or a spoken cue instead, and tests count beeps.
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
