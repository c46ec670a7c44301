#include "platform/maildir/MaildirFiles.h"

#include <QByteArray>

#include <cerrno>
#include <functional>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace maildir {

// ---------------------------------------------------------------------------------------------
// File helpers. Paths are local 8-bit (QFile::encodeName).

bool pathExists(const QByteArray &p)
{
    struct stat st{};
    return ::lstat(p.constData(), &st) == 0;
}

bool isDir(const QByteArray &p)
{
    struct stat st{};
    return ::stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

qint64 mtimeNs(const QByteArray &p)
{
    struct stat st{};
    if (::stat(p.constData(), &st) != 0)
        return 0;
    return qint64(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

qint64 nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

void fsyncPath(const QByteArray &p)
{
    const int fd = ::open(p.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool fsyncDir(const QByteArray &p)
{
    const int fd = ::open(p.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool makeDir(const QByteArray &p)
{
    return ::mkdir(p.constData(), 0700) == 0 || (errno == EEXIST && isDir(p));
}

bool makeMaildir(const QByteArray &p, bool Subfolder)
{
    if (!makeDir(p) || !makeDir(p + "/tmp") || !makeDir(p + "/new") || !makeDir(p + "/cur"))
        return false;
    if (Subfolder) { // the marker that Maildir++ delivery agents look for
        const int fd = ::open((p + "/maildirfolder").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    return true;
}

// rename() that never replaces an existing file: 0 or an errno.
int renameNoReplace(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without RENAME_NOREPLACE: link() refuses to replace as well.
    if (::link(from.constData(), to.constData()) != 0)
        return errno;
    ::unlink(from.constData());
    return 0;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        size -= size_t(w);
    }
    return true;
}

bool writeFileAtomic(const QByteArray &path, const QByteArray &data)
{
    const QByteArray tmp = path + ".tmp";
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, data.constData(), size_t(data.size())) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.constData(), path.constData()) != 0) {
        ::unlink(tmp.constData());
        return false;
    }
    return true;
}

QByteArray readSmallFile(const QByteArray &path)
{
    // Without blocking: whatever lies at the path (a FIFO even) must not hang the store.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return {};
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? QByteArray(buf, int(n)) : QByteArray();
}

// Copies the file From into the new file To (which must not exist), with From's modification
// time, synced to disk. 0 or an errno; on failure To is gone.
int copyFile(const QByteArray &from, const QByteArray &to)
{
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    struct stat st{};
    ::fstat(in, &st);
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return e;
    }
    int err = 0;
    char buf[64 * 1024];
    while (true) {
        const ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (r == 0)
            break;
        if (!writeAll(out, buf, size_t(r))) {
            err = errno ? errno : EIO;
            break;
        }
    }
    if (!err && ::fsync(out) != 0)
        err = errno;
    if (!err) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    ::close(in);
    if (::close(out) != 0 && !err)
        err = errno;
    if (err)
        ::unlink(to.constData());
    return err;
}

// Removes the directory Path and all below it, by the names' bytes, following no symbolic link:
// a folder that is a link goes as a link, never what it points to.
namespace {

thread_local bool t_removeFailed = false;

int removeEntry(const char *Path, const struct stat *, int, FTW *)
{
    if (::remove(Path) != 0 && errno != ENOENT)
        t_removeFailed = true;
    return 0;
}

} // namespace

bool removeTree(const QByteArray &Path)
{
    t_removeFailed = false;
    if (::nftw(Path.constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT)
        return false;
    return !t_removeFailed;
}


namespace {

std::mutex g_listHookMutex;
std::function<void(const QByteArray &, std::vector<QByteArray> &)> g_listHook;

} // namespace

void setListFilesHookForTest(std::function<void(const QByteArray &Dir, std::vector<QByteArray> &Names)> Hook)
{
    std::lock_guard<std::mutex> lock(g_listHookMutex);
    g_listHook = std::move(Hook);
}

// Regular-file names of a directory (no dot files); false as for readDirEntries.
bool listFiles(const QByteArray &dir, std::vector<QByteArray> &Out)
{
    Out.clear();
    const bool listed = readDirEntries(dir, [&Out](const char *name, unsigned char type) {
        if (name[0] != '.' && (type == DT_REG || type == DT_UNKNOWN || type == DT_LNK))
            Out.emplace_back(name);
    });
    std::function<void(const QByteArray &, std::vector<QByteArray> &)> hook;
    {
        std::lock_guard<std::mutex> lock(g_listHookMutex);
        hook = g_listHook;
    }
    if (listed && hook)
        hook(dir, Out);
    return listed;
}

// Directory names of the root that may be Maildir++ folders, sorted; false as for readDirEntries.
bool listFolderDirs(const QByteArray &root, std::vector<QByteArray> &Out)
{
    Out.clear();
    const bool ok = readDirEntries(root, [&Out](const char *entry, unsigned char type) {
        const QByteArray name(entry);
        if (name.size() < 2 || name[0] != '.' || name == "..")
            return;
        if (type == DT_DIR || type == DT_UNKNOWN || type == DT_LNK)
            Out.push_back(name);
    });
    std::sort(Out.begin(), Out.end());
    return ok;
}

// A positive id below Limit in Text, or -1. An id file may hold anything: an id at the top of the
// range is not taken, as no counter could go on from it.
std::int32_t parseId(const QByteArray &text, std::int32_t Limit)
{
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    return ok && v > 0 && v < Limit ? std::int32_t(v) : -1;
}

} // namespace maildir
