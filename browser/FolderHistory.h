#pragma once
// The folders a browser window has shown, for Back and Forward: a list of folder ids and the
// position of the folder shown now. Opening a folder other than the one at the position drops
// every folder ahead of it, as a web browser does, so Forward only ever retraces Back.
#include "platform/mailstore.h"

#include <vector>

class TFolderHistory {
public:
    // The window now shows Folder: the first folder starts the list; a folder other than the one
    // at the position becomes the next entry and the entries beyond it go. Back and Forward
    // arrive here too, with the folder at the position, and change nothing.
    void FolderChanged(TFolderId Folder);

    bool CanGoBack() const { return !FFolders.empty() && FPosition > 0; }
    bool CanGoForward() const { return FFolders.size() > 1 && FPosition + 1 < FFolders.size(); }
    // Steps the position and gives the folder to open; the caller checks CanGoBack/CanGoForward.
    TFolderId GoBack();
    TFolderId GoForward();

    const std::vector<TFolderId> &Folders() const { return FFolders; }
    size_t Position() const { return FPosition; }

private:
    std::vector<TFolderId> FFolders;
    size_t FPosition = 0;
};
