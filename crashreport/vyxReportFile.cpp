/*
 * Keeps crash reports in a text file shared between processes, and handles the reporter's exits.
 * Reports are CR LF text with one "name : value" field per line, and each later report starts
 * after a "\r\ndate/time" boundary. SaveBugReport picks the settings and the file name, asking
 * through a port when needed. SaveBugReportWith writes under an exclusive flock; in append mode it
 * first folds an earlier report of the same crash into a count and cuts old reports to the size
 * cap. Folder, ports and restart data are globals behind GStateLock.
 */
#include "vyxReportFile.h"

#include "vyxExceptObj.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

// Report boundary: the offset plus 2 is where a report's date/time line begins. The first report
// in the file has no CR LF before it.
constexpr std::string_view kBoundary = "\r\ndate/time";
// Each saved report ends with a blank line.
constexpr std::string_view kReportEnd = "\r\n\r\n";

std::mutex GStateLock;
std::string GFolder;
TReportFilePorts GPorts;
std::vector<std::string> GRestartArgs;
std::function<void(std::vector<std::string> &)> GRestartEnvironment;

std::string ExecutableName()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // On failure a fixed fallback name is used. readlink adds no terminator, so the length n
    // bounds the string.
    if (n <= 0)
        return "voxtrail";
    const std::string full(path, static_cast<size_t>(n));
    // When there is no slash, rfind's npos plus 1 wraps to 0 and the path is kept whole.
    return full.substr(full.rfind('/') + 1);
}

// The line of Name: the offset of its CR LF + Name, or npos. A report's first line has none.
size_t FindFieldLine(std::string_view Report, std::string_view Name)
{
    // Name is matched only as a prefix here; GetReportField checks what follows it.
    if (Report.substr(0, Name.size()) == Name)
        return 0;
    const std::string needle = "\r\n" + std::string(Name);
    const size_t at = Report.find(needle);
    // Adding 2 skips the CR LF, so the offset points at the name.
    return at == std::string_view::npos ? at : at + 2;
}

