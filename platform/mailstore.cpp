#include "platform/mailstore.h"

#include "platform/MaildirStore.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

namespace {

std::mutex g_factoryMutex;
TStoreNamespaceFactory g_factory;

} // namespace

std::unique_ptr<IStoreNamespace> CreateStoreNamespace()
{
    TStoreNamespaceFactory factory;
    {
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
    TStoreNamespaceFactory old = std::move(g_factory);
    g_factory = std::move(Factory);
    return old;
}

QString MailStoreRoot()
{
    const QString env = qEnvironmentVariable("MAILDIR");
    if (!env.isEmpty())
        return env;
    return QDir::homePath() + QStringLiteral("/Maildir");
}

bool MailStoreInstalled()
{
    const QString root = MailStoreRoot();
    for (const char *sub : {"cur", "new", "tmp"})
        if (!QFileInfo(root + QLatin1Char('/') + QLatin1String(sub)).isDir())
            return false;
    return true;
}
