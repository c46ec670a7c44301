/*
 * Keeps a whole mail store in memory (folders, messages, staged imports and notice registrations)
 * and hands out namespace, folder and import objects that serve the store interfaces from it. All
 * of them share one State through shared_ptr and take its recursive lock on every call. Each call
 * is first counted by name in State::call, which may answer with an injected failure instead of
 * doing the work. Changes post Qt events: folder notices go to namespace registrations, message
 * notices to registrations of the folder concerned. install puts a factory for such namespaces in
 * place, and the destructor restores the one it replaced.
 */
#include "platform/FakeMailStore.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <mutex>

// The store and every object it hands out own this jointly, so a namespace or folder still held
// after the store is destroyed keeps working on it.
struct TFakeMailStore::State {
    // Every call takes it, so that a worker thread (a list's parser reading messages) and the
    // test's thread may use the store at once.
    std::recursive_mutex Lock;
    // The root's entry has no parent; Kind tells special folders apart, with sfNotSpecial for the
    // rest.
    struct Folder {
        TFolderId Parent = FOLDERID_NONE;
        std::string Name;
        std::int32_t Kind = sfNotSpecial;
    };
    // State holds only bits of stAllBits: each path that writes it either masks with stAllBits or
    // copies an already stored value.
    struct Message {
        TFolderId Folder = FOLDERID_NONE;
        QByteArray Data;
        std::uint32_t State = 0;
    };
    // Connection is the namespace or folder object that registered; its destructor removes all its
    // entries through dropConnection.
    struct Registration {
        const void *Connection;
        TFolderId Scope;
        const QObject *Key;         // the receiver as registered: compared, never used
        QPointer<QObject> Receiver; // null once it is destroyed: then skipped
    };

    // These are ordered maps, so enumerations, special and messagesIn see ids in ascending order.
    std::map<TFolderId, Folder> Folders;
    std::map<TMessageId, Message> Messages;
    std::vector<Registration> Regs;
    // Keys are "Interface.Method" names such as "Folder.OpenMessage".
    std::map<std::string, int> Calls;
    // A FailOnce entry is used up by the next call of that name and wins over a FailAlways entry
    // of the same name.
    std::map<std::string, TStoreResult> FailOnce, FailAlways;
    int OpenEnums = 0;
    int Staged = 0; // messages held by imports that are neither committed nor dropped
    // Ids only ever go up, so a deleted folder's or message's id is never handed out again.
    TFolderId NextFolder = 1;
    TMessageId NextMessage = 1;

    // Counts the call and answers whether it is to fail.
    TStoreResult call(const std::string &Name)
    {
        // The count rises even when the call is made to fail. Example: after
        // failNext("Folder.OpenMessage", srFail) and failAlways of the same name with srNotFound,
        // the first call returns srFail and later ones return srNotFound; calls() counts all of
        // them.
        ++Calls[Name];
        auto once = FailOnce.find(Name);
        if (once != FailOnce.end()) {
            const TStoreResult r = once->second;
            FailOnce.erase(once);
            return r;
        }
        auto always = FailAlways.find(Name);
        return always != FailAlways.end() ? always->second : srOk;
    }

    // WM_FOLDERNOTIFY notices go to the namespace registrations, whose scope is FOLDERID_NONE; any
    // other type goes only to the registrations of Folder. A fresh event is made per receiver
    // because Qt takes ownership of each posted event. Receivers already destroyed are skipped.
    void post(int Type, TFolderId Folder, std::uint8_t Kind, TFolderId OldId, TFolderId NewId,
              const std::vector<TMessageId> &Ids)
    {
        const TFolderId scope = Type == WM_FOLDERNOTIFY ? FOLDERID_NONE : Folder;
        for (const Registration &r : Regs) {
            QObject *receiver = r.Receiver.data();
            if (r.Scope != scope || !receiver)
                continue;
            auto *ev = new TStoreNoticeEvent(Type, Folder);
            ev->notifyType = Kind;
            ev->oldId = OldId;
            ev->newId = NewId;
            ev->ids = Ids;
            QCoreApplication::postEvent(receiver, ev);
        }
    }
    // Folder notices name the same folder as both old and new id.
    void postFolder(std::uint8_t Kind, TFolderId Id) { post(WM_FOLDERNOTIFY, Id, Kind, Id, Id, {}); }

    // As in the real store: the Inbox's name, in any case, is no other folder's beside it.
    static bool inboxName(TFolderId Parent, const std::string &Name)
    {
        return Parent == FOLDERID_ROOT
               && QString::fromStdString(Name).compare(QLatin1String("Inbox"), Qt::CaseInsensitive) == 0;
    }

