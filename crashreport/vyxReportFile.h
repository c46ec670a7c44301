#pragma once
// The bug-report file: reports appended newest last, each followed by an empty line, repeats of
// one crash folded into one report with a growing "count", and the file kept under its size cap
// by cutting the oldest reports. Also the two actions that end the program: restart and close.
//
// The file is locked while one report is written, so two processes crashing at once both get
// their report in (the second waits for the first, up to ten seconds).

#include "vyxSettings.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class TIMEException;

// ----- fields of a report's header ("name   : value" lines, lines ended by CR LF)

// The value of the field Name ('' when it is missing or has no value).
std::string GetReportField(std::string_view Report, std::string_view Name);
bool SameReportField(std::string_view ReportA, std::string_view ReportB, std::string_view Name);
// Inserts "Name: Value" after the line of AfterName, the name padded like AfterName's line.
// Nothing happens when AfterName or its colon is missing.
void InsertReportField(std::string &Report, std::string_view Name, std::string_view AfterName,
                       std::string_view Value);

// ----- where the file lies

// Relative report files go to the program's data folder: the program names it at start. Until
// then: $XDG_DATA_HOME (or ~/.local/share) + "/" + the executable's name.
void SetBugReportFolder(std::string Folder);
std::string BugReportFolder();
// BugRepFile with "%appname%" and "%modname%" expanded (done by the settings object).
std::string ExpandBugRepFile(const IMESettings &Settings);
// An absolute name starts with "/" (or "\", read as "/"); others lie in BugReportFolder().
std::string ResolveBugReportFile(std::string_view Name);
// Creates Path and its parents (0700). True when it exists as a folder afterwards.
bool ForceFolder(const std::string &Path);

// ----- ports to the code that owns these facts (set at start; the defaults are noted)

struct TReportFilePorts
{
    // The save dialog: title, initial folder, initial name -> the chosen file, or none when
    // cancelled. Default: none (a save that needs the dialog fails).
    std::function<std::optional<std::string>(const std::string &Title, const std::string &Folder,
                                             const std::string &Name)>
        AskFileName;
    // The exception's report was saved into the bug-report file / asks whether it was.
    // Default: nothing recorded, never saved.
    std::function<void(TIMEException *)> MarkReportSaved;
    std::function<bool(TIMEException *)> IsReportSaved;
};
void SetReportFilePorts(TReportFilePorts Ports);
const TReportFilePorts &ReportFilePorts();

// Saves Report. FileName '' means the configured bug-report file (with NoDialog, a relative
// one lies in the data folder; without, the save dialog asks). Settings: the exception's, or
// the process's when Exception is null (Settings, when given, instead of both). True when the
// report was written.
bool SaveBugReport(const std::string &FileName, const std::string &Report, TIMEException *Exception,
                   bool NoDialog, IMESettings *Settings = nullptr);
// The same on an explicit settings object (no saved mark is set).
bool SaveBugReportWith(const std::string &FileName, const std::string &Report, const IMESettings &Settings);

// ----- ending the program

// Remembers the command line for a restart; StartCrashReporter passes its argv.
void KeepRestartArguments(int argc, char **argv);
// Prepares the environment of the new instance (the crash history hand-over). Default: none.
void SetRestartEnvironmentPort(std::function<void(std::vector<std::string> &Environment)> Port);
// Starts the program anew with the same arguments (only fds 0-2 inherited) and ends this
// process with exit code 2, also when the start failed. Does not return.
[[noreturn]] void RestartApplication();
// Ends this process with exit code 1 at once. Does not return.
[[noreturn]] void CloseApplication();
