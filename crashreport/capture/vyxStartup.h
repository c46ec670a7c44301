#pragma once
// The reporter's start, in this order: (1) take over a restart hand-over (wait for the crashed
// copy to end, keep its crash history); (2) remove the temporary folders of copies that no
// longer run; (3) note the start time; (4) read the settings and, when they are Enabled,
// install the interception; (5) put the emergency reserve aside.

#include "crashreport/settings/vyxSettings.h"

#include <cstdint>
#include <memory>

namespace vyx {

// The interception's install (a port: nothing is installed until one is set). Called once, on
// the starting thread, with the process's settings.
using TInterceptionInstaller = void (*)(const std::shared_ptr<IMEModuleSettings> &Settings);
void SetInterceptionInstaller(TInterceptionInstaller Installer);

// Calls the installer when Settings are Enabled; true when it was called.
bool InstallInterceptionWhenEnabled(const std::shared_ptr<IMEModuleSettings> &Settings);

// Milliseconds of CLOCK_MONOTONIC when the reporter started (0 before): the "program up time"
// of a report counts from here.
uint64_t ProgramStartTimeMs();

// The whole start; only the first call works.
void RunReporterStart();

} // namespace vyx
