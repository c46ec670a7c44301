#pragma once
// An in-memory mail store with the interface of platform/mailstore.h, for the tests of the
// layers above it. It keeps a folder tree and messages, behaves as the real store does (delete
// outside Deleted moves, inside or with dmRemove removes; a move keeps the message id, a copy
// makes a new one; a failure gives the first message's reason),
// posts the same notices to registered receivers, counts every call made to it and can be told
// to fail a call.
//
// Call names are "Namespace.<method>", "Folder.<method>" and "Import.<method>", e.g.
// "Namespace.OpenFolder", "Folder.GetMessageProperties", "Import.SaveMessage".
#include "platform/mailstore.h"

#include <QByteArray>

#include <map>
#include <memory>
#include <string>
#include <vector>

class TFakeMailStore
{
public:
    // A root (0) with the Inbox (1), Outbox (2), Sent (3), Deleted (4) and Drafts (5).
    TFakeMailStore();
    // Restores the connection maker that install() replaced.
    ~TFakeMailStore();
    TFakeMailStore(const TFakeMailStore &) = delete;
    TFakeMailStore &operator=(const TFakeMailStore &) = delete;

    // A new connection to this store.
    std::unique_ptr<IStoreNamespace> connect();
    // Makes CreateStoreNamespace() connect to this store until this object goes.
    void install();

    // Building a tree and its messages without notices.
    TFolderId addFolder(TFolderId Parent, const std::string &Name, std::int32_t Kind = sfNotSpecial);
    TMessageId addMessage(TFolderId Folder, const QByteArray &Data, std::uint32_t State = stUnread);
    void renameFolderQuietly(TFolderId Id, const std::string &Name);
    void removeFolderQuietly(TFolderId Id);
    void removeMessageQuietly(TMessageId Id);

    // Notices as the store posts them, to the receivers registered now.
    void postFolderNotice(std::uint8_t Kind, TFolderId OldId, TFolderId NewId);
    void postMessageNotice(int Type, TFolderId Folder, const std::vector<TMessageId> &Ids);

    // Calls made so far.
    int calls(const std::string &Name) const;
    int totalCalls() const;
    void resetCalls();
    // Enumerations (of folders and of messages) opened and not closed.
    int openEnumerations() const;
    // Receivers registered now, on the namespace (FOLDERID_NONE) or on a folder.
    int receivers(TFolderId Scope) const;

    // The next call of Name returns Result (srFail by default); failAlways until cleared.
    void failNext(const std::string &Name, TStoreResult Result = srFail);
    void failAlways(const std::string &Name, TStoreResult Result = srFail);
    void clearFailures();

    // What is in the store.
    bool hasFolder(TFolderId Id) const;
    std::string folderName(TFolderId Id) const;
    TFolderId folderOfMessage(TMessageId Id) const; // -1 when there is no such message
    std::uint32_t messageState(TMessageId Id) const;
    QByteArray messageData(TMessageId Id) const;
    std::vector<TMessageId> messagesIn(TFolderId Folder) const;
    // Messages staged by imports that were neither committed nor dropped.
    int stagedMessages() const;

    struct State; // shared with the connections

private:
    std::shared_ptr<State> m_state;
    bool m_installed = false;
    TStoreNamespaceFactory m_previous;
};