// Waits for the exclusive lock, up to ten seconds: another process's save is short.
bool LockFile(int Fd)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Tries without blocking every 20 ms. Any error other than busy or interrupted fails at once.
    while (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool ReadAll(int Fd, std::string &Out)
{
    struct stat st{};
    if (fstat(Fd, &st) != 0)
        return false;
    // The size is read once; if the file ends earlier, the buffer shrinks to what was read.
    Out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < Out.size()) {
        const ssize_t n = pread(Fd, Out.data() + done, Out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    Out.resize(done);
    return true;
}

bool WriteAll(int Fd, std::string_view Data)
{
    size_t done = 0;
    while (done < Data.size()) {
        // Writes from offset 0, replacing the file's content; the truncate then drops any longer
        // old tail.
        const ssize_t n = pwrite(Fd, Data.data() + done, Data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return ftruncate(Fd, static_cast<off_t>(Data.size())) == 0;
}

// The key the duplicate search looks for, '' when the report is not folded.
std::string FoldingKey(const std::string &Report, const IMESettings &Settings)
{
    const std::string key = GetReportField(Report, "callstack crc");
    // Only a callstack crc of exactly 31 characters is folded.
    if (key.size() != 31)
        return {};
    // A report without an exception class counts as a freeze.
    const bool freeze = GetReportField(Report, "exception class").empty();
    if (!(freeze ? Settings.NoDupFreezes() : Settings.NoDupExcepts()))
        return {};
    switch (freeze ? Settings.DupFreezeDef() : Settings.DupExceptDef()) {
    // The Def setting picks how much of the key must match: 0 means the first 9 characters, 1 the
    // first 20, and any other value all 31.
    case 0: return key.substr(0, 9);
    case 1: return key.substr(0, 20);
    default: return key;
    }
}

bool IsDuplicate(std::string_view Old, std::string_view New)
{
    // All four fields must match, and an empty field matches an empty one.
    for (const char *name : {"executable", "current module", "exception class", "version"})
        if (!SameReportField(Old, New, name))
            return false;
    // With a version the four fields are enough; without one, both file dates must match too.
    if (!GetReportField(Old, "version").empty())
        return true;
    return SameReportField(Old, New, "exec. date/time") && SameReportField(Old, New, "module date/time");
}

// Removes the newest earlier report of the same crash from File and gives Report its count.
void FoldDuplicate(std::string &File, std::string &Report, const std::string &Key)
{
    const std::string needle = ": " + Key;
    // The search runs from the end, so the newest match is tried first. The needle is the key
    // after a field's colon, so a shortened key also matches longer values that begin with it.
    size_t hit = File.rfind(needle);
    while (hit != std::string::npos) {
        const size_t before = File.rfind(kBoundary, hit);
        // start lies on this report's date/time line and end on the next report's, so the erase
        // leaves the neighbouring boundaries intact.
        const size_t start = before == std::string::npos ? 0 : before + 2;
        const size_t after = File.find(kBoundary, hit);
        const size_t end = after == std::string::npos ? File.size() : after + 2;
        const std::string_view old(File.data() + start, end - start);
        if (IsDuplicate(old, Report)) {
            const std::string count = GetReportField(old, "count");
            const long n = count.empty() ? 1 : std::strtol(count.c_str(), nullptr, 10);
            // For example, an old count of 3 gives 4, and an old report without a count gives 2.
            // The count line goes after the new report's callstack crc line.
            InsertReportField(Report, "count", "callstack crc", std::to_string(std::max(1L, n) + 1));
            File.erase(start, end - start);
            return;
        }
        // The check on 0 keeps hit - 1 from wrapping.
        hit = hit == 0 ? std::string::npos : File.rfind(needle, hit - 1);
    }
}

// Cuts the oldest reports until less than three quarters of Cap remain; when even the newest
// old report is that large, only it is kept (the file never grows without bound).
void CutToCap(std::string &File, int64_t Cap)
{
    // For example, Cap 1000 keeps under 750 bytes. In a 1200-byte file with reports at 0, 400 and
    // 800, the boundary before 400 leaves 802 bytes, so the scan goes on; the one before 800
    // leaves 402, and everything before 800 is cut.
    const int64_t keep = Cap - Cap / 4;
    size_t last = std::string::npos;
    for (size_t p = File.find(kBoundary); p != std::string::npos; p = File.find(kBoundary, p + 2)) {
        last = p;
        if (static_cast<int64_t>(File.size() - p) < keep)
            break;
    }
    // A file without a boundary holds one report and is left whole.
    if (last != std::string::npos)
        File.erase(0, last + 2);
}

} // namespace

std::string GetReportField(std::string_view Report, std::string_view Name)
{
    const size_t line = FindFieldLine(Report, Name);
    if (line == std::string_view::npos)
        return {};
    const size_t lineEnd = std::min(Report.find("\r\n", line), Report.size());
    size_t at = line + Name.size();
    // Spaces between the name and its colon are skipped; any other character means a different,
    // longer name.
    while (at < lineEnd && Report[at] == ' ')
        ++at;
    if (at >= lineEnd || Report[at] != ':')
        return {};
    // The value starts after ": ". For example, "count     : 3" gives "3", and a colon at the
    // line's end gives an empty value.
    at = std::min(at + 2, lineEnd);
    return std::string(Report.substr(at, lineEnd - at));
}

bool SameReportField(std::string_view ReportA, std::string_view ReportB, std::string_view Name)
{
    return GetReportField(ReportA, Name) == GetReportField(ReportB, Name);
}

void InsertReportField(std::string &Report, std::string_view Name, std::string_view AfterName,
                       std::string_view Value)
{
    const size_t line = FindFieldLine(Report, AfterName);
    if (line == std::string::npos)
        return;
    const size_t lineEnd = std::min(Report.find("\r\n", line), Report.size());
    const size_t colon = Report.find(':', line);
    // The colon must lie on AfterName's own line; otherwise nothing is inserted.
    if (colon == std::string::npos || colon > lineEnd)
        return;
    std::string inserted = "\r\n" + std::string(Name);
    // Pads Name so its colon lines up with AfterName's. For "callstack crc  : x" the colon is 15
    // past the line start, so "count" gets 10 spaces.
    if (inserted.size() - 2 < colon - line)
        inserted.append(colon - line - (inserted.size() - 2), ' ');
    inserted += ": " + std::string(Value);
    Report.insert(lineEnd, inserted);
}

void SetBugReportFolder(std::string Folder)
{
    std::lock_guard lock(GStateLock);
    GFolder = std::move(Folder);
}

std::string BugReportFolder()
{
    {
        std::lock_guard lock(GStateLock);
        if (!GFolder.empty())
            return GFolder;
    }
    const char *data = std::getenv("XDG_DATA_HOME");
    const char *home = std::getenv("HOME");
    // Without a set folder: XDG_DATA_HOME, else HOME/.local/share, else /tmp/.local/share, each
    // followed by the executable's name.
    const std::string base = data && *data ? data : std::string(home ? home : "/tmp") + "/.local/share";
    return base + "/" + ExecutableName();
}

std::string ExpandBugRepFile(const IMESettings &Settings)
{
    return Settings.BugRepFile();
}

std::string ResolveBugReportFile(std::string_view Name)
{
    std::string name(Name);
    // Backslashes become slashes. An absolute path stays as it is; any other path is taken below
    // the bug report folder.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!name.empty() && name[0] == '/')
        return name;
    return BugReportFolder() + "/" + name;
}

bool ForceFolder(const std::string &Path)
{
    struct stat st{};
    // An existing path succeeds only if it is a directory, and an empty path fails.
    if (Path.empty() || stat(Path.c_str(), &st) == 0)
        return !Path.empty() && S_ISDIR(st.st_mode);
    const size_t slash = Path.find_last_of('/');
    // Parent folders are made first, recursively; a leading root slash ends the recursion.
    if (slash != std::string::npos && slash > 0 && !ForceFolder(Path.substr(0, slash)))
        return false;
    // EEXIST counts as success, as when another process created the folder in the meantime.
    return mkdir(Path.c_str(), 0700) == 0 || errno == EEXIST;
}

void SetReportFilePorts(TReportFilePorts Ports)
{
    std::lock_guard lock(GStateLock);
    GPorts = std::move(Ports);
}

const TReportFilePorts &ReportFilePorts()
{
    return GPorts;
}

bool SaveBugReportWith(const std::string &FileName, const std::string &Report, const IMESettings &Settings)
{
    const size_t slash = FileName.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !ForceFolder(FileName.substr(0, slash)))
        return false;
    // Opened without truncation, so the old content is still there to read once the lock is held.
    const int fd = open(FileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::string file, report = Report;
    bool ok = LockFile(fd);
    // The old file is read only in append mode; otherwise file stays empty and the write replaces
    // all content.
    if (ok && Settings.AppendBugReps() && (ok = ReadAll(fd, file)) && !file.empty()) {
        const std::string key = FoldingKey(report, Settings);
        if (!key.empty())
            FoldDuplicate(file, report, key);
        const int64_t cap = Settings.BugRepFileSize();
        if (cap > 0 && cap < static_cast<int64_t>(file.size()))
            CutToCap(file, cap);
    }
    // Skipped when locking or reading failed.
    ok = ok && WriteAll(fd, file + report + std::string(kReportEnd));
    close(fd); // also gives up the lock
    return ok;
}

bool SaveBugReport(const std::string &FileName, const std::string &Report, TIMEException *Exception,
                   bool NoDialog, IMESettings *Settings)
{
    std::shared_ptr<IMEModuleSettings> process;
    // Explicit settings come first, then the exception's, then the process's, whose pointer
    // process keeps alive.
    const IMESettings *settings = Settings ? Settings : Exception;
    if (!settings) {
        process = ProcessSettings();
        settings = process.get();
    }
    std::string name = FileName;
    if (name.empty()) {
        const std::string configured = ExpandBugRepFile(*settings);
        const std::string resolved = ResolveBugReportFile(configured);
        // A given FileName is used as is, without resolving. The user is asked only when the
        // configured name is relative and NoDialog is off; a name starting with a backslash is
        // absolute after resolution.
        if (NoDialog || resolved == configured || configured.starts_with('\\')) {
            name = resolved;
        } else {
            const TReportFilePorts &ports = ReportFilePorts();
            const auto chosen = ports.AskFileName
                                    ? ports.AskFileName(settings->SaveBtnTxt(), BugReportFolder(), configured)
                                    : std::nullopt;
            // No port, a cancel or an empty answer means nothing is saved.
            if (!chosen || chosen->empty())
                return false;
            name = ResolveBugReportFile(*chosen);
        }
    }
    if (!SaveBugReportWith(name, Report, *settings))
        return false;
    // Only a save to the configured file, not to a given FileName, marks the report saved.
    if (FileName.empty() && ReportFilePorts().MarkReportSaved)
        ReportFilePorts().MarkReportSaved(Exception);
    return true;
}

void KeepRestartArguments(int argc, char **argv)
{
    std::lock_guard lock(GStateLock);
    GRestartArgs.assign(argv, argv + argc);
}

void SetRestartEnvironmentPort(std::function<void(std::vector<std::string> &)> Port)
{
    std::lock_guard lock(GStateLock);
    GRestartEnvironment = std::move(Port);
}

void RestartApplication()
{
    std::vector<std::string> args, env;
    std::function<void(std::vector<std::string> &)> prepare;
    {
        std::lock_guard lock(GStateLock);
        args = GRestartArgs;
        prepare = GRestartEnvironment;
    }
    // Without kept arguments, the program is started with its name alone.
    if (args.empty())
        args.push_back(ExecutableName());
    for (char **e = environ; e && *e; ++e)
        env.emplace_back(*e);
    // The port may change the copied environment; the process's own environment stays untouched.
    if (prepare)
        prepare(env);
    // The char pointers point into args and env, which stay alive until the spawn.
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No lock, socket or file of the crashed program goes to the new one.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The process leaves with code 2 through _exit, which runs no atexit handlers and flushes no
    // stdio buffers.
    _exit(2);
}

void CloseApplication()
{
    // Code 1, also without atexit handlers or stdio flushing.
    _exit(1);
}
