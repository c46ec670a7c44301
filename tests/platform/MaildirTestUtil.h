/*
 * Gives each test an empty Maildir with cur, new and tmp below a temporary directory, and wraps
 * the store's namespace and folder calls in helpers that check every store result with gtest. A
 * test usually calls connect() first, finds a folder among the root's children, opens it, and then
 * saves, lists and reads messages through the static helpers, which take the namespace or folder
 * explicitly. The non-static helpers share only root, set in SetUp, and work on the directories
 * directly, beside the store, to set up states the store must then find. The temporary directory
 * member owns the whole tree, so it lives exactly as long as the fixture.
 */
#pragma once
// A fresh Maildir in a temporary folder for each test, and short ways to use the store on it.
#include "platform/MaildirStore.h"
#include "support/StoreNotices.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace testenv {

// Message-ID, subject and body all carry Tag, so each message can be told apart by content; for
// example, Tag "a" gives "<a@test>" and "Body of a.". Date can be replaced to give messages
// different send times.
inline QByteArray testMessage(const QByteArray &Tag, const QByteArray &Date = "Tue, 1 Jul 2003 10:52:37 +0200")
{
    return "From: Sender <sender@example.org>\r\nTo: you@example.org\r\nMessage-ID: <" + Tag
           + "@test>\r\nDate: " + Date + "\r\nSubject: message " + Tag + "\r\n\r\nBody of " + Tag + ".\r\n";
}

class MaildirFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp stops the test before its body runs, so no test works on a
        // missing directory.
        ASSERT_TRUE(m_tmp.isValid());
        root = m_tmp.path() + QStringLiteral("/Maildir");
        // The empty entry makes root itself; mkpath also creates any missing parents.
        for (const char *sub : {"", "/cur", "/new", "/tmp"})
            ASSERT_TRUE(QDir().mkpath(root + QLatin1String(sub)));
    }

    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void; the namespace is returned even when Initialize failed, and the failure is
    // recorded.
    std::unique_ptr<IStoreNamespace> connect()
    {
        auto ns = CreateMaildirNamespace(root);
        const TStoreResult r = ns->Initialize(0);
        EXPECT_EQ(r, srOk);
        return ns;
    }

    // Direct children of Parent by name.
    static std::map<std::string, FOLDERPROPS> children(IStoreNamespace &Ns, TFolderId Parent)
    {
        std::map<std::string, FOLDERPROPS> out;
        FOLDERPROPS p;
        HENUMSTORE e = 0;
        // GetFirstSubFolder fills the enumeration handle e, which GetSubFolderClose then ends,
        // even when the first call already failed. A second child with the same name replaces the
        // first in the map.
        for (TStoreResult r = Ns.GetFirstSubFolder(Parent, p, e); r == srOk; r = Ns.GetNextSubFolder(e, p))
            out[p.szName] = p;
        Ns.GetSubFolderClose(e);
        return out;
    }

    // Because the map is ordered by name, the first matching child in name order is returned;
    // FOLDERID_NONE means no root child has that type.
    static TFolderId special(IStoreNamespace &Ns, std::int32_t Kind)
    {
        for (auto &[name, p] : children(Ns, FOLDERID_ROOT))
            if (p.sfType == Kind)
                return p.dwFolderId;
        return FOLDERID_NONE;
    }

    static std::unique_ptr<IStoreFolder> open(IStoreNamespace &Ns, TFolderId Id)
    {
        std::unique_ptr<IStoreFolder> f;
        // The folder id is streamed into the failure message; on failure the returned pointer may
        // be empty.
        EXPECT_EQ(Ns.OpenFolder(Id, 0, f), srOk) << Id;
        return f;
    }

    // The bytes reach SaveMessage through a read-only QBuffer; if SaveMessage does not set the id,
    // MESSAGEID_NONE comes back.
    static TMessageId save(IStoreFolder &F, const QByteArray &Data, std::uint32_t State = stUnread)
    {
        QBuffer b;
        b.setData(Data);
        b.open(QIODevice::ReadOnly);
        TMessageId id = MESSAGEID_NONE;
        EXPECT_EQ(F.SaveMessage(b, State, id), srOk);
        return id;
    }

    static std::vector<MESSAGEPROPS> list(IStoreFolder &F)
    {
        std::vector<MESSAGEPROPS> out;
        MESSAGEPROPS p;
        HENUMSTORE e = 0;
        // Messages are collected in the order the enumeration yields them, and the handle is
        // closed whatever the first call returned.
        for (TStoreResult r = F.GetFirstMessage(1, 0, -1, p, e); r == srOk; r = F.GetNextMessage(e, 0, p))
            out.push_back(p);
        F.GetMessageClose(e);
        return out;
    }

    static std::vector<TMessageId> ids(IStoreFolder &F)
    {
        std::vector<TMessageId> out;
        for (const MESSAGEPROPS &p : list(F))
            out.push_back(p.dwMessageId);
        return out;
    }

    // An open failure also gives an empty array, so an empty result cannot tell a missing message
    // from an empty one.
    static QByteArray read(IStoreFolder &F, TMessageId Id)
    {
        std::unique_ptr<QIODevice> s;
        if (F.OpenMessage(Id, s) != srOk)
            return {};
        return s->readAll();
    }

    // File names in a directory below the root ("cur", ".Work/new", ...).
    QStringList files(const QString &Sub) const
    {
        // Sorted by name and without subdirectories, so tests can compare the result with a fixed
        // list.
        return QDir(root + QLatin1Char('/') + Sub).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Whether Far (a fresh temporary folder) lies on another file system than the root.
    bool onAnotherFileSystem(const QTemporaryDir &Far) const
    {
        // Both paths are compared by device number; if Far is invalid or either stat fails, the
        // answer is false, as for the same file system.
        struct stat here{}, there{};
        return Far.isValid() && ::stat(QFile::encodeName(root).constData(), &here) == 0
               && ::stat(QFile::encodeName(Far.path()).constData(), &there) == 0 && here.st_dev != there.st_dev;
    }

    // Makes Far a Maildir and links it in as the folder ".Far".
    void linkFarFolder(const QTemporaryDir &Far) const
    {
        for (const char *sub : {"/cur", "/new", "/tmp"})
            ASSERT_TRUE(QDir().mkpath(Far.path() + sub));
        // On Unix QFile::link makes a symbolic link, so the folder's files stay on Far's file
        // system while the store reaches them through the root.
        ASSERT_TRUE(QFile::link(Far.path(), root + "/.Far"));
    }

    // Writes a message the way a delivery agent does: into tmp/, then renamed into place.
    void deliver(const QString &Folder, const QString &Sub, const QString &Name, const QByteArray &Data) const
    {
        // An empty Folder means the root's own cur and new.
        const QString base = Folder.isEmpty() ? root : root + QLatin1Char('/') + Folder;
        QFile f(base + QStringLiteral("/tmp/") + Name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Data);
        f.close();
        // Writing the whole file under tmp and only then renaming it means a scan of cur or new
        // never sees a half-written message.
        ASSERT_TRUE(QFile::rename(f.fileName(), base + QLatin1Char('/') + Sub + QLatin1Char('/') + Name));
    }

    // Path of the Maildir, set in SetUp to "Maildir" inside the temporary directory.
    QString root;

private:
    // Removed with everything in it when the fixture is destroyed.
    QTemporaryDir m_tmp;
};

} // namespace testenv