    // Counts are computed afresh by scanning all folders and messages. Only direct children count
    // as subfolders, and the root never counts as a child. The root reports an empty name.
    FOLDERPROPS props(TFolderId Id) const
    {
        FOLDERPROPS p;
        const Folder &f = Folders.at(Id);
        p.dwFolderId = Id;
        p.sfType = f.Kind;
        p.szName = Id == FOLDERID_ROOT ? std::string() : f.Name;
        for (auto &[cid, c] : Folders)
            if (cid != FOLDERID_ROOT && c.Parent == Id)
                ++p.cSubFolders;
        for (auto &[mid, m] : Messages)
            if (m.Folder == Id) {
                ++p.cMessage;
                if (m.State & stUnread)
                    ++p.cUnread;
            }
        return p;
    }
    // The size is the byte length of the stored data, cut to 32 bits.
    MESSAGEPROPS messageProps(TMessageId Id) const
    {
        const Message &m = Messages.at(Id);
        MESSAGEPROPS p;
        p.dwMessageId = Id;
        p.dwState = m.State & stAllBits;
        p.cbMessage = std::uint32_t(m.Data.size());
        return p;
    }
    // Walks the parent chain up from Id, stopping at the root or at a parent that no longer
    // exists; Id is never its own ancestor. Example: with root > A > B, isAncestor(A, B) and
    // isAncestor(FOLDERID_ROOT, B) are true, and isAncestor(B, A) is false.
    bool isAncestor(TFolderId Ancestor, TFolderId Id) const
    {
        for (auto it = Folders.find(Id); it != Folders.end() && it->first != FOLDERID_ROOT;
             it = Folders.find(it->second.Parent))
            if (it->second.Parent == Ancestor)
                return true;
        return false;
    }
    // Returns the lowest id of the given kind, skipping the root, or FOLDERID_NONE when no folder
    // has that kind.
    TFolderId special(std::int32_t Kind) const
    {
        for (auto &[id, f] : Folders)
            if (id != FOLDERID_ROOT && f.Kind == Kind)
                return id;
        return FOLDERID_NONE;
    }
    // True for the Deleted folder itself and every folder below it. A negative id from special
    // counts as no Deleted folder.
    bool insideDeleted(TFolderId Id) const
    {
        const TFolderId d = special(sfDeleted);
        return d >= 0 && (d == Id || isAncestor(d, Id));
    }
    // Removes every registration this connection made, whatever its scope or receiver.
    void dropConnection(const void *Connection)
    {
        Regs.erase(std::remove_if(Regs.begin(), Regs.end(),
                                  [&](const Registration &r) { return r.Connection == Connection; }),
                   Regs.end());
    }
    // Pruning dead entries first keeps unreg, which compares Key, from matching the stale entry of
    // a destroyed receiver at a reused address. Registering the same receiver twice adds two
    // entries, so it then gets each notice twice.
    TStoreResult reg(const void *Connection, TFolderId Scope, QObject *Receiver)
    {
        if (!Receiver)
            return srInvalidArg;
        std::erase_if(Regs, [](const Registration &r) { return !r.Receiver; }); // its address may come again
        Regs.push_back({Connection, Scope, Receiver, QPointer<QObject>(Receiver)});
        return srOk;
    }
    // Removes only the first matching entry. Matching on Key lets a receiver be unregistered even
    // after its QPointer has gone null.
    TStoreResult unreg(const void *Connection, TFolderId Scope, QObject *Receiver)
    {
        for (auto it = Regs.begin(); it != Regs.end(); ++it)
            if (it->Connection == Connection && it->Scope == Scope && it->Key == Receiver) {
                Regs.erase(it);
                return srOk;
            }
        return srNotFound;
    }
};

namespace {

using State = TFakeMailStore::State;

// A connection to one folder id, which stays fixed even if the folder is later moved, renamed or
// deleted. Its enumeration handles belong to this object alone.
class TFakeFolder final : public IStoreFolder
{
public:
    TFakeFolder(std::shared_ptr<State> S, TFolderId Id) : m_s(std::move(S)), m_id(Id) {}
    // Its still-open enumerations are counted as closed and its registrations removed, so no
    // notice is posted to its receivers after it is gone.
    ~TFakeFolder() override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        m_s->OpenEnums -= int(m_enums.size());
        m_s->dropConnection(this);
    }
    TFolderId id() const { return m_id; }
    State *state() const { return m_s.get(); }

