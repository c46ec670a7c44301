#pragma once
// What the report builder takes from units built beside it: the other threads' snapshots and
// names, the stack saved at a throw, the please-wait window and the screenshot. Each is a port:
// a routine set at start-up, with a default that keeps the report whole without it.

#include "crashreport/support/MemView.h"
#include "crashreport/support/vyxStackTrace.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vyx {

class TIMEException;

// A thread of the process as the report lists it: the registers and the copy of its stack its
// snapshot took, and who created it.
struct TReportThread
{
    pid_t Id = 0;
    bool Suspended = false;
    int Priority = 0; // 0: normal
    bool HasRegisters = false;
    TRegisterContext Registers;
    uint64_t StackStart = 0; // address of StackCopy's first byte
    std::vector<uint8_t> StackCopy;
    // The thread that created it and the stack of the creation, when known.
    std::string CreatedBy;
    TDAPreStackItem CreationStack;
    // A thread that crashed as well, while the exception was handled: its exception's class
    // and message ('' for none), and its location.
    std::string Fault;
    uint64_t FaultAddress = 0;
};

struct TReportPorts
{
    // The other threads of the process (not the exception's); default: none.
    std::vector<TReportThread> (*OtherThreads)(const TIMEException &Exception) = nullptr;
    // The name of a thread; default: "main thread" for the process's first, else "thread <id>".
    std::string (*ThreadName)(pid_t Thread) = nullptr;
    // The stack saved where the exception was thrown; default: none.
    bool (*ThrowSite)(const TIMEException &Exception, TDAPreStackItem &Frames) = nullptr;
    // Names the calling thread; default: the system's thread name.
    void (*NameThread)(const char *Name) = nullptr;
    // Shows the please-wait window until Done() is true (polled); default: none, a plain wait.
    void (*PleaseWait)(TIMEException &Exception, const std::function<bool()> &Done) = nullptr;
    // Captures the screen for the exception; default: no screenshot (false).
    bool (*TakeScreenshot)(TIMEException &Exception) = nullptr;
    // Milliseconds of CLOCK_MONOTONIC when the reporter started; default: the process's start.
    uint64_t (*StartTimeMs)() = nullptr;
};

void SetReportPorts(const TReportPorts &Ports);
TReportPorts ReportPorts();

// The ports with the defaults filled in.
std::vector<TReportThread> PortOtherThreads(const TIMEException &Exception);
std::string PortThreadName(pid_t Thread);
bool PortThrowSite(const TIMEException &Exception, TDAPreStackItem &Frames);
void PortNameThread(const char *Name);
uint64_t PortStartTimeMs();

} // namespace vyx
