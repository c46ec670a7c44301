/*
 * Runs the checks a start makes before any window opens: whether Qt will use X11 and whether its X
 * server answers, the one-line texts for a missing display or an unanswering copy, and the
 * preparation of the mail store's root. The texts load the built-in language file only when no
 * language is loaded yet, and fall back to plain text when a key is missing. PrepareStoreRoot
 * works on the natively encoded path with POSIX calls and returns a TStoreRootCheck, which
 * StoreRootErrorText turns into a box text.
 */
#include "browser/StartChecks.h"

#include "applib/GlobStrings.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <xcb/xcb.h>

namespace {

const QString kSection = QStringLiteral("Start");
const char *const kMaildirParts[] = {"cur", "new", "tmp"};

// Lack of rights, including a read-only file system, maps to srsNoPermission; any other errno
// becomes srsFailed.
bool IsPermissionError(int Error)
{
    return Error == EACCES || Error == EPERM || Error == EROFS;
}

TStoreRootCheck Result(TStoreRootState State, const QString &Path, int Error = 0)
{
    TStoreRootCheck check;
    check.State = State;
    check.Path = Path;
    check.Error = Error;
    return check;
}

// mkdir -p with 0700 for every folder it makes; errno of the first refusal, 0 when done.
int MakeFolders(const QByteArray &Path)
{
    // The full path is tried first, and only ENOENT leads to making the parent. Example: for
    // /a/b/c with only /a present, mkdir of c fails with ENOENT, the call recurses to make /a/b,
    // and then c is made.
    if (::mkdir(Path.constData(), 0700) == 0)
        return 0;
    if (errno == EEXIST) {
        struct stat st {};
        return ::stat(Path.constData(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    if (errno != ENOENT)
        return errno;
    const int slash = Path.lastIndexOf('/');
    if (slash <= 0)
        return ENOENT;
    if (const int error = MakeFolders(Path.left(slash)))
        return error;
    if (::mkdir(Path.constData(), 0700) == 0 || errno == EEXIST)
        return 0;
    return errno;
}

bool FolderIsEmpty(const QString &Path)
{
    // Hidden and system entries count, so a folder holding only dot files is not empty and is not
    // made into a Maildir.
    return QDir(Path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

} // namespace

// ----- the display

bool UsesX11Platform(const QStringList &Arguments)
{
    QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    // Example: QT_QPA_PLATFORM "wayland" with the arguments "-platform xcb" gives "xcb";
    // "xcb:x=1;wayland" also gives "xcb". A trailing "-platform" with no value is ignored.
    const int option = Arguments.indexOf(QStringLiteral("-platform"));
    if (option >= 0 && option + 1 < Arguments.size())
        platform = Arguments[option + 1];
    // "xcb", "xcb:option=..." or a list "xcb;wayland" that Qt tries in order.
    const QString first = platform.section(u';', 0, 0).section(u':', 0, 0).trimmed();
    return first.isEmpty() || first == QStringLiteral("xcb");
}

bool CanReachDisplay()
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    // The connection object is freed whether or not the connect failed.
    const bool reached = connection && xcb_connection_has_error(connection) == 0;
    if (connection)
        xcb_disconnect(connection);
    return reached;
}

namespace {

// A refusal before the options exist speaks the built-in language: the settings that name the
// user's language file are not read by a start that is refused.
void LoadBuiltInLanguage()
{
    try {
        // A language that is already loaded is kept, not replaced.
        if (GlobStrings().SectionCount() == 0 && !LocalFolder().isEmpty())
            GlobStrings().LoadFile(LocalFolder() + u'/' + kDefaultLanguageFile);
    } catch (...) {
        // No language file: the callers still say what they can without it.
    }
}

} // namespace

QString NoDisplayText()
{
    const QString display = qEnvironmentVariable("DISPLAY");
    LoadBuiltInLanguage();
    QString text = display.isEmpty() ? LangText(kSection, QStringLiteral("DisplayNotSet"))
                                     : LangFormat(kSection, QStringLiteral("NoDisplay"), {display});
    if (text.isEmpty())
        text = QStringLiteral("DISPLAY=") + display;
    // One line: a screen reader's user reads the terminal line by line.
    return text.simplified();
}

// ----- the mail store's root

QString RunningCopyText(bool CrashShowing, qint64 Pid)
{
    LoadBuiltInLanguage();
    // A pid that is not above zero is shown as "?"; it fills both format arguments.
    const QString pid = Pid > 0 ? QString::number(Pid) : QStringLiteral("?");
    const QString key = CrashShowing ? QStringLiteral("CrashShowing") : QStringLiteral("NotResponding");
    const QString text = LangFormat(kSection, key, {pid, pid});
    // Without the language file the program and its process are still named.
    return text.isEmpty() ? ProgramTitle() + QStringLiteral(" (%1)").arg(pid) : text;
}

TStoreRootCheck PrepareStoreRoot(const QString &Root)
{
    // A relative root is made absolute and cleaned, so every result's Path is the one actually
    // checked.
    const QString path = QDir::cleanPath(QDir(Root).absolutePath());
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // lstat sees a symbolic link itself; the following stat then accepts a link only when it leads
    // to a folder.
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            return Result(IsPermissionError(errno) ? srsNoPermission : srsFailed, path, errno);
        if (const int error = MakeFolders(native))
            return Result(IsPermissionError(error) ? srsNoPermission : srsFailed, path, error);
    } else if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Result(srsNotFolder, path, ENOTDIR);
    }
    if (::access(native.constData(), R_OK | W_OK | X_OK) != 0)
        return Result(srsNoPermission, path, errno);

    int present = 0;
    for (const char *part : kMaildirParts) {
        const QFileInfo info(path + u'/' + QLatin1String(part));
        if (info.exists() && !info.isDir())
            return Result(srsNotMaildir, path);
        present += info.isDir() ? 1 : 0;
    }
    if (present == 3)
        return Result(srsReady, path);
    // Example: a root holding only "cur" gives present 1 and gets new and tmp made; one holding
    // only notes.txt gives present 0, is not empty and is refused.
    if (present == 0 && !FolderIsEmpty(path))
        return Result(srsNotMaildir, path);
    for (const char *part : kMaildirParts) {
        const QByteArray sub = native + '/' + part;
        if (::mkdir(sub.constData(), 0700) != 0 && errno != EEXIST)
            return Result(IsPermissionError(errno) ? srsNoPermission : srsFailed, path, errno);
    }
    return Result(srsCreated, path);
}

QString StoreRootErrorText(const TStoreRootCheck &Check)
{
    QString reason;
    switch (Check.State) {
    case srsNotFolder: reason = LangText(kSection, QStringLiteral("RootNotFolder")); break;
    case srsNotMaildir: reason = LangText(kSection, QStringLiteral("RootNotMaildir")); break;
    case srsNoPermission: reason = LangText(kSection, QStringLiteral("RootNoPermission")); break;
    // Only srsFailed uses the system's message for Error; the other refusals use language texts.
    case srsFailed: reason = QString::fromLocal8Bit(std::strerror(Check.Error)); break;
    case srsReady:
    case srsCreated: return QString();
    }
    return LangFormat(kSection, QStringLiteral("BadRoot"), {Check.Path, reason});
}
