#include "crashreport/vyxExcept.h"

#include "crashreport/capture/vyxHooks.h"
#include "crashreport/capture/vyxStartup.h"
#include "crashreport/vyxWiring.h"

namespace vyx {

void StartCrashReporter(int argc, char **argv)
{
    WireCrashReporter(argc, argv);
    // The start-up decides whether the settings let the hooks in.
    SetInterceptionInstaller([](const std::shared_ptr<IMEModuleSettings> &) { InstallCrashHooks(); });
    RunReporterStart();
}

} // namespace vyx
