#pragma once
// The report of the running process on an outside tool's request: the tool makes the shared
// memory object "/vyxTraceProcessMap", calls the exported vyxTraceProcess in the process, and
// reads the report from the object. With a length of 0 or less the report goes to the clipboard
// instead.
//
// Building the report and reaching the clipboard belong to other units; they are wired through
// the two ports below (each does nothing until it is set).

#include "crashreport/report/vyxExceptObj.h"

#include <string>
#include <string_view>

namespace vyx {

// Builds the full report of Exception, waiting until it is complete.
using TTraceReportBuilder = std::string (*)(TIMEException &Exception);
void SetTraceReportBuilder(TTraceReportBuilder Builder);
// Puts a text on the clipboard (the crash windows' helper does it).
using TClipboardWriter = void (*)(const std::string &Text);
void SetClipboardWriter(TClipboardWriter Writer);

// The name of the shared memory object (tests use one of their own).
inline constexpr const char *TraceProcessMapName = "/vyxTraceProcessMap";
void SetTraceProcessMapName(std::string Name);

// Copies Text into the shared memory object Fd: at most MaxLength - 1 bytes and at most the
// object's size - 1, then a NUL. False when the object cannot be mapped or has no room.
bool CopyTextToMapping(int Fd, std::string_view Text, int MaxLength);

extern "C" {
// Names the calling thread "-" for the time, makes a freeze report for the caller's module
// (threads listed, no "please wait" box), and copies it into the shared memory object (cut to
// MaxLength - 1 bytes and a NUL) or, for 0 or less, onto the clipboard. Returns 0.
__attribute__((visibility("default"))) int vyxTraceProcess(int MaxLength);
}

} // namespace vyx