    TStoreResult GetFolderProperties(FOLDERPROPS &Props) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Folder.GetFolderProperties"); r != srOk)
            return r;
        // The folder may have been deleted since it was opened.
        if (!m_s->Folders.count(m_id))
            return srNotFound;
        Props = m_s->props(m_id);
        return srOk;
    }
    TStoreResult GetMessageProperties(TMessageId Id, std::uint32_t, MESSAGEPROPS &Props) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Folder.GetMessageProperties"); r != srOk)
            return r;
        auto it = m_s->Messages.find(Id);
        // A message that exists but lies in another folder is refused like a missing one.
        if (it == m_s->Messages.end() || it->second.Folder != m_id)
            return srNotFound;
        Props = m_s->messageProps(Id);
        return srOk;
    }
    // Takes a snapshot of this folder's message ids: all of them when FirstId is negative, else
    // those from FirstId up. The first is answered now, so the position stored with the handle
    // starts at 1. Handles start at 1, and an empty folder answers srNoMore with Enum left 0, so
    // nothing needs closing.
    TStoreResult GetFirstMessage(std::uint32_t, std::uint32_t, TMessageId FirstId, MESSAGEPROPS &Props,
                                 HENUMSTORE &Enum) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        Enum = 0;
        if (TStoreResult r = m_s->call("Folder.GetFirstMessage"); r != srOk)
            return r;
        std::vector<TMessageId> ids;
        for (auto &[id, m] : m_s->Messages)
            if (m.Folder == m_id && (FirstId < 0 || id >= FirstId))
                ids.push_back(id);
        if (ids.empty())
            return srNoMore;
        Props = m_s->messageProps(ids.front());
        Enum = m_next++;
        m_enums[Enum] = {std::move(ids), 1};
        ++m_s->OpenEnums;
        return srOk;
    }
    TStoreResult GetNextMessage(HENUMSTORE Enum, std::uint32_t, MESSAGEPROPS &Props) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Folder.GetNextMessage"); r != srOk)
            return r;
        auto it = m_enums.find(Enum);
        if (it == m_enums.end())
            return srInvalidArg;
        auto &[ids, pos] = it->second;
        // Ids removed from the store since the snapshot are skipped.
        while (pos < ids.size() && !m_s->Messages.count(ids[pos]))
            ++pos;
        if (pos >= ids.size())
            return srNoMore;
        Props = m_s->messageProps(ids[pos++]);
        return srOk;
    }
    TStoreResult GetMessageClose(HENUMSTORE Enum) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Folder.GetMessageClose"); r != srOk)
            return r;
        if (m_enums.erase(Enum)) {
            --m_s->OpenEnums;
            return srOk;
        }
        // Closing handle 0, as left by an empty or failed first call, succeeds.
        return Enum == 0 ? srOk : srInvalidArg;
    }
    TStoreResult OpenMessage(TMessageId Id, std::unique_ptr<QIODevice> &Stream) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Folder.OpenMessage"); r != srOk)
            return r;
        auto it = m_s->Messages.find(Id);
        if (it == m_s->Messages.end() || it->second.Folder != m_id)
            return srNotFound;
        // The caller owns the stream, a read-only buffer over the message's bytes.
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(it->second.Data);
        buffer->open(QIODevice::ReadOnly);
        Stream = std::move(buffer);
        return srOk;
    }
    TStoreResult SaveMessage(QIODevice &Stream, std::uint32_t StateBits, TMessageId &NewId) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        NewId = MESSAGEID_NONE;
        if (TStoreResult r = m_s->call("Folder.SaveMessage"); r != srOk)
            return r;
        if (!m_s->Folders.count(m_id))
            return srNotFound;
        // The whole stream is read into the new message. The unread notice goes to the namespace
        // whatever the state bits are.
        NewId = m_s->NextMessage++;
        m_s->Messages[NewId] = {m_id, Stream.readAll(), StateBits & stAllBits};
        m_s->post(WM_NEWMSGS, m_id, 0, -1, -1, {NewId});
        m_s->postFolder(fnUnreadChanged, m_id);
        return srOk;
    }
    TStoreResult ReplaceMessage(TMessageId Id, QIODevice &Stream) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Folder.ReplaceMessage"); r != srOk)
            return r;
        auto it = m_s->Messages.find(Id);
        if (it == m_s->Messages.end() || it->second.Folder != m_id)
            return srNotFound;
        it->second.Data = Stream.readAll();
        // A replaced message is announced as a new message under its old id; its state bits stay
        // unchanged.
        m_s->post(WM_NEWMSGS, m_id, 0, -1, -1, {Id});
        return srOk;
    }
    TStoreResult DeleteMessages(MESSAGEIDLIST Ids, std::uint32_t Flags, IProgressNotify *Progress) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Folder.DeleteMessages"); r != srOk)
            return r;
        // Messages are erased for good with dmRemove or when this folder lies in or under Deleted;
        // otherwise they move into the Deleted folder.
        const bool remove = (Flags & dmRemove) || m_s->insideDeleted(m_id);
        const TFolderId deleted = m_s->special(sfDeleted);
        std::vector<TMessageId> done;
        TStoreResult result = srOk;
        for (size_t i = 0; i < Ids.size(); ++i) {
            auto it = m_s->Messages.find(Ids[i]);
            // An id that is missing or foreign to this folder makes the result srNotFound, but the
            // rest are still handled and progress counts it too. Example: with Ids {5, 99} and
            // only 5 here, 5 is deleted, progress reports 1/2 and 2/2, and the result is
            // srNotFound.
            if (it == m_s->Messages.end() || it->second.Folder != m_id) {
                if (result == srOk)
                    result = srNotFound;
            } else {
                if (remove)
                    m_s->Messages.erase(it);
                else
                    it->second.Folder = deleted;
                done.push_back(Ids[i]);
            }
            if (Progress)
                Progress->OnProgress(std::uint32_t(i + 1), std::uint32_t(Ids.size()));
        }
        // Notices are posted only when something changed: one delete notice for this folder, one
        // new-message notice per moved id for Deleted, then unread notices for both folders.
        if (!done.empty()) {
            m_s->post(WM_DELETEMSGS, m_id, 0, -1, -1, done);
            if (!remove)
                for (TMessageId id : done)
                    m_s->post(WM_NEWMSGS, deleted, 0, -1, -1, {id});
            m_s->postFolder(fnUnreadChanged, m_id);
            if (!remove)
                m_s->postFolder(fnUnreadChanged, deleted);
        }
        return result;
    }
    TStoreResult MarkMessagesAsRead(bool Read, std::uint32_t, MESSAGEIDLIST Ids) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Folder.MarkMessagesAsRead"); r != srOk)
            return r;
        std::vector<TMessageId> changed;
        TStoreResult result = srOk;
        for (TMessageId id : Ids) {
            auto it = m_s->Messages.find(id);
            if (it == m_s->Messages.end() || it->second.Folder != m_id) {
                if (result == srOk)
                    result = srNotFound;
                continue;
            }
            // Only messages whose unread bit actually flips are announced; marking an already read
            // message read posts nothing.
            const std::uint32_t next = Read ? it->second.State & ~stUnread : it->second.State | stUnread;
            if (next != it->second.State) {
                it->second.State = next;
                changed.push_back(id);
            }
        }
        if (!changed.empty()) {
            m_s->post(Read ? WM_MARKEDASREAD : WM_MARKEDASUNREAD, m_id, 0, -1, -1, changed);
            m_s->postFolder(fnUnreadChanged, m_id);
        }
        return result;
    }
    TStoreResult Compact(std::uint32_t) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        // Compacting does no work; the call is only counted and may be made to fail.
        return m_s->call("Folder.Compact");
    }
    TStoreResult RegisterNotification(std::uint32_t, QObject *Receiver) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Folder.RegisterNotification"); r != srOk)
            return r;
        // The scope is this folder's id, so the receiver gets this folder's message notices and no
        // folder notices.
        return m_s->reg(this, m_id, Receiver);
    }
    TStoreResult UnregisterNotification(std::uint32_t, QObject *Receiver) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Folder.UnregisterNotification"); r != srOk)
            return r;
        return m_s->unreg(this, m_id, Receiver);
    }

