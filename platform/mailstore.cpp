/*
 * Picks how store connections are made and keeps the process-wide message recorder, both behind
 * one mutex, and finds and checks the Maildir root. CreateStoreNamespace copies the installed
 * factory under the lock, then calls it; with none installed it makes a Maildir connection.
 */
#include "platform/mailstore.h"

#include "platform/MaildirStore.h"
#include "platform/maildir/MaildirEngine.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

namespace {

std::mutex g_factoryMutex;
TStoreNamespaceFactory g_factory;
std::shared_ptr<const IMessageRecorder> g_recorder; // under g_factoryMutex

} // namespace

std::unique_ptr<IStoreNamespace> CreateStoreNamespace()
{
    TStoreNamespaceFactory factory;
    {
        // The factory is copied and called after the lock is released, so a factory that itself
        // calls SetStoreNamespaceFactory or MessageRecorder does not block on this non-recursive
        // mutex.
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = g_factory;
    }
    if (factory)
        return factory();
    return CreateMaildirNamespace();
}

TStoreNamespaceFactory SetStoreNamespaceFactory(TStoreNamespaceFactory Factory)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    // The old factory is handed back so a caller can reinstall it later.
    TStoreNamespaceFactory old = std::move(g_factory);
    g_factory = std::move(Factory);
    return old;
}

void SetMessageRecorder(std::shared_ptr<const IMessageRecorder> Recorder)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_recorder = std::move(Recorder);
}

std::shared_ptr<const IMessageRecorder> MessageRecorder()
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    return g_recorder;
}

QString MailStoreRoot()
{
    // A MAILDIR that is set but empty falls back to ~/Maildir.
    const QString env = qEnvironmentVariable("MAILDIR");
    if (!env.isEmpty())
        return env;
    return QDir::homePath() + QStringLiteral("/Maildir");
}

bool MailStoreInstalled()
{
    const QString root = MailStoreRoot();
    // All three subdirectories must be directories; the first one missing gives false.
    for (const char *sub : {"cur", "new", "tmp"})
        if (!QFileInfo(root + QLatin1Char('/') + QLatin1String(sub)).isDir())
            return false;
    return true;
}

std::uint64_t MailStoreIndexRebuilds()
{
    return maildir::IndexRebuildCount(MailStoreRoot());
}
