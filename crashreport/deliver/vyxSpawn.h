#pragma once
// Starting the desktop's helpers (mail client, browser, sendmail) from the reporter: no shell,
// every argument one argv entry, only the standard descriptors inherited (no lock, socket or
// report file of the crashed program goes with them), and every wait bounded.

#include <string>
#include <vector>

namespace vyx {

struct TSpawnResult
{
    bool Started = false;
    bool Exited = false; // ended within the wait
    int ExitCode = -1;
};

// Runs Argv[0] (searched in PATH). Input, when given, is written to its standard input, which
// is then closed. Waits at most WaitMs for it to end (0: not at all; the child is then left to
// finish on its own and reaped by a later call).
TSpawnResult SpawnProgram(const std::vector<std::string> &Argv, const std::string *Input, int WaitMs);

// Opens Url with xdg-open; only "http://" and "https://" addresses are opened (a server's
// answer must not make us run a local file). True when it was handed over.
bool OpenWebPage(const std::string &Url);
// True for an address beginning "http://" or "https://" (without regard to case).
bool IsWebAddress(const std::string &Url);

} // namespace vyx