private:
    std::shared_ptr<State> m_s;
    TFolderId m_id;
    std::map<HENUMSTORE, std::pair<std::vector<TMessageId>, size_t>> m_enums;
    HENUMSTORE m_next = 1;
};

// The messages of an import wait beside the folders (the fake's staging folder) until Commit.
class TFakeImport final : public IStoreImport
{
public:
    // Target is checked only at BeginImport and again at Commit.
    TFakeImport(std::shared_ptr<State> S, TFolderId Target) : m_s(std::move(S)), m_target(Target) {}
    // Messages never committed are dropped with the import and leave the staged count.
    ~TFakeImport() override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        m_s->Staged -= int(m_staged.size());
    }
    TStoreResult SaveMessage(QIODevice &Stream, std::uint32_t StateBits) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Import.SaveMessage"); r != srOk)
            return r;
        m_staged.push_back({m_target, Stream.readAll(), StateBits & stAllBits});
        ++m_s->Staged;
        // m_count is never lowered, so Count keeps including messages already committed.
        ++m_count;
        return srOk;
    }
    int Count() const override { return m_count; }
    TStoreResult Commit(std::vector<TMessageId> &NewIds) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        NewIds.clear();
        if (TStoreResult r = m_s->call("Import.Commit"); r != srOk)
            return r;
        // A target deleted since BeginImport fails the commit and leaves the staged messages in
        // place.
        if (!m_s->Folders.count(m_target))
            return srNotFound;
        // New ids follow the order of the SaveMessage calls.
        for (State::Message &m : m_staged) {
            const TMessageId id = m_s->NextMessage++;
            m_s->Messages[id] = std::move(m);
            NewIds.push_back(id);
        }
        m_s->Staged -= int(m_staged.size());
        m_staged.clear();
        // Notices are posted after all messages are in place, one new-message notice per id.
        // Committing again with nothing staged returns an empty list and posts nothing.
        for (TMessageId id : NewIds)
            m_s->post(WM_NEWMSGS, m_target, 0, -1, -1, {id});
        if (!NewIds.empty())
            m_s->postFolder(fnUnreadChanged, m_target);
        return srOk;
    }

