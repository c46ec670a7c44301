#include "crashreport/deliver/vyxReportFile.h"

#include "crashreport/report/vyxExceptObj.h"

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
#include <vector>
#include <unistd.h>

extern char **environ;

namespace vyx {

namespace {

constexpr std::string_view kBoundary = "\r\ndate/time";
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
    if (n <= 0)
        return "voxtrail";
    const std::string full(path, static_cast<size_t>(n));
    return full.substr(full.rfind('/') + 1);
}

// The line of Name: the offset of its CR LF + Name, or npos. A report's first line has none.
size_t FindFieldLine(std::string_view Report, std::string_view Name)
{
    if (Report.substr(0, Name.size()) == Name)
        return 0;
    const std::string needle = "\r\n" + std::string(Name);
    const size_t at = Report.find(needle);
    return at == std::string_view::npos ? at : at + 2;
}

// Waits for the exclusive lock, up to ten seconds: another process's save is short.
bool LockFile(int Fd)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
        const ssize_t n = write(Fd, Data.data() + done, Data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file's present contents ('' when it does not exist yet). False when it exists but cannot
// be read: writing over it would lose the reports it holds.
bool ReadExisting(const std::string &FileName, std::string &Out)
{
    Out.clear();
    const int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    const bool ok = ReadAll(fd, Out);
    close(fd);
    return ok;
}

void SyncFolderOf(const std::string &FileName)
{
    const size_t slash = FileName.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : FileName.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Puts Contents in place of FileName as a whole: written to a new file beside it, synced, and
// renamed over it. A full disk or any other failure leaves the old file as it was (a report
// file cut in the middle would lose every report it held) and removes the new one.
bool ReplaceFile(const std::string &FileName, std::string_view Contents, int &Error)
{
    std::string temp = FileName + ".new-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        Error = errno;
        return false;
    }
    bool ok = WriteAll(fd, Contents) && fsync(fd) == 0;
    Error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        Error = errno;
    }
    if (ok && rename(temp.c_str(), FileName.c_str()) != 0) {
        ok = false;
        Error = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    SyncFolderOf(FileName);
    return true;
}

// The key the duplicate search looks for, '' when the report is not folded.
std::string FoldingKey(const std::string &Report, const IMESettings &Settings)
{
    const std::string key = GetReportField(Report, "callstack crc");
    if (key.size() != 31)
        return {};
    const bool freeze = GetReportField(Report, "exception class").empty();
    if (!(freeze ? Settings.NoDupFreezes() : Settings.NoDupExcepts()))
        return {};
    switch (freeze ? Settings.DupFreezeDef() : Settings.DupExceptDef()) {
    case 0: return key.substr(0, 9);
    case 1: return key.substr(0, 20);
    default: return key;
    }
}

bool IsDuplicate(std::string_view Old, std::string_view New)
{
    for (const char *name : {"executable", "current module", "exception class", "version"})
        if (!SameReportField(Old, New, name))
            return false;
    if (!GetReportField(Old, "version").empty())
        return true;
    return SameReportField(Old, New, "exec. date/time") && SameReportField(Old, New, "module date/time");
}

// Removes the newest earlier report of the same crash from File and gives Report its count.
// Returns the removed report ('' when none was folded).
std::string FoldDuplicate(std::string &File, std::string &Report, const std::string &Key)
{
    const std::string needle = ": " + Key;
    size_t hit = File.rfind(needle);
    while (hit != std::string::npos) {
        const size_t before = File.rfind(kBoundary, hit);
        const size_t start = before == std::string::npos ? 0 : before + 2;
        const size_t after = File.find(kBoundary, hit);
        const size_t end = after == std::string::npos ? File.size() : after + 2;
        const std::string_view old(File.data() + start, end - start);
        if (IsDuplicate(old, Report)) {
            const std::string count = GetReportField(old, "count");
            const long n = count.empty() ? 1 : std::strtol(count.c_str(), nullptr, 10);
            InsertReportField(Report, "count", "callstack crc", std::to_string(std::max(1L, n) + 1));
            std::string removed = File.substr(start, end - start);
            File.erase(start, end - start);
            return removed;
        }
        hit = hit == 0 ? std::string::npos : File.rfind(needle, hit - 1);
    }
    return {};
}

// Cuts the oldest reports until less than three quarters of Cap remain; when even the newest
// old report is that large, only it is kept (the file never grows without bound).
void CutToCap(std::string &File, int64_t Cap)
{
    const int64_t keep = Cap - Cap / 4;
    size_t last = std::string::npos;
    for (size_t p = File.find(kBoundary); p != std::string::npos; p = File.find(kBoundary, p + 2)) {
        last = p;
        if (static_cast<int64_t>(File.size() - p) < keep)
            break;
    }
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
    while (at < lineEnd && Report[at] == ' ')
        ++at;
    if (at >= lineEnd || Report[at] != ':')
        return {};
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
    if (colon == std::string::npos || colon > lineEnd)
        return;
    std::string inserted = "\r\n" + std::string(Name);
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
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!name.empty() && name[0] == '/')
        return name;
    return BugReportFolder() + "/" + name;
}

bool ForceFolder(const std::string &Path)
{
    struct stat st{};
    if (Path.empty() || stat(Path.c_str(), &st) == 0)
        return !Path.empty() && S_ISDIR(st.st_mode);
    const size_t slash = Path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !ForceFolder(Path.substr(0, slash)))
        return false;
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

namespace {

// Holds the report file's own lock file for the whole read-fold-write. The report file itself is
// replaced by a rename, so a lock on it would stay with the old file and let a second writer in.
class TReportFileLock
{
public:
    explicit TReportFileLock(const std::string &FileName)
        : FFd(open((FileName + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        FError = FFd < 0 ? errno : 0;
        if (FFd >= 0 && !LockFile(FFd)) {
            FError = errno ? errno : EWOULDBLOCK;
            close(FFd);
            FFd = -1;
        }
    }
    ~TReportFileLock()
    {
        if (FFd >= 0)
            close(FFd); // also gives up the lock
    }
    TReportFileLock(const TReportFileLock &) = delete;
    TReportFileLock &operator=(const TReportFileLock &) = delete;
    bool Held() const { return FFd >= 0; }
    int Error() const { return FError; }

private:
    int FFd;
    int FError;
};

// Takes an entry a save left in File out again; npos when it is not there (the file was sent
// and removed, or rewritten meanwhile), else where it was.
size_t TakeOutEntry(std::string &File, const std::string &Entry)
{
    if (Entry.empty())
        return std::string::npos;
    const size_t at = File.rfind(Entry);
    if (at == std::string::npos || (at != 0 && File.compare(at - 2, 2, "\r\n") != 0))
        return std::string::npos;
    File.erase(at, Entry.size());
    return at;
}

bool SaveInto(const std::string &FileName, const std::string &Report, const IMESettings &Settings,
              const TStoredReport *Earlier, TStoredReport *Stored, int &Error)
{
    Error = 0;
    const size_t slash = FileName.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !ForceFolder(FileName.substr(0, slash))) {
        Error = errno ? errno : ENOTDIR;
        return false;
    }
    const TReportFileLock lock(FileName);
    if (!lock.Held()) {
        Error = lock.Error();
        return false;
    }
    std::string file, report = Report, folded;
    if (Settings.AppendBugReps()) {
        if (!ReadExisting(FileName, file)) {
            Error = errno;
            return false;
        }
        if (Earlier && Earlier->File == FileName && TakeOutEntry(file, Earlier->Entry) != std::string::npos) {
            // The same report again (the box's save after the store before the box): it takes
            // its own place, counted as it was, and still stands for the report it folded.
            const std::string count = GetReportField(Earlier->Entry, "count");
            if (!count.empty())
                InsertReportField(report, "count", "callstack crc", count);
            folded = Earlier->Folded;
        } else if (!file.empty()) {
            const std::string key = FoldingKey(report, Settings);
            if (!key.empty())
                folded = FoldDuplicate(file, report, key);
        }
        const int64_t cap = Settings.BugRepFileSize();
        if (cap > 0 && cap < static_cast<int64_t>(file.size()))
            CutToCap(file, cap);
    }
    const std::string entry = report + std::string(kReportEnd);
    if (!ReplaceFile(FileName, file + entry, Error))
        return false;
    if (Stored)
        *Stored = {FileName, entry, folded};
    return true;
}

// Where a report goes when its own file cannot be written: the runtime folder, then the
// temporary folder, each in a folder of the program's (made private to the user).
std::vector<std::string> FallbackFolders()
{
    std::vector<std::string> out;
    const std::string own = ExecutableName();
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        out.push_back(std::string(runtime) + "/" + own);
    const char *tmp = std::getenv("TMPDIR");
    const std::string temp = tmp && *tmp == '/' ? tmp : "/tmp";
    out.push_back(temp + "/" + own + "-" + std::to_string(getuid()));
    return out;
}

// A shared folder such as /tmp may hold a folder of that name made by someone else: only our
// own, private, real folder is used.
bool OwnPrivateFolder(const std::string &Folder)
{
    if (!ForceFolder(Folder))
        return false;
    struct stat st{};
    return lstat(Folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 077) == 0;
}

std::string BaseNameOf(const std::string &Path)
{
    return Path.substr(Path.find_last_of('/') + 1);
}

void SayOnStderr(const std::string &Text)
{
    const std::string line = ExecutableName() + ": " + Text + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    }
}

} // namespace

bool SaveBugReportWith(const std::string &FileName, const std::string &Report, const IMESettings &Settings,
                       const TStoredReport *Earlier, TStoredReport *Stored, int *Error)
{
    int error = 0;
    const bool ok = SaveInto(FileName, Report, Settings, Earlier, Stored, error);
    if (Error)
        *Error = error;
    return ok;
}

bool RemoveStoredReport(const TStoredReport &Stored)
{
    if (Stored.File.empty() || Stored.Entry.empty())
        return false;
    const TReportFileLock lock(Stored.File);
    std::string file;
    if (!lock.Held() || !ReadExisting(Stored.File, file))
        return false;
    const size_t at = TakeOutEntry(file, Stored.Entry);
    if (at == std::string::npos)
        return false;
    // The earlier report of the same crash that the entry folded comes back in its place.
    file.insert(at, Stored.Folded);
    int error = 0;
    if (file.empty())
        return unlink(Stored.File.c_str()) == 0;
    return ReplaceFile(Stored.File, file, error);
}

bool CopyReportFile(const std::string &File, const std::string &Copy, const std::string &Entry, bool &HoldsEntry)
{
    HoldsEntry = false;
    // Without the lock (a folder where no lock file can be made) the file is still read whole:
    // saves replace it by a rename, never in place.
    const TReportFileLock lock(File);
    std::string contents;
    if (!ReadExisting(File, contents) || contents.empty())
        return false;
    const int fd = open(Copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, contents);
    if (close(fd) != 0 || !written) {
        unlink(Copy.c_str());
        return false;
    }
    HoldsEntry = !Entry.empty() && TakeOutEntry(contents, Entry) != std::string::npos;
    return true;
}

TStoreOutcome StoreBugReport(const std::string &FileName, const std::string &Report, const IMESettings &Settings,
                             const TStoredReport &Earlier)
{
    TStoreOutcome outcome;
    std::vector<std::string> places{FileName};
    for (const std::string &folder : FallbackFolders())
        places.push_back(folder + "/" + BaseNameOf(FileName));
    std::string failures;
    for (size_t i = 0; i < places.size() && !outcome.Stored; ++i) {
        const std::string &place = places[i];
        if (i > 0 && !OwnPrivateFolder(place.substr(0, place.find_last_of('/')))) {
            failures += "; " + place + ": no private folder of ours there";
            continue;
        }
        int error = 0;
        if (SaveInto(place, Report, Settings, &Earlier, &outcome.Entry, error)) {
            outcome.Stored = true;
            break;
        }
        failures += (failures.empty() ? "" : "; ") + place + ": " + std::strerror(error);
    }
    // An entry this report left elsewhere before is not kept twice.
    if (outcome.Stored && !Earlier.File.empty() && Earlier.File != outcome.Entry.File)
        RemoveStoredReport(Earlier);
    if (!outcome.Stored)
        outcome.Note = "The bug report could not be stored (" + failures + ").";
    else if (failures.empty())
        outcome.Note = "The bug report was stored in " + outcome.Entry.File + ".";
    else
        outcome.Note = "The bug report could not be stored where it belongs (" + failures +
                       "); it was stored in " + outcome.Entry.File + " instead.";
    SayOnStderr(outcome.Note);
    return outcome;
}

bool SaveBugReport(const std::string &FileName, const std::string &Report, TIMEException *Exception,
                   bool NoDialog, IMESettings *Settings)
{
    std::shared_ptr<IMEModuleSettings> process;
    const IMESettings *settings = Settings ? Settings : Exception;
    if (!settings) {
        process = ProcessSettings();
        settings = process.get();
    }
    if (!FileName.empty())
        return SaveBugReportWith(FileName, Report, *settings);
    std::string name;
    const std::string configured = ExpandBugRepFile(*settings);
    const std::string resolved = ResolveBugReportFile(configured);
    if (NoDialog || resolved == configured || configured.starts_with('\\')) {
        name = resolved;
    } else {
        const TReportFilePorts &ports = ReportFilePorts();
        const auto chosen = ports.AskFileName
                                ? ports.AskFileName(settings->SaveBtnTxt(), BugReportFolder(), configured)
                                : std::nullopt;
        if (!chosen || chosen->empty())
            return false;
        name = ResolveBugReportFile(*chosen);
    }
    const TReportFilePorts &ports = ReportFilePorts();
    const TStoredReport earlier = ports.StoredReport ? ports.StoredReport(Exception) : TStoredReport{};
    const TStoreOutcome outcome = StoreBugReport(name, Report, *settings, earlier);
    if (ports.ReportStored)
        ports.ReportStored(Exception, outcome);
    if (!outcome.Stored)
        return false;
    // Saved in the report file itself: a send that attaches that file finds the report there
    // (one that went to a fall-back place is not).
    if (ports.MarkReportSaved && outcome.Entry.File == name)
        ports.MarkReportSaved(Exception);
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
    if (args.empty())
        args.push_back(ExecutableName());
    for (char **e = environ; e && *e; ++e)
        env.emplace_back(*e);
    if (prepare)
        prepare(env);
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
    _exit(2);
}

void CloseApplication()
{
    _exit(1);
}

} // namespace vyx
