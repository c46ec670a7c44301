/*
 * Puts the store interfaces on a shared TMaildirEngine: a namespace object acquires the engine for
 * a root, and each folder it opens holds the same engine and its folder id, passing almost every
 * call on with that id. Both kinds keep their enumerations in maps keyed by a counter that starts
 * at 1, so 0 never names one and closing 0 succeeds. Message enumerations read the folder from the
 * engine a page at a time, continuing after the last id handed out; folder enumerations take all
 * children at once. The free functions at the end set process-wide switches in the maildir
 * namespace.
 */
#include "platform/MaildirStore.h"

#include "platform/maildir/MaildirEngine.h"
#include "platform/maildir/MaildirHolder.h"

#include <QIODevice>

#include <algorithm>
#include <deque>
#include <map>

namespace {

using namespace maildir;

// ---------------------------------------------------------------------------------------------
// Connections.

class TMaildirFolder final : public IStoreFolder
{
public:
    // The shared_ptr keeps the engine alive as long as this folder exists, even after its
    // namespace is gone.
    TMaildirFolder(std::shared_ptr<TMaildirEngine> Engine, TFolderId Id) : m_engine(std::move(Engine)), m_id(Id) {}
    // No null check, unlike the namespace: OpenFolder only makes folders once its engine exists.
    ~TMaildirFolder() override { m_engine->dropConnection(this); }

    TFolderId id() const { return m_id; }
    TMaildirEngine *engine() const { return m_engine.get(); }

    TStoreResult GetFolderProperties(FOLDERPROPS &Props) override { return m_engine->folderProps(m_id, Props); }
    TStoreResult GetMessageProperties(TMessageId Id, std::uint32_t, MESSAGEPROPS &Props) override
    {
        return m_engine->messageProps(m_id, Id, Props);
    }
    TStoreResult GetFirstMessage(std::uint32_t, std::uint32_t, TMessageId FirstId, MESSAGEPROPS &Props,
                                 HENUMSTORE &Enum) override
    {
        // Enum stays 0 on failure and on an empty folder, so GetMessageClose accepts it either
        // way.
        Enum = 0;
        Enumeration e;
        // Last is what fill hands messagePage to continue from; a FirstId of 0 or 1 gives 0, and
        // FirstId 10 gives 9.
        e.Last = FirstId > 0 ? FirstId - 1 : 0;
        const TStoreResult r = fill(e);
        if (r != srOk)
            return r;
        if (e.Page.empty())
            return srNoMore;
        // The first message goes out at once and the rest of its page waits in the stored
        // enumeration; Last follows each message handed out, so once the page is used up it is the
        // id the next page continues from.
        Props = e.Page.front();
        e.Page.pop_front();
        e.Last = Props.dwMessageId;
        Enum = m_nextEnum++;
        m_enums[Enum] = std::move(e);
        return srOk;
    }
    TStoreResult GetNextMessage(HENUMSTORE Enum, std::uint32_t, MESSAGEPROPS &Props) override
    {
        auto it = m_enums.find(Enum);
        if (it == m_enums.end())
            return srInvalidArg;
        Enumeration &e = it->second;
        // A page is fetched only when the current one is used up and the last fetch was not short,
        // which saves a call that could only come back empty.
        if (e.Page.empty() && !e.Ended) {
            const TStoreResult r = fill(e);
            if (r != srOk)
                return r;
        }
        if (e.Page.empty())
            return srNoMore;
        Props = e.Page.front();
        e.Page.pop_front();
        e.Last = Props.dwMessageId;
        return srOk;
    }
    TStoreResult GetMessageClose(HENUMSTORE Enum) override
    {
        if (Enum == 0)
            return srOk;
        // erase gives the number removed, so an unknown handle reports srInvalidArg.
        return m_enums.erase(Enum) ? srOk : srInvalidArg;
    }
    TStoreResult OpenMessage(TMessageId Id, std::unique_ptr<QIODevice> &Stream) override
    {
        return m_engine->openMessage(m_id, Id, Stream);
    }
    TStoreResult SaveMessage(QIODevice &Stream, std::uint32_t State, TMessageId &NewId) override
    {
        return m_engine->saveMessage(m_id, Stream, State, NewId);
    }
    TStoreResult ReplaceMessage(TMessageId Id, QIODevice &Stream) override
    {
        return m_engine->replaceMessage(m_id, Id, Stream);
    }
    TStoreResult DeleteMessages(MESSAGEIDLIST Ids, std::uint32_t Flags, IProgressNotify *Progress) override
    {
        return m_engine->deleteMessages(m_id, Ids, (Flags & dmRemove) != 0, Progress);
    }
    TStoreResult MarkMessagesAsRead(bool Read, std::uint32_t, MESSAGEIDLIST Ids) override
    {
        return m_engine->markRead(m_id, Read, Ids);
    }
    TStoreResult ReadRowCache(std::uint64_t Key, std::vector<TRowCacheEntry> &Rows) override
    {
        return m_engine->readRowCache(m_id, Key, Rows);
    }
    TStoreResult ReadMessageRows(std::uint64_t Key, std::vector<TMessageRow> &Rows) override
    {
        return m_engine->readMessageRows(m_id, Key, Rows);
    }
    TStoreResult StreamMessageRows(std::uint64_t Key, IMessageRowSink &Sink) override
    {
        return m_engine->streamMessageRows(m_id, Key, Sink);
    }
    TStoreResult WriteRowCache(std::uint64_t Key, std::span<const TRowCacheEntry> Rows) override
    {
        return m_engine->writeRowCache(m_id, Key, Rows);
    }
    TStoreResult Compact(std::uint32_t) override { return srOk; } // a Maildir has nothing to compact
    TStoreResult RegisterNotification(std::uint32_t, QObject *Receiver) override
    {
        // The connection itself is passed along with its folder id, so the engine can tell
        // receivers of different connections apart.
        return m_engine->registerReceiver(this, m_id, Receiver);
    }
    TStoreResult UnregisterNotification(std::uint32_t, QObject *Receiver) override
    {
        return m_engine->unregisterReceiver(this, m_id, Receiver);
    }

private:
    // Per-enumeration state: the last id handed out, the messages fetched but not yet handed out,
    // and whether the folder has no more.
    struct Enumeration {
        TMessageId Last = 0;
        std::deque<MESSAGEPROPS> Page;
        bool Ended = false;
    };
    TStoreResult fill(Enumeration &E)
    {
        const size_t before = E.Page.size();
        const TStoreResult r = m_engine->messagePage(m_id, E.Last, E.Page);
        // Only the messages this call added are counted. A page of fewer than kPageSize ends the
        // enumeration; one of exactly kPageSize does not, so the next fill comes back empty and
        // then srNoMore follows.
        if (r == srOk && E.Page.size() - before < size_t(kPageSize))
            E.Ended = true;
        return r;
    }