private:
    std::shared_ptr<State> m_s;
    TFolderId m_target;
    std::vector<State::Message> m_staged;
    int m_count = 0;
};

// A connection to the whole store, covering folder tree operations, cross-folder copies and
// imports. Registrations on it receive folder notices.
class TFakeNamespace final : public IStoreNamespace
{
public:
    explicit TFakeNamespace(std::shared_ptr<State> S) : m_s(std::move(S)) {}
    ~TFakeNamespace() override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        m_s->OpenEnums -= int(m_enums.size());
        m_s->dropConnection(this);
    }

    // The call is only counted and may be made to fail.
    TStoreResult Initialize(std::uint32_t) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        return m_s->call("Namespace.Initialize");
    }
    TStoreResult OpenFolder(TFolderId Id, std::uint32_t, std::unique_ptr<IStoreFolder> &Folder) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Namespace.OpenFolder"); r != srOk)
            return r;
        // The root cannot be opened as a folder.
        if (Id == FOLDERID_ROOT || !m_s->Folders.count(Id))
            return srNotFound;
        // Assigning here destroys any folder that Folder held, and that destructor takes the same
        // lock again on this thread; the recursive mutex is what allows this.
        Folder = std::make_unique<TFakeFolder>(m_s, Id);
        return srOk;
    }
    TStoreResult GetFolderProperties(TFolderId Id, std::uint32_t, FOLDERPROPS &Props) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Namespace.GetFolderProperties"); r != srOk)
            return r;
        if (!m_s->Folders.count(Id))
            return srNotFound;
        Props = m_s->props(Id);
        return srOk;
    }
    // A missing parent answers srNotFound and a parent without children srNoMore. Otherwise this
    // works like GetFirstMessage: a snapshot of the direct children, with the position starting at
    // 1.
    TStoreResult GetFirstSubFolder(TFolderId Parent, FOLDERPROPS &Props, HENUMSTORE &Enum) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        Enum = 0;
        if (TStoreResult r = m_s->call("Namespace.GetFirstSubFolder"); r != srOk)
            return r;
        if (!m_s->Folders.count(Parent))
            return srNotFound;
        std::vector<TFolderId> ids;
        for (auto &[id, f] : m_s->Folders)
            if (id != FOLDERID_ROOT && f.Parent == Parent)
                ids.push_back(id);
        if (ids.empty())
            return srNoMore;
        Props = m_s->props(ids.front());
        Enum = m_next++;
        m_enums[Enum] = {std::move(ids), 1};
        ++m_s->OpenEnums;
        return srOk;
    }
    TStoreResult GetNextSubFolder(HENUMSTORE Enum, FOLDERPROPS &Props) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Namespace.GetNextSubFolder"); r != srOk)
            return r;
        auto it = m_enums.find(Enum);
        if (it == m_enums.end())
            return srInvalidArg;
        auto &[ids, pos] = it->second;
        while (pos < ids.size() && !m_s->Folders.count(ids[pos]))
            ++pos;
        if (pos >= ids.size())
            return srNoMore;
        Props = m_s->props(ids[pos++]);
        return srOk;
    }
    TStoreResult GetSubFolderClose(HENUMSTORE Enum) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Namespace.GetSubFolderClose"); r != srOk)
            return r;
        if (m_enums.erase(Enum)) {
            --m_s->OpenEnums;
            return srOk;
        }
        return Enum == 0 ? srOk : srInvalidArg;
    }
    // Checks run in this order: the parent exists, the name is not empty, it is not the reserved
    // Inbox name, and no sibling has the exact same name. So "Inbox" under the root answers
    // srReservedName rather than srExists, and "work" beside "Work" is allowed.
    TStoreResult CreateFolder(TFolderId Parent, const std::string &Name, std::uint32_t, TFolderId &NewId) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        NewId = FOLDERID_NONE;
        if (TStoreResult r = m_s->call("Namespace.CreateFolder"); r != srOk)
            return r;
        if (!m_s->Folders.count(Parent))
            return srNotFound;
        if (Name.empty())
            return srInvalidArg;
        if (State::inboxName(Parent, Name))
            return srReservedName;
        for (auto &[id, f] : m_s->Folders)
            if (id != FOLDERID_ROOT && f.Parent == Parent && f.Name == Name)
                return srExists;
        NewId = m_s->NextFolder++;
        m_s->Folders[NewId] = {Parent, Name, sfNotSpecial};
        m_s->postFolder(fnNewFolder, NewId);
        return srOk;
    }
    TStoreResult RenameFolder(TFolderId Id, std::uint32_t, const std::string &NewName) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Namespace.RenameFolder"); r != srOk)
            return r;
        auto it = m_s->Folders.find(Id);
        if (it == m_s->Folders.end())
            return srNotFound;
        // The root and special folders refuse to be renamed.
        if (Id == FOLDERID_ROOT || it->second.Kind != sfNotSpecial || NewName.empty())
            return srFail;
        if (State::inboxName(it->second.Parent, NewName))
            return srReservedName;
        it->second.Name = NewName;
        m_s->postFolder(fnRenamed, Id);
        return srOk;
    }
    TStoreResult MoveFolder(TFolderId Id, TFolderId NewParent, std::uint32_t) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Namespace.MoveFolder"); r != srOk)
            return r;
        auto it = m_s->Folders.find(Id);
        if (it == m_s->Folders.end() || !m_s->Folders.count(NewParent))
            return srNotFound;
        // A folder cannot go into itself or anything below it: isAncestor(Id, NewParent) is true
        // when NewParent lies in Id's subtree. The folder keeps its name, so one named Inbox
        // cannot move to the root.
        if (Id == FOLDERID_ROOT || it->second.Kind != sfNotSpecial || NewParent == Id || m_s->isAncestor(Id, NewParent))
            return srFail;
        if (State::inboxName(NewParent, it->second.Name))
            return srReservedName;
        it->second.Parent = NewParent;
        m_s->postFolder(fnMoved, Id);
        return srOk;
    }
    TStoreResult DeleteFolder(TFolderId Id, std::uint32_t) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Namespace.DeleteFolder"); r != srOk)
            return r;
        auto it = m_s->Folders.find(Id);
        if (it == m_s->Folders.end())
            return srNotFound;
        if (Id == FOLDERID_ROOT || it->second.Kind != sfNotSpecial)
            return srFail;
        // Deleting outside Deleted only moves the folder, and with it its subtree and messages,
        // under the Deleted folder.
        if (!m_s->insideDeleted(Id)) {
            it->second.Parent = m_s->special(sfDeleted);
            m_s->postFolder(fnMoved, Id);
            return srOk;
        }
        // Inside Deleted, the folder and its whole subtree go. Victims are gathered before any
        // erase, because isAncestor walks parent links that erasing would cut.
        std::vector<TFolderId> victims;
        for (auto &[fid, f] : m_s->Folders)
            if (fid == Id || m_s->isAncestor(Id, fid))
                victims.push_back(fid);
        for (TFolderId v : victims) {
            m_s->Folders.erase(v);
            for (auto m = m_s->Messages.begin(); m != m_s->Messages.end();)
                m = m->second.Folder == v ? m_s->Messages.erase(m) : std::next(m);
            // Each erased folder's own receivers get WM_DELETEFOLDER, and the namespace receivers
            // get a folder-deleted notice.
            m_s->post(WM_DELETEFOLDER, v, 0, -1, -1, {});
            m_s->postFolder(fnFolderDeleted, v);
        }
        return srOk;
    }
    TStoreResult CompactAll(std::uint32_t) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        return m_s->call("Namespace.CompactAll");
    }
    TStoreResult CopyMoveMessages(IStoreFolder &Source, IStoreFolder &Target, MESSAGEIDLIST Ids, std::uint32_t Flags,
                                  IProgressNotify *Progress) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Namespace.CopyMoveMessages"); r != srOk)
            return r;
        // Only folders opened on this same store can take part; any other folder object gives
        // srInvalidArg.
        auto *from = dynamic_cast<TFakeFolder *>(&Source);
        auto *to = dynamic_cast<TFakeFolder *>(&Target);
        if (!from || !to || from->state() != m_s.get() || to->state() != m_s.get())
            return srInvalidArg;
        const bool move = Flags & cmMoveMessages;
        std::vector<TMessageId> moved;
        TStoreResult result = srOk;
        for (size_t i = 0; i < Ids.size(); ++i) {
            auto it = m_s->Messages.find(Ids[i]);
            // A missing or foreign id makes the result srFail; the other ids are still handled.
            if (it == m_s->Messages.end() || it->second.Folder != from->id()) {
                result = srFail;
            } else if (move) {
                // Moving within one folder changes nothing and posts nothing for that id.
                if (from->id() != to->id()) {
                    it->second.Folder = to->id();
                    moved.push_back(Ids[i]);
                    m_s->post(WM_NEWMSGS, to->id(), 0, -1, -1, {Ids[i]});
                }
            } else {
                // A copy gets a new id with the same data and state bits.
                const TMessageId id = m_s->NextMessage++;
                m_s->Messages[id] = {to->id(), it->second.Data, it->second.State};
                m_s->post(WM_NEWMSGS, to->id(), 0, -1, -1, {id});
            }
            if (Progress)
                Progress->OnProgress(std::uint32_t(i + 1), std::uint32_t(Ids.size()));
        }
        if (!moved.empty()) {
            m_s->post(WM_DELETEMSGS, from->id(), 0, -1, -1, moved);
            m_s->postFolder(fnUnreadChanged, from->id());
        }
        // The target's unread notice is posted even when nothing was copied or moved.
        m_s->postFolder(fnUnreadChanged, to->id());
        return result;
    }
    TStoreResult BeginImport(TFolderId Target, std::unique_ptr<IStoreImport> &Import) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        // This is cleared before anything else, so a failed call leaves Import null. It also ends
        // any import Import held, dropping that import's uncommitted messages.
        Import.reset();
        if (TStoreResult r = m_s->call("Namespace.BeginImport"); r != srOk)
            return r;
        if (Target == FOLDERID_ROOT || !m_s->Folders.count(Target))
            return srNotFound;
        Import = std::make_unique<TFakeImport>(m_s, Target);
        return srOk;
    }
    TStoreResult RegisterNotification(std::uint32_t, QObject *Receiver) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Namespace.RegisterNotification"); r != srOk)
            return r;
        // With scope FOLDERID_NONE, the receiver gets folder notices only.
        return m_s->reg(this, FOLDERID_NONE, Receiver);
    }
    TStoreResult UnregisterNotification(std::uint32_t, QObject *Receiver) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_s->Lock);
        if (TStoreResult r = m_s->call("Namespace.UnregisterNotification"); r != srOk)
            return r;
        return m_s->unreg(this, FOLDERID_NONE, Receiver);
    }

