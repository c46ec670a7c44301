#pragma once
// Helpers for tests of the mail store's notices: a receiver that records every notice posted to
// it, and a wait that runs the event loop until a condition holds.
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

// Runs the event loop until Condition holds or TimeoutMs passes; returns Condition(). The bound
// is long: it only costs time when the condition never comes, and a loaded machine is slow.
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

// Runs the event loop for Ms, so that anything still to come arrives.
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
