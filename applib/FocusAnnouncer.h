#pragma once
// A screen reader hears of the active window and of where the keys are from the events Qt sends
// when they change. The program's accessibility bridge connects to the screen reader's bus a
// moment after the program starts, and with a window manager the first window is often active
// before it has: the screen reader then heard neither the window nor the focused row, and found
// out only at the next key. When the bridge becomes active, the active window and its focus are
// told again (a screen reader that had heard of them ignores the repetition).
//
// GUI thread only.

// Watches for the bridge to become active, from now on; repeated calls do nothing.
void InstallFocusAnnouncer();
// Tells screen readers that the active window is active and where its focus is (a view's
// current item, else the focused control); nothing without an active window or bridge.
void AnnounceActiveWindow();
