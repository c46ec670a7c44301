/*
 * Finds the reporter's temporary root and removes the per-process folders whose process is gone.
 * Each entry name is parsed as a process id and checked with kill(pid, 0). A dead process's folder
 * is then opened without following links and emptied through descriptor-relative calls, recursing
 * into subfolders, before the folder itself is removed.
 */
#include "vyxStaleFolders.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kFolderName = "voxtrail.vyxExcept";
// Deeper than the reporter ever writes: a tree beyond it is left alone rather than recursed.
constexpr int kMaxDepth = 16;

// Rejects empty names, leading zeros (so "0" and "012" stay), and any character other than a
// digit. The cap is checked before each multiply so long digit strings cannot overflow.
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

// Signal 0 only checks whether the process exists; only ESRCH counts as gone.
bool ProcessRuns(pid_t Pid)
{
    // EPERM: it runs, under another user.
    return ::kill(Pid, 0) == 0 || errno != ESRCH;
}

// Removes the contents of the folder open as Fd (which it closes).
bool EmptyFolder(int Fd, int Depth)
{
    DIR *dir = ::fdopendir(Fd);
    if (!dir) {
        ::close(Fd);
        return false;
    }
    bool ok = true;
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Without AT_REMOVEDIR this removes files and links, and a link is never followed. A
        // folder fails with EISDIR, or with EPERM on some systems, and is then emptied as a
        // folder.
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0)
            continue;
        if (errno != EISDIR && errno != EPERM) {
            ok = false;
            continue;
        }
        // O_NOFOLLOW makes a link swapped in meanwhile fail to open instead of being entered.
        const int child = ::openat(::dirfd(dir), name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A successful recursive call has already closed child, so child is closed here only when
        // the depth limit stopped the recursion.
        if (child < 0 || Depth >= kMaxDepth || !EmptyFolder(child, Depth + 1) ||
            ::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) {
            if (child >= 0 && Depth >= kMaxDepth)
                ::close(child);
            ok = false;
        }
    }
    ::closedir(dir);
    // A single entry that could not be removed makes this false, and the caller then keeps the
    // folder.
    return ok;
}

} // namespace

std::string ReporterTempParent()
{
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return std::string(runtime) + "/" + kFolderName;
    if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return std::string(cache) + "/" + kFolderName;
    if (const char *home = std::getenv("HOME"); home && *home == '/')
        return std::string(home) + "/.cache/" + kFolderName;
    return {};
}

int RemoveDeadProcessFolders(const std::string &Parent)
{
    if (Parent.empty())
        return 0;
    // If Parent itself is a link, the open fails and nothing is removed.
    const int parentFd = ::open(Parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parentFd < 0)
        return 0;
    DIR *parent = ::fdopendir(parentFd);
    if (!parent) {
        ::close(parentFd);
        return 0;
    }
    int removed = 0;
    while (dirent *entry = ::readdir(parent)) {
        pid_t pid = 0;
        // "." and ".." are no process id and are skipped here.
        if (!ProcessIdOfName(entry->d_name, pid) || ProcessRuns(pid))
            continue;
        const int folder = ::openat(::dirfd(parent), entry->d_name,
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        if (EmptyFolder(folder, 1) &&
            ::unlinkat(::dirfd(parent), entry->d_name, AT_REMOVEDIR) == 0)
            ++removed;
    }
    ::closedir(parent);
    return removed;
}
