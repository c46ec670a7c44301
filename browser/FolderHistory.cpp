/*
 * Records each folder the window opens and moves the position for Back and Forward.
 */
#include "browser/FolderHistory.h"

void TFolderHistory::FolderChanged(TFolderId Folder)
{
    if (FFolders.empty()) {
        FFolders.push_back(Folder);
        FPosition = 0;
        return;
    }
    if (FFolders[FPosition] == Folder)
        return;
    // Example: with [A,B,C] at position 0, opening D gives [A,D] at position 1.
    ++FPosition;
    FFolders.resize(FPosition);
    FFolders.push_back(Folder);
}

TFolderId TFolderHistory::GoBack()
{
    if (!CanGoBack())
        return FOLDERID_NONE;
    return FFolders[--FPosition];
}

TFolderId TFolderHistory::GoForward()
{
    if (!CanGoForward())
        return FOLDERID_NONE;
    return FFolders[++FPosition];
}
