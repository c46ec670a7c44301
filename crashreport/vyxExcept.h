#pragma once

namespace vyx {

// The crash reporter's start. The program calls it first thing in main(), before any other
// code of ours runs, so that a fault anywhere later is caught.

// Installs the reporter for this process. argv is kept (a restart runs the same command line).
void StartCrashReporter(int argc, char **argv);

} // namespace vyx
