/*
 * Holds the TReportPorts table behind a mutex. Each Port wrapper copies the table, calls the
 * member when it is set, and otherwise uses a built-in default. ProcessStartMs gives the default
 * start time, worked out from the process's own stat line.
 */
#include "crashreport/report/vyxReportPorts.h"

#include "crashreport/report/vyxPluginText.h"

#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <unistd.h>

namespace vyx {

namespace {

std::mutex PortsLock;
TReportPorts Ports;

uint64_t ClockMs(clockid_t Clock)
{
    timespec now{};
    clock_gettime(Clock, &now);
    // Whole milliseconds; e.g. 5 s and 250000000 ns give 5250.
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

// The process's start from /proc/self/stat (clock ticks since boot), moved onto the monotonic
// clock.
uint64_t ProcessStartMs()
{
    const std::string stat = ReadSmallFile("/proc/self/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return ClockMs(CLOCK_MONOTONIC);
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Counting resumes at field 3 after the command's closing bracket, so field 22 is the start
    // time in clock ticks since boot; e.g. 250000 ticks at 100 ticks per second give 2500000 ms.
    for (int number = 3; number <= 22 && fields >> field; ++number)
        if (number == 22) {
            const uint64_t sinceBoot = std::stoull(field) * 1000 / uint64_t(sysconf(_SC_CLK_TCK));
            // The boot-clock time now minus the start since boot is how long the process has run,
            // which is then taken back from the monotonic time now and held at 0 rather than going
            // below it.
            const uint64_t upTime = ClockMs(CLOCK_BOOTTIME) - sinceBoot;
            const uint64_t now = ClockMs(CLOCK_MONOTONIC);
            return now > upTime ? now - upTime : 0;
        }
    return ClockMs(CLOCK_MONOTONIC);
}

} // namespace

void SetReportPorts(const TReportPorts &NewPorts)
{
    std::lock_guard lock(PortsLock);
    Ports = NewPorts;
}

TReportPorts ReportPorts()
{
    std::lock_guard lock(PortsLock);
    return Ports;
}

std::vector<TReportThread> PortOtherThreads(const TIMEException &Exception)
{
    auto port = ReportPorts().OtherThreads;
    return port ? port(Exception) : std::vector<TReportThread>{};
}

std::string PortThreadName(pid_t Thread)
{
    if (auto port = ReportPorts().ThreadName)
        return port(Thread);
    // Default naming when no port is set: the thread whose id equals the process id is the main
    // thread.
    return Thread == getpid() ? "main thread" : "thread " + std::to_string(Thread);
}

bool PortThrowSite(const TIMEException &Exception, TDAPreStackItem &Frames)
{
    auto port = ReportPorts().ThrowSite;
    return port && port(Exception, Frames);
}

void PortNameThread(const char *Name)
{
    if (auto port = ReportPorts().NameThread)
        port(Name);
    else
        pthread_setname_np(pthread_self(), Name);
}

uint64_t PortStartTimeMs()
{
    auto port = ReportPorts().StartTimeMs;
    // Worked out once on the first call, even when a port is set, and reused after that.
    static const uint64_t processStart = ProcessStartMs();
    return port ? port() : processStart;
}

} // namespace vyx
