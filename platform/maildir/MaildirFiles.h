#pragma once
// File helpers of the engine. Paths are local 8-bit (QFile::encodeName); nothing here takes a
// lock or keeps state (but for a test's listing hook), so any thread may call them.
#include "platform/maildir/MaildirLayout.h"

#include <QByteArray>

#include <cerrno>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <vector>

namespace maildir {

bool pathExists(const QByteArray &p);
bool isDir(const QByteArray &p);
qint64 mtimeNs(const QByteArray &p);
qint64 nowNs();
void fsyncPath(const QByteArray &p);
// fsyncPath that tells whether the directory is on disk.
bool fsyncDir(const QByteArray &p);
bool makeDir(const QByteArray &p);
bool makeMaildir(const QByteArray &p, bool Subfolder);
// rename() that never replaces an existing file: 0 or an errno.
int renameNoReplace(const QByteArray &from, const QByteArray &to);
bool writeAll(int fd, const char *data, size_t size);
bool writeFileAtomic(const QByteArray &path, const QByteArray &data);
QByteArray readSmallFile(const QByteArray &path);
// Copies the file From into the new file To (which must not exist), with From's modification
// time, synced to disk. 0 or an errno; on failure To is gone.
int copyFile(const QByteArray &from, const QByteArray &to);
// Removes the directory Path and all below it, by the names' bytes, following no symbolic link.
bool removeTree(const QByteArray &Path);
// Regular-file names of a directory (no dot files); false as for readDirEntries.
bool listFiles(const QByteArray &dir, std::vector<QByteArray> &Out);
// For tests: called with each directory listFiles listed and the names it found, which it may
// change (a listing that missed a file another program was renaming, say). Empty: none.
void setListFilesHookForTest(std::function<void(const QByteArray &Dir, std::vector<QByteArray> &Names)> Hook);
// Directory names of the root that may be Maildir++ folders, sorted; false as for readDirEntries.
bool listFolderDirs(const QByteArray &root, std::vector<QByteArray> &Out);
// A positive id below Limit in Text, or -1.
std::int32_t parseId(const QByteArray &text, std::int32_t Limit = kIdLimit);

// Calls Take(name, type) for every entry of a directory. False when the directory could not be
// read to its end (no descriptor left, an I/O error, ...): a directory that cannot be read is
// not an empty one.
template <typename F>
bool readDirEntries(const QByteArray &dir, F Take)
{
    DIR *d = ::opendir(dir.constData());
    if (!d)
        return false;
    while (true) {
        errno = 0;
        const dirent *e = ::readdir(d);
        if (!e)
            break;
        Take(e->d_name, e->d_type);
    }
    const bool ok = errno == 0;
    ::closedir(d);
    return ok;
}

} // namespace maildir
