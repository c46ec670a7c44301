#include "crashreport/deliver/vyxTempFolder.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyx {

namespace {

constexpr const char *kStem = "voxtrail.vyxExcept";

bool IsAbsoluteDir(const char *Path)
{
    struct stat info{};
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
    return (info.st_mode & 07777) == 0700 || chmod(Path.c_str(), 0700) == 0;
}

// The folder that holds the stem: the runtime folder, else the cache folder.
std::string StemBase()
{
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); IsAbsoluteDir(runtime))
        return runtime;
    if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
        return cache;
    if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        return std::string(home) + "/.cache";
    return {};
}

// The folder that holds every process's folder, made private when missing, ending in "/".
std::string StemFolder()
{
    const std::string base = StemBase();
    if (base.empty() || (!IsAbsoluteDir(base.c_str()) && !EnsurePrivateDir(base)))
        return {};
    const std::string stem = base + "/" + kStem;
    return EnsurePrivateDir(stem) ? stem + "/" : std::string();
}

std::atomic<unsigned> gLastException{0};

// Deeper than the reporter ever writes: a tree beyond it is left alone rather than recursed.
constexpr int kMaxDepth = 16;

// A folder name that is a process id: digits without a leading 0, within the range of pids.
bool ProcessIdOfName(const char *Name, pid_t &Pid)
{
    if (!*Name || *Name == '0')
        return false;
    long long value = 0;
    for (const char *p = Name; *p; ++p) {
        if (*p < '0' || *p > '9' || value > 0x3FFFFFFF)
            return false;
        value = value * 10 + (*p - '0');
    }
    Pid = static_cast<pid_t>(value);
    return value > 0;
}

bool ProcessRuns(pid_t Pid)
{
    // EPERM: it runs, under another user.
    return kill(Pid, 0) == 0 || errno != ESRCH;
}

// Removes the contents of the folder open as Fd (which it closes). Every level is opened
// relative to its parent without following links, so a link planted inside is removed as a
// link and what it points to stays.
bool EmptyFolder(int Fd, int Depth)
{
    DIR *dir = fdopendir(Fd);
    if (!dir) {
        close(Fd);
        return false;
    }
    bool ok = true;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0)
            continue;
        if (errno != EISDIR && errno != EPERM) {
            ok = false;
            continue;
        }
        const int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0 || Depth >= kMaxDepth || !EmptyFolder(child, Depth + 1) ||
            unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) {
            if (child >= 0 && Depth >= kMaxDepth)
                close(child);
            ok = false;
        }
    }
    closedir(dir);
    return ok;
}

} // namespace

std::string ReporterTempParent()
{
    const std::string base = StemBase();
    return base.empty() ? std::string() : base + "/" + kStem;
}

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
    return nftw(Folder.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

int RemoveDeadProcessFolders(const std::string &Parent)
{
    if (Parent.empty())
        return 0;
    const int parentFd = open(Parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parentFd < 0)
        return 0;
    DIR *parent = fdopendir(parentFd);
    if (!parent) {
        close(parentFd);
        return 0;
    }
    const pid_t self = getpid();
    int removed = 0;
    while (dirent *entry = readdir(parent)) {
        pid_t pid = 0;
        if (!ProcessIdOfName(entry->d_name, pid) || pid == self || ProcessRuns(pid))
            continue;
        const int folder = openat(dirfd(parent), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        if (EmptyFolder(folder, 1) && unlinkat(dirfd(parent), entry->d_name, AT_REMOVEDIR) == 0)
            ++removed;
    }
    closedir(parent);
    return removed;
}

void ClearReporterTempFolder()
{
    RemoveDeadProcessFolders(ReporterTempParent());
}

} // namespace vyx
