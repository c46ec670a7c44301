/*
 * Opens files through a replaceable process-wide opener, turns opening results and file exceptions
 * into language-file messages, and builds dialog filters. ShellOpenFile and ShellOpenWith fetch
 * the opener through ShellOpener (a TDesktopOpener is created on first use) and report any result
 * below 32 with ReportError. A missing association in Open falls through to the portal chooser in
 * OpenWith. FileErrorIndex rethrows an exception_ptr to classify it, and FileExceptionHook and
 * TryFileOperation build on that.
 */
#include "applib/GFileUtils.h"

#include "applib/ErrorSink.h"
#include "applib/FileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/IniWStrings.h"
#include "applib/Streams.h"
#include "platform/Registry.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <QVariantMap>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// Guards CurrentOpener, which stays null until ShellOpener first needs it or SetShellOpener fills
// it.
std::mutex OpenerLock;
std::unique_ptr<TShellOpener> CurrentOpener;

const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");

// A file that cannot be opened at all, in the shell's numbers; 0 when it can be read.
int CheckReadable(const QFileInfo &Info)
{
    // The folder is checked first: "/nope/a.txt" gives sePathNotFound, while a missing file in an
    // existing folder gives seFileNotFound.
    if (!Info.absoluteDir().exists())
        return sePathNotFound;
    if (!Info.exists())
        return seFileNotFound;
    if (!Info.isReadable())
        return seAccessDenied;
    return 0;
}

// The portal counts as running when it is already registered or when the bus can start it on
// demand.
bool PortalRuns(QDBusConnection &Bus)
{
    if (!Bus.isConnected() || !Bus.interface())
        return false;
    if (Bus.interface()->isServiceRegistered(PortalService))
        return true;
    const QDBusReply<QStringList> Activatable = Bus.interface()->activatableServiceNames();
    return Activatable.isValid() && Activatable.value().contains(PortalService);
}

void ShowShellError(const QString &FileName, int Code)
{
    // The message is the file name, a line break, then the ShellError text, which is empty for
    // codes without a key.
    ReportError(FileName + QStringLiteral("\r\n") + ShellErrorIndex(Code));
}

} // namespace

int TDesktopOpener::Open(const QString &FileName)
{
    const QFileInfo Info(FileName);
    if (const int Error = CheckReadable(Info))
        return Error;
    // A type without a program of its own goes to "open with" rather than to whatever the
    // desktop falls back on.
    const QString XdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (!XdgMime.isEmpty()) {
        const QString Type = QMimeDatabase().mimeTypeForFile(Info).name();
        QProcess Query;
        Query.start(XdgMime, {QStringLiteral("query"), QStringLiteral("default"), Type});
        // Only a normal exit with code 0 and empty output means "no default program". A timeout or
        // a failed query falls through to openUrl.
        if (Query.waitForFinished(5000) && Query.exitStatus() == QProcess::NormalExit && Query.exitCode() == 0
            && Query.readAllStandardOutput().trimmed().isEmpty())
            return seNoAssoc;
    }
    // A refusal by openUrl also gives seNoAssoc, so ShellOpenFile offers the chooser.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(Info.absoluteFilePath())) ? seSuccess : seNoAssoc;
}

int TDesktopOpener::OpenWith(const QString &FileName)
{
    const QFileInfo Info(FileName);
    if (const int Error = CheckReadable(Info))
        return Error;
    QDBusConnection Bus = QDBusConnection::sessionBus();
    if (!PortalRuns(Bus))
        return seNoAssoc;
    // The portal receives the file as a read-only descriptor rather than a path. ENOENT maps to
    // seFileNotFound and any other errno to seAccessDenied.
    const int Handle = ::open(QFile::encodeName(Info.absoluteFilePath()).constData(), O_RDONLY | O_CLOEXEC);
    if (Handle < 0)
        return errno == ENOENT ? seFileNotFound : seAccessDenied;
    const QDBusUnixFileDescriptor Descriptor(Handle);  // keeps its own copy
    ::close(Handle);
    QDBusMessage Call = QDBusMessage::createMethodCall(PortalService, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.freedesktop.portal.OpenURI"),
                                                       QStringLiteral("OpenFile"));
    QVariantMap Options;
    Options.insert(QStringLiteral("ask"), true);
    // The arguments are the parent window (an empty string for none), the descriptor and the
    // options.
    Call << QString() << QVariant::fromValue(Descriptor) << Options;
    // Blocks for up to 10 seconds. An error reply or a timeout counts as no chooser (seNoAssoc).
    const QDBusMessage Reply = Bus.call(Call, QDBus::Block, 10000);
    return Reply.type() == QDBusMessage::ReplyMessage ? seSuccess : seNoAssoc;
}

std::unique_ptr<TShellOpener> SetShellOpener(std::unique_ptr<TShellOpener> Opener)
{
    std::lock_guard Guard(OpenerLock);
    // A null Opener leaves CurrentOpener empty, so the next ShellOpener call builds a fresh
    // TDesktopOpener.
    std::unique_ptr<TShellOpener> Previous = std::move(CurrentOpener);
    CurrentOpener = std::move(Opener);
    return Previous;
}

TShellOpener &ShellOpener()
{
    std::lock_guard Guard(OpenerLock);
    if (!CurrentOpener)
        CurrentOpener = std::make_unique<TDesktopOpener>();
    return *CurrentOpener;
}

