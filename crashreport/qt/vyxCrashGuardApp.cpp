#include "crashreport/qt/vyxCrashGuardApp.h"

#include "crashreport/support/vyxTools.h"
#include "crashreport/capture/vyxDispatch.h"
#include "crashreport/capture/vyxHooks.h"

#include <QEvent>
#include <QEventLoop>
#include <QSocketNotifier>

#include <deque>
#include <mutex>
#include <poll.h>

namespace vyx {

namespace {

// The reporter's messages to the main thread wait in this queue, under its own lock; a Qt event
// only wakes the main thread's loop to take them.
std::mutex gQueueLock;
std::deque<TPostedMsg> gQueue;

QEvent::Type WakeEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class TMsgReceiver : public QObject
{
public:
    bool event(QEvent *Event) override
    {
        if (Event->type() != WakeEventType())
            return QObject::event(Event);
        for (;;) {
            TPostedMsg msg;
            {
                std::lock_guard<std::mutex> guard(gQueueLock);
                if (gQueue.empty())
                    break;
                msg = std::move(gQueue.front());
                gQueue.pop_front();
            }
            RunMsgHandlers(msg);
        }
        return true;
    }
};

TMsgReceiver *gReceiver = nullptr;

// Called on any thread (the reporter's handler thread, its freeze watch).
void PostToMainThreadLoop(TPostedMsg Msg)
{
    {
        std::lock_guard<std::mutex> guard(gQueueLock);
        gQueue.push_back(std::move(Msg));
    }
    QCoreApplication::postEvent(gReceiver, new QEvent(WakeEventType()));
}

bool Readable(int Fd)
{
    pollfd p{Fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// The main thread's wait for its report: its windows go on working meanwhile. A quit of the
// application ends the wait early; the eventfd stays the request's until the handler thread
// has signalled it.
void WaitInOwnLoop(int EventFd)
{
    if (Readable(EventFd))
        return;
    QEventLoop loop;
    QSocketNotifier notifier(EventFd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    if (!Readable(EventFd))
        loop.exec();
}

} // namespace

TCrashGuardApp::TCrashGuardApp(int &Argc, char **Argv) : QApplication(Argc, Argv)
{
    gReceiver = new TMsgReceiver;
    InstallMsgPoster(PostToMainThreadLoop);
    InstallMainThreadHandler();
    SetMainThreadWaiter(WaitInOwnLoop);
}

TCrashGuardApp::~TCrashGuardApp()
{
    SetMainThreadWaiter(nullptr);
    RemoveMainThreadHandler();
    RemoveMsgPoster();
    delete gReceiver;
    gReceiver = nullptr;
}

bool TCrashGuardApp::notify(QObject *Receiver, QEvent *Event)
{
    // The pause point of the main thread.
    WaitIfPaused();
    try {
        return QApplication::notify(Receiver, Event);
    } catch (...) {
        TExceptionRequest request;
        request.Source = srcEventHandler;
        request.CanContinue = true;
        request.Sender = Receiver;
        request.Object = std::current_exception();
        TDAPreStackItem frames;
        TakeThrowSite(request, frames);
        // Without a reporter the exception goes on as it would without this class; with one
        // that did not report it (the main thread is running the reporter's handlers) the
        // event is dropped.
        if (!DispatchException(request, &frames) && !HandlerThreadRunning())
            throw;
    }
    return false;
}

} // namespace vyx
