#pragma once
// The bug-report file: reports appended newest last, each followed by an empty line, repeats of
// one crash folded into one report with a growing "count", and the file kept under its size cap
// by cutting the oldest reports. Also the two actions that end the program: restart and close.
//
// A save holds the file's lock file ("<file>.lock") for the whole read-fold-write, so two
// processes crashing at once both get their report in (the second waits for the first, up to
// ten seconds). The new contents go to a file beside the old one and are renamed over it once
// synced: a full disk or any other failure leaves the old file whole.

#include "crashreport/settings/vyxSettings.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vyx {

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

// What one save put into a report file: the file and its entry there, as written (the report
// with its "count" and the empty line after it), and the earlier report of the same crash it
// folded. A later save of the same report replaces that entry instead of folding into it, and
// a report that is not to be kept is taken out again (the folded one comes back).
struct TStoredReport
{
    std::string File, Entry, Folded;
};

// Where a configured save went, said on stderr and shown in the box.
struct TStoreOutcome
{
    bool Stored = false;
    TStoredReport Entry;
    std::string Note;
};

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
    // The entry the exception's report left in a report file, and where a save of it went.
    // Default: none kept.
    std::function<TStoredReport(TIMEException *)> StoredReport;
    std::function<void(TIMEException *, const TStoreOutcome &)> ReportStored;
};
void SetReportFilePorts(TReportFilePorts Ports);
const TReportFilePorts &ReportFilePorts();

// Saves Report. FileName '' means the configured bug-report file (with NoDialog, a relative
// one lies in the data folder; without, the save dialog asks); when that cannot be written the
// report goes to the first of the fallback places that takes it (StoreBugReport), and stderr
// says where it went. Settings: the exception's, or the process's when Exception is null
// (Settings, when given, instead of both). True when the report was written.
bool SaveBugReport(const std::string &FileName, const std::string &Report, TIMEException *Exception,
                   bool NoDialog, IMESettings *Settings = nullptr);
// The same on an explicit settings object, into FileName only (no saved mark is set). With
// Earlier naming this report's entry in FileName, that entry is replaced (its count stays)
// instead of folded; Stored receives the new entry; Error the errno of a failure.
bool SaveBugReportWith(const std::string &FileName, const std::string &Report, const IMESettings &Settings,
                       const TStoredReport *Earlier = nullptr, TStoredReport *Stored = nullptr,
                       int *Error = nullptr);
// Stores Report in FileName or, when that fails, in the runtime folder and then in the
// temporary folder (each in a private folder named after the program); an Earlier entry left
// elsewhere is taken out. The outcome's note, also written to stderr, says where it went or
// why it could not be stored.
TStoreOutcome StoreBugReport(const std::string &FileName, const std::string &Report, const IMESettings &Settings,
                             const TStoredReport &Earlier = {});
// Takes Stored's entry out of its file again, putting back the report it folded (the file
// goes when nothing else is left in it). False when the entry is no longer there.
bool RemoveStoredReport(const TStoredReport &Stored);

// Copies the report file File to Copy while no save or removal holds it, so an entry is in the
// copy wholly or not at all; HoldsEntry says whether Entry (when not empty) is. False when File
// cannot be read or Copy cannot be written.
bool CopyReportFile(const std::string &File, const std::string &Copy, const std::string &Entry, bool &HoldsEntry);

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

} // namespace vyx