    std::shared_ptr<TMaildirEngine> m_engine;
    TFolderId m_id;
    std::map<HENUMSTORE, Enumeration> m_enums;
    // Starts at 1 so that 0 always means "no enumeration".
    HENUMSTORE m_nextEnum = 1;
};

class TMaildirNamespace final : public IStoreNamespace
{
public:
    explicit TMaildirNamespace(const QString &Root) : m_rootName(Root) {}
    ~TMaildirNamespace() override
    {
        if (m_engine)
            m_engine->dropConnection(this);
    }

    TStoreResult Initialize(std::uint32_t) override
    {
        // Calling again after success changes nothing. Success is judged by whether an engine came
        // back, not by r; the holder is looked up only when acquire reports srInUse and is cleared
        // otherwise.
        if (m_engine)
            return srOk;
        TStoreResult r = srFail;
        const QString root = m_rootName.isEmpty() ? MailStoreRoot() : m_rootName;
        m_engine = TMaildirEngine::acquire(root, r);
        m_holder = r == srInUse ? storeHolder(root) : TStoreHolder();
        return m_engine ? srOk : r;
    }
    TStoreHolder Holder() const override { return m_holder; }
    TStoreResult OpenFolder(TFolderId Id, std::uint32_t, std::unique_ptr<IStoreFolder> &Folder) override
    {
        if (!m_engine)
            return srFail;
        // Checked before a folder object is made, so a folder that cannot be opened never gets a
        // connection, nor the dropConnection its destructor would call.
        const TStoreResult r = m_engine->checkOpenable(Id);
        if (r != srOk)
            return r;
        Folder = std::make_unique<TMaildirFolder>(m_engine, Id);
        return srOk;
    }
    TStoreResult GetFolderProperties(TFolderId Id, std::uint32_t, FOLDERPROPS &Props) override
    {
        return m_engine ? m_engine->folderProps(Id, Props) : srFail;
    }
    TStoreResult GetFirstSubFolder(TFolderId Parent, FOLDERPROPS &Props, HENUMSTORE &Enum) override
    {
        Enum = 0;
        if (!m_engine)
            return srFail;
        std::vector<FOLDERPROPS> children;
        const TStoreResult r = m_engine->childProps(Parent, children);
        if (r != srOk)
            return r;
        if (children.empty())
            return srNoMore;
        Props = children.front();
        Enum = m_nextEnum++;
        // Index 1, because the first child has just been handed out.
        m_enums[Enum] = {std::move(children), 1};
        return srOk;
    }
    TStoreResult GetNextSubFolder(HENUMSTORE Enum, FOLDERPROPS &Props) override
    {
        auto it = m_enums.find(Enum);
        if (it == m_enums.end())
            return srInvalidArg;
        if (it->second.second >= it->second.first.size())
            return srNoMore;
        Props = it->second.first[it->second.second++];
        return srOk;
    }
    TStoreResult GetSubFolderClose(HENUMSTORE Enum) override
    {
        if (Enum == 0)
            return srOk;
        return m_enums.erase(Enum) ? srOk : srInvalidArg;
    }
    TStoreResult CreateFolder(TFolderId Parent, const std::string &Name, std::uint32_t, TFolderId &NewId) override
    {
        // Set before the engine check so NewId is defined even when no engine was acquired.
        NewId = FOLDERID_NONE;
        return m_engine ? m_engine->createFolder(Parent, Name, NewId) : srFail;
    }
    TStoreResult RenameFolder(TFolderId Id, std::uint32_t, const std::string &NewName) override
    {
        return m_engine ? m_engine->renameFolder(Id, NewName) : srFail;
    }
    TStoreResult MoveFolder(TFolderId Id, TFolderId NewParent, std::uint32_t) override
    {
        return m_engine ? m_engine->moveFolder(Id, NewParent) : srFail;
    }
    TStoreResult DeleteFolder(TFolderId Id, std::uint32_t) override
    {
        return m_engine ? m_engine->deleteFolder(Id) : srFail;
    }
    TStoreResult CompactAll(std::uint32_t) override { return m_engine ? srOk : srFail; }
    TStoreResult CopyMoveMessages(IStoreFolder &Source, IStoreFolder &Target, MESSAGEIDLIST Ids, std::uint32_t Flags,
                                  IProgressNotify *Progress) override
    {
        // dynamic_cast gives null for other IStoreFolder kinds; both folders must also belong to
        // this engine, so a folder of another root gives srInvalidArg.
        auto *from = dynamic_cast<TMaildirFolder *>(&Source);
        auto *to = dynamic_cast<TMaildirFolder *>(&Target);
        if (!m_engine || !from || !to || from->engine() != m_engine.get() || to->engine() != m_engine.get())
            return srInvalidArg;
        return m_engine->copyMove(from->id(), to->id(), Ids, Flags & cmMoveMessages, Progress);
    }
    TStoreResult BeginImport(TFolderId Target, std::unique_ptr<IStoreImport> &Import) override
    {
        // Cleared first so that Import is empty on every failure; an import object is made only
        // from the directory that a successful beginImport gave.
        Import.reset();
        if (!m_engine)
            return srFail;
        QByteArray dir;
        const TStoreResult r = m_engine->beginImport(Target, dir);
        if (r == srOk)
            Import = makeImport(m_engine, Target, dir);
        return r;
    }
    TStoreResult RegisterNotification(std::uint32_t, QObject *Receiver) override
    {
        // The namespace registers with FOLDERID_NONE in place of a folder id.
        return m_engine ? m_engine->registerReceiver(this, FOLDERID_NONE, Receiver) : srFail;
    }
    TStoreResult UnregisterNotification(std::uint32_t, QObject *Receiver) override
    {
        return m_engine ? m_engine->unregisterReceiver(this, FOLDERID_NONE, Receiver) : srFail;
    }

private:
    QString m_rootName;
    TStoreHolder m_holder;
    std::shared_ptr<TMaildirEngine> m_engine;
    // For each enumeration, the children read at its start and the index of the next one to hand
    // out.
    std::map<HENUMSTORE, std::pair<std::vector<FOLDERPROPS>, size_t>> m_enums;
    HENUMSTORE m_nextEnum = 1;
};

} // namespace

// Only the object is made; the engine is acquired by Initialize, where an empty Root means
// MailStoreRoot().
std::unique_ptr<IStoreNamespace> CreateMaildirNamespace(const QString &Root)
{
    return std::make_unique<TMaildirNamespace>(Root);
}

void SetMaildirWatchEnabled(bool Enabled)
{
    maildir::g_watchEnabled = Enabled;
}

void HoldMaildirChecks(bool Held)
{
    maildir::holdChecks(Held);
}

void HoldMaildirIndexing(bool Held)
{
    maildir::holdIndexing(Held);
}

int SetMaildirLockWait(int Milliseconds)
{
    // Negative waits become 0; the previous value is returned so a caller can put it back.
    return maildir::g_lockWaitMs.exchange(std::max(0, Milliseconds));
}
