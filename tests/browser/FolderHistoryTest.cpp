// Back and Forward over the folders a browser window has shown.
#include "browser/FolderHistory.h"

#include <gtest/gtest.h>

namespace {

constexpr TFolderId A = 11, B = 12, C = 13, D = 14;

// What the window does on Back: step, then the list opens the folder and reports it.
void Back(TFolderHistory &H)
{
    ASSERT_TRUE(H.CanGoBack());
    H.FolderChanged(H.GoBack());
}

void Forward(TFolderHistory &H)
{
    ASSERT_TRUE(H.CanGoForward());
    H.FolderChanged(H.GoForward());
}

TEST(FolderHistoryTest, NewFolderAfterGoingBackDropsTheFoldersAhead)
{
    TFolderHistory h;
    EXPECT_FALSE(h.CanGoBack());
    EXPECT_FALSE(h.CanGoForward());
    for (TFolderId f : {A, B, C})
        h.FolderChanged(f);
    Back(h);
    Back(h);
    EXPECT_EQ(h.Folders(), (std::vector<TFolderId>{A, B, C}));
    EXPECT_EQ(h.Position(), 0u);
    EXPECT_FALSE(h.CanGoBack());
    EXPECT_TRUE(h.CanGoForward());

    h.FolderChanged(D);
    EXPECT_EQ(h.Folders(), (std::vector<TFolderId>{A, D}));
    EXPECT_EQ(h.Position(), 1u);
    EXPECT_FALSE(h.CanGoForward());
    EXPECT_TRUE(h.CanGoBack());
}

TEST(FolderHistoryTest, BackAndForwardRetraceWithoutChangingTheList)
{
    TFolderHistory h;
    for (TFolderId f : {A, B, C})
        h.FolderChanged(f);
    Back(h);
    EXPECT_EQ(h.Folders()[h.Position()], B);
    Forward(h);
    EXPECT_EQ(h.Folders()[h.Position()], C);
    EXPECT_EQ(h.Folders(), (std::vector<TFolderId>{A, B, C}));
    EXPECT_FALSE(h.CanGoForward());
    // The folder shown again (a reread, the same folder chosen) adds nothing.
    h.FolderChanged(C);
    EXPECT_EQ(h.Folders().size(), 3u);
    // Stepping where there is no step gives no folder and moves nothing.
    EXPECT_EQ(h.GoForward(), FOLDERID_NONE);
    EXPECT_EQ(h.Position(), 2u);
}

} // namespace
