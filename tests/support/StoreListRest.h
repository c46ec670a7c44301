#pragma once
// Brings a store message list to rest, so that a test can check what did not happen to it.
#include "store/OEItems.h"
#include "store/ParserThread.h"
#include "support/StoreNotices.h"

namespace testenv {

// Everything under way in List has come to its end when this returns true: a posted folder
// switch and its load, the store's notices about what happened so far (a call on the list's own
// connection reads the watch's queued events and posts their notices) and the rows they queued,
// which the parser thread has placed (its finish marker, queued behind them, has been reached).
// Not for a list whose parser a test holds up.
inline bool listAtRest(TOeMesgItems &List)
{
    deliverPosted();
    if (!waitUntil([&] { return !List.Loading(); }))
        return false;
    if (IStoreFolder *open = List.Folders().StoreFolder()) {
        FOLDERPROPS props;
        open->GetFolderProperties(props);
    }
    deliverPosted();
    TParserThread *parser = List.Parser();
    parser->WaitFinished(0); // a load's finish that nobody waited for
    // Twice: the first finish reached may be a load's own, queued before the rows that the
    // notices queued; the second marker is queued behind them.
    for (int i = 0; i < 2; ++i) {
        parser->Finish();
        if (!parser->WaitFinished(30000))
            return false;
    }
    deliverPosted();
    return true;
}

} // namespace testenv
