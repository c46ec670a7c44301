// Store folders over a real Maildir in a temporary folder.
#include "store/OEItems.h"

#include "applib/ExtStreams.h"
#include "applib/GlobStrings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "MaildirFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Adds helpers for saving a message into a folder and for listing a folder's sub-folders by name.
class StoreFoldersMaildir : public TTempMaildirTest
{
protected:
    // The folder is opened first because SaveStream takes no folder and writes into the open one;
    // the stream is rewound so saving reads it from the start.
    static void Save(TOEFolders &F, TFolderId Folder, const QByteArray &Text)
    {
        F.OEOpenFolder(Folder);
        TFastMemoryStream S;
        S.WriteBuffer(Text.constData(), Text.size());
        S.SetPosition(0);
        F.SaveStream(S);
    }

    // The sub-folders of Parent by name.
    static std::map<QString, TFolderId> Children(TOEFolders &F, TFolderId Parent)
    {
        std::map<QString, TFolderId> Result;
        FOLDERPROPS Props;
        HENUMSTORE Enum = 0;
        IStoreNamespace *Ns = F.StoreNamespace();
        // The enumeration handle is closed only when the first call found a sub-folder.
        if (Ns->GetFirstSubFolder(Parent, Props, Enum) == srOk) {
            do
                Result[QString::fromStdString(Props.szName)] = Props.dwFolderId;
            while (Ns->GetNextSubFolder(Enum, Props) == srOk);
            Ns->GetSubFolderClose(Enum);
        }
        return Result;
    }
};

} // namespace

TEST_F(StoreFoldersMaildir, CopiesAThreeLevelTreeWithItsMessages)
{
    TOEFolders F;
    // Non-ASCII folder names check that the names survive the Maildir layout and the copy.
    const TFolderId Top = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Projekte Köln"));
    const TFolderId Middle = F.CreateFolder(Top, QStringLiteral("2024"));
    const TFolderId Bottom = F.CreateFolder(Middle, QStringLiteral("März"));
    const TFolderId Side = F.CreateFolder(Top, QStringLiteral("Empty"));
    const TFolderId Archive = F.CreateFolder(FOLDERID_ROOT, QStringLiteral("Archive"));
    for (TFolderId Id : {Top, Middle, Bottom, Side, Archive})
        ASSERT_GT(Id, 0);
    Save(F, Top, "Subject: top 1\n\none\n");
    Save(F, Top, "Subject: top 2\r\n\r\ntwo\r\n");
    Save(F, Middle, "Subject: middle\n\nFrom me\n");
    Save(F, Bottom, "Subject: bottom\n\nlast");

    // The move check must allow an unrelated target before the tree is copied.
    ASSERT_TRUE(F.CanMoveFolder(Top, Archive));
    ASSERT_TRUE(F.CopyFolderTree(Top, Archive));

    const auto Copies = Children(F, Archive);
    ASSERT_EQ(Copies.size(), 1u);
    const TFolderId TopCopy = Copies.at(QStringLiteral("Projekte Köln"));
    const auto Level2 = Children(F, TopCopy);
    ASSERT_EQ(Level2.size(), 2u);
    const auto Level3 = Children(F, Level2.at(QStringLiteral("2024")));
    ASSERT_EQ(Level3.size(), 1u);
    EXPECT_TRUE(Children(F, Level2.at(QStringLiteral("Empty"))).empty());

    // The messages must match folder for folder at every level of the copy.
    EXPECT_EQ(Messages(F, TopCopy), Messages(F, Top));
    EXPECT_EQ(Messages(F, Level2.at(QStringLiteral("2024"))), Messages(F, Middle));
    EXPECT_EQ(Messages(F, Level3.at(QStringLiteral("März"))), Messages(F, Bottom));
    EXPECT_EQ(Messages(F, Top).size(), 2u);
    // The source is untouched.
    EXPECT_EQ(Children(F, Top).size(), 2u);

    // A copy into its own subtree stops after one level instead of copying itself for ever.
    ASSERT_TRUE(F.CopyFolderTree(Middle, Middle));
    const auto Inner = Children(F, Middle);
    ASSERT_EQ(Inner.size(), 2u);
    const auto InnerCopy = Children(F, Inner.at(QStringLiteral("2024")));
    ASSERT_EQ(InnerCopy.size(), 1u);
    EXPECT_TRUE(Children(F, InnerCopy.begin()->second).empty());
}