int ShellOpenFile(const QString &FileName)
{
    const int Result = ShellOpener().Open(FileName);
    // Results of 32 and above return without any message.
    if (Result >= 32)
        return Result;
    // The chooser reports its own failure, and the Open result is still what this function
    // returns.
    if (Result == seNoAssoc)
        ShellOpenWith(FileName);
    else
        ShowShellError(FileName, Result);
    return Result;
}

int ShellOpenWith(const QString &FileName)
{
    const int Result = ShellOpener().OpenWith(FileName);
    if (Result < 32)
        ShowShellError(FileName, Result);
    return Result;
}

int ShellErrorKey(int Code)
{
    // Maps to the numbered keys of section "ShellError", which are not the codes themselves:
    // seNoAssoc (31) gives key 10.
    switch (Code) {
    case seOutOfResources: return 0;
    case seFileNotFound: return 1;
    case sePathNotFound: return 2;
    case seAccessDenied: return 4;
    case seOutOfMemory: return 11;
    case seBadFormat: return 3;
    case seShare: return 12;
    case seAssocIncomplete: return 5;
    case seDdeTimeout: return 8;
    case seDdeFail: return 7;
    case seDdeBusy: return 6;
    case seNoAssoc: return 10;
    case seDllNotFound: return 9;
    default: return -1;
    }
}

QString ShellErrorIndex(int Code)
{
    const int Key = ShellErrorKey(Code);
    if (Key < 0)
        return QString();
    return LangText(QStringLiteral("ShellError"), Key);
}

int FileErrorIndex(std::exception_ptr Error)
{
    if (!Error)
        return -1;
    // Rethrowing lets the catch clauses classify the exception; the first clause that matches
    // decides the number.
    try {
        std::rethrow_exception(Error);
    } catch (const EFOpenError &) {
        return 1;
    } catch (const EFCreateError &) {
        return 2;
    } catch (const EReadError &) {
        return 3;
    } catch (const EWriteError &) {
        return 4;
    } catch (const EStreamError &) {
        return 0;
    } catch (const EIniFileException &) {
        return 5;
    } catch (const EIniFileError &) {
        // A language file that cannot be read.
        return 5;
    } catch (const ERegistryCorrupt &) {
        // The settings are a file here: an unreadable one is a read error, one that cannot be
        // saved a stream error.
        return 3;
    } catch (const ERegistryError &) {
        // Other settings errors get message 0, the general stream error.
        return 0;
    } catch (...) {
        // Non-file exceptions give -1, so that callers can let them pass on.
        return -1;
    }
}

int CurrentFileErrorIndex()
{
    return FileErrorIndex(std::current_exception());
}

bool FileExceptionHook(const QString &FileName)
{
    const int Index = CurrentFileErrorIndex();
    if (Index < 0)
        return false;
    // FormatGlobString turns "/n" into CRLF, so the file name appears on the line below the error
    // text.
    ReportError(TGlobStrings::FormatGlobString(QStringLiteral("%s/n%s"), {LangText(lsError, Index), FileName}));
    return true;
}

// TryFileOperation calls FileExceptionHook directly, not through this variable.
std::function<bool(const QString &FileName)> FileErrorHook = FileExceptionHook;

bool TryFileOperation(const QString &FileName, const std::function<void(const QString &FileName)> &Method)
{
    try {
        Method(FileName);
        return true;
    } catch (...) {
        if (FileExceptionHook(FileName))
            return false;
        // A bare throw passes on the original exception with its own type.
        throw;
    }
}

bool CheckFileName(const QString &Name)
{
    if (Name.isEmpty()) {
        ReportError(LangText(QStringLiteral("Error"), 23));
        return false;
    }
    // A "/" passes this check; only the characters listed by InvalidPathCharsText fail it.
    if (!HasValidPathChars(Name)) {
        ReportError(LangFormat(QStringLiteral("Error"), 25, {Name, InvalidPathCharsText()}));
        return false;
    }
    return true;
}

QString BuildFileExtFilter(const QStringList &Keys)
{
    QString Joined;
    for (const QString &Key : Keys) {
        // A key the language file lacks adds nothing (an empty part would pair every later
        // description with the wrong pattern).
        const QString Value = LangText(QStringLiteral("FileExt"), Key);
        if (!Value.isEmpty())
            Joined += u'|' + Value;
    }
    // Drops the separator that was added in front of the first value.
    if (Joined.startsWith(u'|'))
        Joined.remove(0, 1);
    // Description and pattern pairs, the patterns separated by ";", become Qt's
    // "Description (*.a *.b)" entries separated by ";;".
    const QStringList Parts = Joined.split(u'|');
    QStringList Filters;
    // Parts are taken in pairs, and a trailing description without patterns is dropped.
    // "Messages|*.eml;*.msg" gives "Messages (*.eml *.msg)".
    for (qsizetype I = 0; I + 1 < Parts.size(); I += 2) {
        const QString Description = Parts[I].trimmed();
        QStringList Patterns = Parts[I + 1].split(u';', Qt::SkipEmptyParts);
        for (QString &P : Patterns)
            P = P.trimmed();
        const QString PatternText = Patterns.join(u' ');
        // A description that already ends in a parenthesised list is used as it stands, and its
        // patterns are not appended.
        if (Description.endsWith(u')') && Description.contains(u'('))
            Filters << Description;
        else
            Filters << Description + QStringLiteral(" (") + PatternText + u')';
    }
    return Filters.join(QStringLiteral(";;"));
}