private:
    std::shared_ptr<State> m_s;
    std::map<HENUMSTORE, std::pair<std::vector<TFolderId>, size_t>> m_enums;
    HENUMSTORE m_next = 1;
};

} // namespace

TFakeMailStore::TFakeMailStore() : m_state(std::make_shared<State>())
{
    // The root is put in directly, outside NextFolder; the five special folders then take ids from
    // NextFolder in this order.
    m_state->Folders[FOLDERID_ROOT] = {FOLDERID_NONE, std::string(), sfNotSpecial};
    addFolder(FOLDERID_ROOT, "Inbox", sfInbox);
    addFolder(FOLDERID_ROOT, "Outbox", sfOutbox);
    addFolder(FOLDERID_ROOT, "Sent", sfSent);
    addFolder(FOLDERID_ROOT, "Deleted", sfDeleted);
    addFolder(FOLDERID_ROOT, "Drafts", sfDrafts);
}

TFakeMailStore::~TFakeMailStore()
{
    // The factory that was in place before is put back only if install ran.
    if (m_installed)
        SetStoreNamespaceFactory(std::move(m_previous));
}

// Gives a namespace on this store whether or not install was called.
std::unique_ptr<IStoreNamespace> TFakeMailStore::connect()
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    return std::make_unique<TFakeNamespace>(m_state);
}

