/*
 * Runs the reporter's start once and keeps the installer port and start time in atomics, so other
 * threads can read them without a lock. RunReporterStart takes the hand-over, clears temp folders,
 * notes the start time, sets the version text, installs the interception when Enabled, then
 * reserves emergency memory.
 */
#include "crashreport/capture/vyxStartup.h"

#include "crashreport/capture/vyxReserve.h"
#include "crashreport/capture/vyxRestartHandOver.h"
#include "crashreport/settings/vyxSettingsRes.h"
#include "crashreport/deliver/vyxTempFolder.h"

#include <atomic>
#include <ctime>

#ifndef VOXTRAIL_VERSION
#define VOXTRAIL_VERSION ""
#endif

namespace vyx {

namespace {

std::atomic<TInterceptionInstaller> gInstaller{nullptr};
std::atomic<uint64_t> gStartTimeMs{0};
std::atomic<bool> gStarted{false};

uint64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 5 s and 250000000 ns give 5250 ms.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

} // namespace

void SetInterceptionInstaller(TInterceptionInstaller Installer)
{
    gInstaller = Installer;
}

bool InstallInterceptionWhenEnabled(const std::shared_ptr<IMEModuleSettings> &Settings)
{
    TInterceptionInstaller installer = gInstaller.load();
    if (!Settings || !Settings->IsValid() || !Settings->Enabled() || !installer)
        return false;
    installer(Settings);
    return true;
}

uint64_t ProgramStartTimeMs()
{
    return gStartTimeMs.load();
}

void RunReporterStart()
{
    // A second or concurrent call returns at once, even while the first is still running.
    if (gStarted.exchange(true))
        return;
    TakeRestartHandOver();
    ClearReporterTempFolder();
    gStartTimeMs = MonotonicMs();
    SetProgramVersionText(VOXTRAIL_VERSION);
    InstallInterceptionWhenEnabled(ReporterSettingsRegistry().ProcessSettings());
    ReserveEmergencyMemory();
}

} // namespace vyx
