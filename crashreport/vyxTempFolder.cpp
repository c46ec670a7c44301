/*
 * Builds and cleans the reporter's private temporary tree. StemFolder picks a base folder and
 * makes sure the stem below it is private. GetReporterTempFolder adds this process's id, and
 * NewExceptionTempFolder adds a number from a process-wide counter. RemoveTempFolder deletes a
 * tree depth-first without following links, and ClearReporterTempFolder runs it on the folder of
 * this process id and of every process id that no longer runs.
 */
#include "vyxTempFolder.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kStem = "voxtrail.vyxExcept";

bool IsAbsoluteDir(const char *Path)
{
    struct stat info{};
    // stat follows links, so a link to a folder passes this check.
    return Path && Path[0] == '/' && stat(Path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes Path a private folder of ours: made with mode 0700 when missing; an existing one must be
// a real folder (no link) owned by us, and loses any access of others.
bool EnsurePrivateDir(const std::string &Path)
{
    if (mkdir(Path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info{};
    if (lstat(Path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return false;
    // The mask 07777 keeps only the permission bits, so a folder at 0755 is reset to 0700.
    return (info.st_mode & 07777) == 0700 || chmod(Path.c_str(), 0700) == 0;
}

// The folder that holds every process's folder.
std::string StemFolder()
{
    std::string base;
    // The runtime folder must already exist. The cache and home-based bases are created at 470
    // when missing.
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); IsAbsoluteDir(runtime)) {
        base = runtime;
    } else if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
        base = cache;
    } else if (const char *home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::string(home) + "/.cache";
    } else {
        return {};
    }
    if (!IsAbsoluteDir(base.c_str()) && !EnsurePrivateDir(base))
        return {};
    const std::string stem = base + "/" + kStem;
    // The trailing "/" lets callers append a process id directly.
    return EnsurePrivateDir(stem) ? stem + "/" : std::string();
}

// Atomic, so exceptions on different threads get different numbers; starting at 0 makes the first
// folder 1.
std::atomic<unsigned> gLastException{0};

bool IsNumber(const char *Name)
{
    if (!*Name)
        return false;
    for (const char *c = Name; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

bool ProcessRuns(pid_t Pid)
{
    return kill(Pid, 0) == 0 || errno == EPERM;
}

} // namespace

std::string GetReporterTempFolder()
{
    const std::string stem = StemFolder();
    if (stem.empty())
        return {};
    const std::string folder = stem + std::to_string(getpid());
    return EnsurePrivateDir(folder) ? folder + "/" : std::string();
}

std::string NewExceptionTempFolder()
{
    const std::string folder = GetReporterTempFolder();
    if (folder.empty())
        return {};
    // A number an earlier process of this id left behind is passed over.
    for (int tries = 0; tries < 1000; ++tries) {
        // The counter is raised before use, so a number is never tried twice in this process; with
        // folders 1 and 2 left behind, the third try takes 3.
        const std::string sub = folder + std::to_string(++gLastException);
        if (mkdir(sub.c_str(), 0700) == 0)
            return EnsurePrivateDir(sub) ? sub + "/" : std::string();
        if (errno != EEXIST)
            return {};
    }
    return {};
}

bool RemoveTempFolder(const std::string &Folder)
{
    if (Folder.empty())
        return false;
    const auto removeOne = [](const char *Path, const struct stat *, int, FTW *) { return remove(Path); };
    // FTW_DEPTH removes contents before their folder, so remove() finds each folder empty.
    // FTW_PHYS deletes links instead of following them, and 16 bounds the descriptors nftw keeps
    // open.
    return nftw(Folder.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

void ClearReporterTempFolder()
{
    const std::string stem = StemFolder();
    if (stem.empty())
        return;
    DIR *dir = opendir(stem.c_str());
    if (!dir)
        return;
    const pid_t self = getpid();
    while (const dirent *entry = readdir(dir)) {
        if (!IsNumber(entry->d_name))
            continue;
        // The folder of this very process id is removed too, because at start it can only be a
        // leftover.
        const pid_t pid = pid_t(std::strtol(entry->d_name, nullptr, 10));
        if (pid == self || !ProcessRuns(pid))
            RemoveTempFolder(stem + entry->d_name);
    }
    closedir(dir);
}