void TFakeMailStore::install()
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    std::weak_ptr<State> weak = m_state;
    // The factory holds only a weak pointer, so once the store is destroyed it answers null
    // instead of keeping the state alive.
    TStoreNamespaceFactory previous = SetStoreNamespaceFactory([weak]() -> std::unique_ptr<IStoreNamespace> {
        if (auto s = weak.lock())
            return std::make_unique<TFakeNamespace>(s);
        return nullptr;
    });
    // A second install keeps the factory saved by the first, so the destructor restores the one
    // from before any install.
    if (!m_installed) {
        m_previous = std::move(previous);
        m_installed = true;
    }
}

// Seeds a folder without checks or notices: Parent is not verified and the name is not tested
// against siblings.
TFolderId TFakeMailStore::addFolder(TFolderId Parent, const std::string &Name, std::int32_t Kind)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    const TFolderId id = m_state->NextFolder++;
    m_state->Folders[id] = {Parent, Name, Kind};
    return id;
}

TMessageId TFakeMailStore::addMessage(TFolderId Folder, const QByteArray &Data, std::uint32_t StateBits)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    const TMessageId id = m_state->NextMessage++;
    m_state->Messages[id] = {Folder, Data, StateBits & stAllBits};
    return id;
}

void TFakeMailStore::renameFolderQuietly(TFolderId Id, const std::string &Name)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    // at throws std::out_of_range for an unknown id. No notice is posted.
    m_state->Folders.at(Id).Name = Name;
}

