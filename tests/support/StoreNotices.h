#pragma once
// Helpers for tests of the mail store's notices: a receiver that records every notice posted to
// it, a wait that runs the event loop until a condition holds, and the delivery of every notice
// due so far, after which a test can check what was not told.
#include "platform/mailstore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>

#include <functional>
#include <vector>

namespace testenv {

struct TNotice {
    int Type = 0;
    TFolderId Folder = FOLDERID_NONE;
    int Kind = 0;
    TFolderId OldId = FOLDERID_NONE, NewId = FOLDERID_NONE;
    std::vector<TMessageId> Ids;
};

class TNoticeLog : public QObject
{
public:
    std::vector<TNotice> Notices;

    bool event(QEvent *e) override
    {
        TakeOverStoreNotice(e); // a notice posted by one of the store's threads
        if (e->type() < QEvent::Type(WM_FOLDERNOTIFY) || e->type() > QEvent::Type(WM_MARKEDASUNREAD))
            return QObject::event(e);
        const auto *n = static_cast<const TStoreNoticeEvent *>(e);
        Notices.push_back({int(e->type()), n->folderId, n->notifyType, n->oldId, n->newId, n->ids});
        return true;
    }

    // Notices of Type (and, for folder notices, of Kind when given).
    std::vector<TNotice> of(int Type, int Kind = -1) const
    {
        std::vector<TNotice> out;
        for (const TNotice &n : Notices)
            if (n.Type == Type && (Kind < 0 || n.Kind == Kind))
                out.push_back(n);
        return out;
    }
    // All message ids of notices of Type.
    std::vector<TMessageId> ids(int Type) const
    {
        std::vector<TMessageId> out;
        for (const TNotice &n : Notices)
            if (n.Type == Type)
                out.insert(out.end(), n.Ids.begin(), n.Ids.end());
        return out;
    }
};

// Runs the event loop until Condition holds or TimeoutMs passes; returns Condition(). The limit
// only keeps a broken program from hanging the test.
inline bool waitUntil(const std::function<bool()> &Condition, int TimeoutMs = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!Condition()) {
        if (t.elapsed() > TimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Delivers the events posted to this thread so far, and those that their handlers post in turn
// (Hops deep): whatever they lead to has happened when it returns.
inline void deliverPosted(int Hops = 3)
{
    for (int i = 0; i < Hops; ++i)
        QCoreApplication::sendPostedEvents();
}

// Delivers every notice of the store about what happened so far (our own calls, and other
// programs' changes to the disk, which the kernel queued on the store's watch when they were
// made). Each call of the store reads the watch's queued events and posts their notices before
// it answers, so one call and the delivery of what it posted are enough: a notice that has not
// come by then is not coming.
inline void deliverNotices(IStoreNamespace &Store)
{
    FOLDERPROPS props;
    Store.GetFolderProperties(FOLDERID_ROOT, 0, props);
    deliverPosted();
}

// Runs the event loop for Ms. (A pause proves nothing on a loaded machine: deliverNotices and
// deliverPosted say when everything due has come.)
inline void settle(int Ms = 300)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < Ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
}

} // namespace testenv
