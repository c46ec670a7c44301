#pragma once
// A real Maildir in a temporary folder with helpers to fill folders and read them back, for the
// tests of the message list view, the folder trees and the clipboard.
#include "store/MaildirFixture.h"
#include "support/EventWaits.h"
#include "support/StoreNotices.h"

#include "applib/ExtStreams.h"
#include "applib/MyBoxes.h"
#include "store/OEItems.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <memory>

class TMailViewsTest : public TTempMaildirTest
{
protected:
    void SetUp() override
    {
        TTempMaildirTest::SetUp();
        Clipboard = std::make_unique<TOEClipboard>();
        SetMailClipboard(Clipboard.get());
    }
    void TearDown() override
    {
        SetMailClipboard(nullptr);
        Clipboard.reset();
        TTempMaildirTest::TearDown();
    }

    static void Save(TOEFolders &F, TFolderId Folder, const QByteArray &Text)
    {
        const TFolderId Old = F.FolderId();
        F.OEOpenFolder(Folder);
        TFastMemoryStream S;
        S.WriteBuffer(Text.constData(), Text.size());
        S.SetPosition(0);
        F.SaveStream(S);
        F.OEOpenFolder(Old);
    }

    // The messages of a folder, sorted, read through a connection of their own.
    static std::vector<QByteArray> Messages(TFolderId Folder)
    {
        TOEFolders F;
        return TTempMaildirTest::Messages(F, Folder);
    }

    // Files left in the tmp/ folders of the store (a half-written message would be one).
    int TmpFiles() const
    {
        int Count = 0;
        QDir Root(root);
        QStringList Dirs{QStringLiteral(".")};
        for (const QString &Sub : Root.entryList({QStringLiteral(".*")}, QDir::Dirs | QDir::NoDotAndDotDot))
            Dirs << Sub;
        for (const QString &D : Dirs)
            Count += static_cast<int>(QDir(Root.filePath(D + QStringLiteral("/tmp"))).entryList(QDir::Files).size());
        return Count;
    }

    static QByteArray Message(int I, const char *Subject = nullptr)
    {
        return QStringLiteral("From: a%1@example.org\nTo: b@example.org\nSubject: %2\n\nbody %1\n")
            .arg(I)
            .arg(Subject ? QString::fromUtf8(Subject) : QStringLiteral("Message %1").arg(I))
            .toUtf8();
    }

    // Waits until the store list has finished loading Folder with Count rows.
    static bool Loaded(TOeMesgItems &List, TFolderId Folder, int Count)
    {
        return testenv::waitUntil([&] {
            return List.FolderId() == Folder && !List.Loading() && List.Count() == Count;
        });
    }

    // Every notice of what has happened to the store so far delivered, with what the receivers
    // post in turn (Rounds steps of it): a store call first reads the watch's events of the
    // files changed on disk and posts their notices, and the markers after them come last.
    static void DeliverStoreNotices(int Rounds = 3)
    {
        TOEFolders F;
        F.FolderExists(F.OEFindSpecialFolder(sfInbox));
        testenv::ProcessPostedUntilMarker(Rounds);
    }

    std::unique_ptr<TOEClipboard> Clipboard;
};