void TFakeMailStore::removeFolderQuietly(TFolderId Id)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    // The folder's subfolders and messages stay, still naming it as their parent or folder.
    m_state->Folders.erase(Id);
}

void TFakeMailStore::removeMessageQuietly(TMessageId Id)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    m_state->Messages.erase(Id);
}

// Posts a folder notice of any kind, with the old and new ids as given, to the namespace
// receivers; the stored folders are unchanged.
void TFakeMailStore::postFolderNotice(std::uint8_t Kind, TFolderId OldId, TFolderId NewId)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    m_state->post(WM_FOLDERNOTIFY, NewId, Kind, OldId, NewId, {});
}

// Posts a message notice to the receivers of Folder without touching any message.
void TFakeMailStore::postMessageNotice(int Type, TFolderId Folder, const std::vector<TMessageId> &Ids)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    m_state->post(Type, Folder, 0, -1, -1, Ids);
}

int TFakeMailStore::calls(const std::string &Name) const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    auto it = m_state->Calls.find(Name);
    return it == m_state->Calls.end() ? 0 : it->second;
}

// The sum over every counted call name.
int TFakeMailStore::totalCalls() const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    int n = 0;
    for (auto &[name, count] : m_state->Calls)
        n += count;
    return n;
}

void TFakeMailStore::resetCalls()
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    m_state->Calls.clear();
}

int TFakeMailStore::openEnumerations() const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    return m_state->OpenEnums;
}

// Entries whose receiver is gone are counted too, until the next registration prunes them.
// FOLDERID_NONE counts namespace registrations.
int TFakeMailStore::receivers(TFolderId Scope) const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    return int(std::count_if(m_state->Regs.begin(), m_state->Regs.end(),
                             [&](const State::Registration &r) { return r.Scope == Scope; }));
}

void TFakeMailStore::failNext(const std::string &Name, TStoreResult Result)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    // A later failNext for the same name replaces a pending one.
    m_state->FailOnce[Name] = Result;
}

void TFakeMailStore::failAlways(const std::string &Name, TStoreResult Result)
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    m_state->FailAlways[Name] = Result;
}

void TFakeMailStore::clearFailures()
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    m_state->FailOnce.clear();
    m_state->FailAlways.clear();
}

bool TFakeMailStore::hasFolder(TFolderId Id) const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    return m_state->Folders.count(Id) > 0;
}

std::string TFakeMailStore::folderName(TFolderId Id) const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    auto it = m_state->Folders.find(Id);
    return it == m_state->Folders.end() ? std::string() : it->second.Name;
}

TFolderId TFakeMailStore::folderOfMessage(TMessageId Id) const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    auto it = m_state->Messages.find(Id);
    return it == m_state->Messages.end() ? FOLDERID_NONE : it->second.Folder;
}

std::uint32_t TFakeMailStore::messageState(TMessageId Id) const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    auto it = m_state->Messages.find(Id);
    // Returns 0 for an unknown message, the same as for a message with no state bits.
    return it == m_state->Messages.end() ? 0 : it->second.State;
}

QByteArray TFakeMailStore::messageData(TMessageId Id) const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    auto it = m_state->Messages.find(Id);
    return it == m_state->Messages.end() ? QByteArray() : it->second.Data;
}

int TFakeMailStore::stagedMessages() const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    return m_state->Staged;
}

// Ids come in ascending order.
std::vector<TMessageId> TFakeMailStore::messagesIn(TFolderId Folder) const
{
    std::lock_guard<std::recursive_mutex> lock(m_state->Lock);
    std::vector<TMessageId> out;
    for (auto &[id, m] : m_state->Messages)
        if (m.Folder == Folder)
            out.push_back(id);
    return out;
}
