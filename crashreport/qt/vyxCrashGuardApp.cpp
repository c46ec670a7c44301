#include "crashreport/qt/vyxCrashGuardApp.h"

#include "crashreport/support/vyxTools.h"
#include "crashreport/vyxDispatch.h"
#include "crashreport/vyxHooks.h"

#include <QEvent>
#include <QEventLoop>
#include <QSocketNotifier>

#include <poll.h>

namespace {

// A message of the reporter's handler table, carried to the main thread as a Qt event.
class TPostedMsgEvent : public QEvent
{
public:
    static QEvent::Type TypeId()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    explicit TPostedMsgEvent(TPostedMsg Msg) : QEvent(TypeId()), FMsg(std::move(Msg)) {}
    const TPostedMsg &Msg() const { return FMsg; }

private:
    TPostedMsg FMsg;
};

class TMsgReceiver : public QObject
{
public:
    bool event(QEvent *Event) override
    {
        if (Event->type() != TPostedMsgEvent::TypeId())
            return QObject::event(Event);
        RunMsgHandlers(static_cast<TPostedMsgEvent *>(Event)->Msg());
        return true;
    }
};

TMsgReceiver *gReceiver = nullptr;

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
    InstallMsgPoster([](TPostedMsg Msg) {
        QCoreApplication::postEvent(gReceiver, new TPostedMsgEvent(std::move(Msg)));
    });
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
        TThrowSite site;
        if (FindThrowSite(ThrownObject(request.Object), site)) {
            for (int i = 0; i < site.FrameCount; ++i)
                frames.push_back({true, site.Frames[i]});
            request.Address = site.ThrowAddress;
        }
        // Without a reporter the exception goes on as it would without this class; with one
        // that did not report it (the main thread is running the reporter's handlers) the
        // event is dropped.
        if (!DispatchException(request, &frames) && !HandlerThreadRunning())
            throw;
    }
    return false;
}
