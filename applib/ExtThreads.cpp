#include "applib/ExtThreads.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QtGlobal>
#include <cassert>
#include <map>

namespace {

// Static initialisation runs on the thread that starts the program.
const std::thread::id g_MainThreadId = std::this_thread::get_id();

std::atomic<TThreadManager *> g_Manager{nullptr};

// Makes the manager on first use and frees it with the program's static objects.
struct TManagerHolder
{
    TManagerHolder() { g_Manager.store(new TThreadManager, std::memory_order_release); }
    ~TManagerHolder() { delete g_Manager.load(std::memory_order_acquire); }
};

// Queues an exception for the main thread, except EBreakThread, which only ends work quietly.
void QueueUnlessBreak(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EBreakThread &) {
    } catch (...) {
        QueueException(std::current_exception());
    }
}

// Who waits for whose end in WaitFor: waiting thread -> awaited thread.
std::mutex g_WaitsMutex;
std::map<std::thread::id, std::thread::id> g_Waits;

// Notes that the calling thread waits for Awaited for the life of the object.
class TWaitNote
{
public:
    explicit TWaitNote(std::thread::id Awaited)
    {
        std::lock_guard lock(g_WaitsMutex);
        g_Waits[std::this_thread::get_id()] = Awaited;
    }
    ~TWaitNote()
    {
        std::lock_guard lock(g_WaitsMutex);
        g_Waits.erase(std::this_thread::get_id());
    }
    TWaitNote(const TWaitNote &) = delete;
    TWaitNote &operator=(const TWaitNote &) = delete;
};

} // namespace

bool MainThreadWaitsFor(std::thread::id Thread)
{
    std::lock_guard lock(g_WaitsMutex);
    std::thread::id current = g_MainThreadId;
    // Each thread waits for at most one other, so the chain has no more links than the map.
    for (size_t step = 0; step <= g_Waits.size(); ++step) {
        const auto it = g_Waits.find(current);
        if (it == g_Waits.end())
            return false;
        if (it->second == Thread)
            return true;
        current = it->second;
    }
    return false;
}

std::thread::id MainThreadId()
{
    return g_MainThreadId;
}

bool IsMainThread()
{
    return std::this_thread::get_id() == g_MainThreadId;
}

TThreadManager *ThreadManager()
{
    static TManagerHolder holder;
    return g_Manager.load(std::memory_order_acquire);
}

// ------------------------------------------------------------------------------------------
// TThreadRefBase

TThreadRefBase::~TThreadRefBase()
{
    {
        std::unique_lock lock(m_Mutex);
        TExtThread *thread = m_Thread.load(std::memory_order_acquire);
        if (thread && thread->ThreadId() == std::this_thread::get_id()) {
            // Going away on its own worker, which cannot wait for itself: the worker is cut
            // loose from this variable (it must not touch it any more), asked to stop, and
            // frees itself when its work ends.
            thread->m_Ref = nullptr;
            thread->m_FreeOnTerminate = true;
            m_Thread.store(nullptr, std::memory_order_release);
            lock.unlock();
            thread->Terminate();
            return;
        }
    }
    // A worker must not outlive the variable it clears when it ends.
    FreeThread(*this, true);
}

// ------------------------------------------------------------------------------------------
// TExtThread

TExtThread::TExtThread(TThreadRefBase *Ref, bool CreateSuspended, TNotifyEvent OnExecute)
    : OnExecute(std::move(OnExecute)), m_Ref(Ref), m_CreateSuspended(CreateSuspended)
{
    if (m_Ref) {
        std::lock_guard lock(m_Ref->m_Mutex);
        m_Ref->m_Thread.store(this, std::memory_order_release);
    }
}

TExtThread::~TExtThread()
{
    const bool onItself = ThreadId() == std::this_thread::get_id();
    if (onItself) {
        // Freeing itself at its end: the std::thread cannot join itself.
        std::lock_guard lock(m_Mutex);
        if (m_Thread.joinable())
            m_Thread.detach();
    } else {
        // Deleted directly while it may still run: stop it and wait, and make sure it does not
        // free itself as well.
        {
            std::lock_guard lock(DecisionMutex());
            m_FreeOnTerminate = false;
        }
        Terminate();
        WaitFor();
    }
    if (TThreadManager *manager = ThreadManager())
        manager->UnregisterThread(this);
    if (m_Ref) {
        std::lock_guard lock(m_Ref->m_Mutex);
        if (m_Ref->m_Thread.load(std::memory_order_relaxed) == this)
            m_Ref->m_Thread.store(nullptr, std::memory_order_release);
        m_Ref->m_Cleared.notify_all();
    }
}

std::mutex &TExtThread::DecisionMutex()
{
    return m_Ref ? m_Ref->m_Mutex : m_Mutex;
}

void TExtThread::AfterConstruction()
{
    if (TThreadManager *manager = ThreadManager())
        manager->Add(this);
    if (!m_CreateSuspended) {
        Start();
        std::this_thread::yield(); // give the new thread a first time slice
    }
}

void TExtThread::Start()
{
    std::lock_guard lock(m_Mutex);
    if (m_Started)
        return;
    m_Started = true;
    m_Thread = std::thread([this] { ThreadProc(); });
    m_ThreadId.store(m_Thread.get_id(), std::memory_order_release);
}

bool TExtThread::Suspended() const
{
    std::lock_guard lock(m_Mutex);
    return !m_Started;
}

void TExtThread::Terminate()
{
    m_Terminated.store(true, std::memory_order_release);
}

void TExtThread::WaitFor()
{
    if (ThreadId() == std::this_thread::get_id())
        return;
    std::thread thread;
    {
        std::lock_guard lock(m_Mutex);
        thread = std::move(m_Thread);
    }
    if (thread.joinable()) {
        const TWaitNote note(thread.get_id());
        thread.join();
    }
}

bool TExtThread::FreeOnTerminate() const
{
    std::lock_guard lock(const_cast<TExtThread *>(this)->DecisionMutex());
    return m_FreeOnTerminate;
}

void TExtThread::SetFreeOnTerminate(bool value)
{
    std::lock_guard lock(DecisionMutex());
    m_FreeOnTerminate = value;
}

void TExtThread::Break()
{
    Terminate();
    if (std::this_thread::get_id() == ThreadId() && !Finished())
        throw EBreakThread();
}

void TExtThread::CheckBreak()
{
    if (Terminated())
        Break();
    else if (OnCheck)
        OnCheck(this);
}

void TExtThread::Execute()
{
    if (OnBefore)
        OnBefore(this);
    try {
        try {
            DoExecute();
        } catch (const EBreakThread &) {
        }
    } catch (...) {
        // OnAfter runs in all cases; should it fail as well, both errors are queued.
        const std::exception_ptr error = std::current_exception();
        try {
            if (OnAfter)
                OnAfter(this);
        } catch (...) {
            QueueUnlessBreak(std::current_exception());
        }
        std::rethrow_exception(error);
    }
    if (OnAfter)
        OnAfter(this);
    m_Finished.store(true, std::memory_order_release);
}

void TExtThread::DoExecute()
{
    if (OnExecute)
        OnExecute(this);
}

void TExtThread::DoTerminate()
{
    m_Finished.store(true, std::memory_order_release);
}

void TExtThread::ThreadProc()
{
    {
        // Start stores the std::thread under this lock: wait until it has, so that a thread
        // that ends at once does not free itself while Start still writes to it.
        std::lock_guard lock(m_Mutex);
    }
    // No exception leaves the thread: other errors become texts for the main thread.
    try {
        Execute();
    } catch (...) {
        QueueUnlessBreak(std::current_exception());
    }
    try {
        DoTerminate();
    } catch (...) {
        QueueUnlessBreak(std::current_exception());
    }
    m_Finished.store(true, std::memory_order_release);
    // The worker leaves the registry (and its thread objects go) while its thread still exists:
    // once the thread has ended, the system may give its id to a new thread, which must find
    // neither this worker nor its objects. The destructor then has nothing left to unregister.
    try {
        if (TThreadManager *manager = ThreadManager())
            manager->UnregisterThread(this);
    } catch (...) {
        QueueUnlessBreak(std::current_exception());
    }
    bool freeItself;
    {
        // One decision, under the lock FreeThread takes: either FreeThread took the worker over
        // before this point (and frees it), or the worker frees itself (and FreeThread waits).
        std::lock_guard lock(DecisionMutex());
        m_Ended = true;
        freeItself = m_FreeOnTerminate;
    }
    if (freeItself)
        delete this;
}

void FreeThread(TThreadRefBase &Ref, bool Break)
{
    std::unique_lock lock(Ref.m_Mutex);
    TExtThread *thread = Ref.m_Thread.load(std::memory_order_acquire);
    if (!thread)
        return;
    assert(thread->m_Ref == &Ref && "FreeThread with a variable the worker was not made with");
    if (thread->ThreadId() == std::this_thread::get_id()) {
        // On the worker itself: it cannot wait for its own end. Ask it to stop; it frees itself.
        thread->m_FreeOnTerminate = true;
        lock.unlock();
        thread->Terminate();
        return;
    }
    if (thread->m_Ended && thread->m_FreeOnTerminate) {
        // It has ended and is freeing itself: wait until its destructor has cleared Ref.
        Ref.m_Cleared.wait(lock, [&Ref] { return Ref.m_Thread.load(std::memory_order_acquire) == nullptr; });
        return;
    }
    thread->m_FreeOnTerminate = false;
    lock.unlock();
    if (Break)
        thread->Break();
    // A worker that never started and is asked to stop has nothing to unwind: it is not started
    // just to be stopped. Without Break its work runs to its end first.
    if (thread->Suspended() && !Break)
        thread->Start();
    thread->WaitFor();
    delete thread; // clears Ref
}

void CheckThreadBreak()
{
    if (IsMainThread())
        return;
    TThreadManager *manager = ThreadManager();
    if (!manager)
        return;
    if (TExtThread *thread = manager->FindCurrentThread())
        thread->CheckBreak();
}

void QueueException(std::exception_ptr Error)
{
    if (TThreadManager *manager = ThreadManager())
        manager->QueueException(Error);
    else
        qWarning("%s", qPrintable(ExceptionText(Error)));
}

// ------------------------------------------------------------------------------------------
// TDispatchThread

TDispatchThread::TDispatchThread(TThreadRefBase *Ref, bool CreateSuspended, TDispatchTarget *Target)
    : TExtThread(Ref, CreateSuspended), m_Target(Target)
{
}

TDispatchThread::~TDispatchThread()
{
    // Deleted directly while its loop may still run: stop it before the queue goes away.
    if (ThreadId() != std::this_thread::get_id()) {
        SetFreeOnTerminate(false);
        Terminate();
        WaitFor();
    }
}

bool TDispatchThread::PostToThread(int Msg)
{
    // Notified under the lock: the message may end the loop (and a self-freeing thread with it)
    // as soon as the lock is free, and the poster must not touch the thread after that.
    std::lock_guard lock(m_QueueMutex);
    if (m_Closed)
        return false;
    m_Queue.push_back(Msg);
    m_QueueChanged.notify_one();
    return true;
}

void TDispatchThread::Break()
{
    PostToThread(WM_QUIT);
    TExtThread::Break();
}

void TDispatchThread::Terminate()
{
    TExtThread::Terminate();
    // Under the lock, so that a loop about to wait sees the flag or gets the wake-up.
    std::lock_guard lock(m_QueueMutex);
    m_QueueChanged.notify_all();
}

void TDispatchThread::DoExecute()
{
    struct TCloseQueue
    {
        TDispatchThread &thread;
        ~TCloseQueue()
        {
            std::lock_guard lock(thread.m_QueueMutex);
            thread.m_Closed = true;
            thread.m_Queue.clear();
        }
    } close{*this};
    WndProc(WM_DISPATCH_STARTED);
    m_LoopStarted.store(true, std::memory_order_release);
    MessageLoop();
    WndProc(WM_DISPATCH_STOPPING);
}

void TDispatchThread::MessageLoop()
{
    while (!Terminated()) {
        while (!Terminated() && ProcessMessage()) {
        }
        if (!Terminated())
            WaitMessage();
    }
}

bool TDispatchThread::ProcessMessage()
{
    int msg;
    {
        std::lock_guard lock(m_QueueMutex);
        if (m_Queue.empty())
            return false;
        msg = m_Queue.front();
        m_Queue.pop_front();
    }
    if (msg == WM_QUIT)
        Terminate();
    if (!Terminated()) {
        try {
            WndProc(msg);
        } catch (const EBreakThread &) {
            Terminate();
        } catch (...) {
            // A failing work item does not stop the thread.
            QueueException(std::current_exception());
        }
    }
    return true;
}

void TDispatchThread::WaitMessage()
{
    std::unique_lock lock(m_QueueMutex);
    m_QueueChanged.wait(lock, [this] { return !m_Queue.empty() || Terminated(); });
}

void TDispatchThread::WndProc(int Msg)
{
    Dispatch(Msg);
    if (m_Target)
        m_Target->DispatchMessage(Msg);
}

bool TDispatchThread::Dispatch(int)
{
    return false;
}

// ------------------------------------------------------------------------------------------
// TThreadManager

TThreadManager::TThreadManager() = default;

TThreadManager::~TThreadManager()
{
    TThreadManager *self = this;
    g_Manager.compare_exchange_strong(self, nullptr);
    // Workers are not owned: forget them without the freeing notification of the base.
    TWriteLock lock(*this);
    m_List.clear();
}

void TThreadManager::Notify(TExtThread *Ptr, TListNotification Action)
{
    if (OnNotify)
        OnNotify(Ptr, Action);
}

void TThreadManager::UnregisterThread(TExtThread *Thread)
{
    if (Remove(Thread) < 0)
        return;
    TReadLock lists(ThreadLists);
    const auto &all = ThreadLists.List();
    for (size_t i = all.size(); i-- > 0;) {
        TThreadObjectList *list = all[i];
        TWriteLock lock(*list);
        for (int j = list->Count() - 1; j >= 0; --j) {
            if (static_cast<TThreadObject *>(list->Items(j))->Thread == Thread) {
                list->Delete(j);
                break;
            }
        }
    }
}

TExtThread *TThreadManager::FindCurrentThread() const
{
    const auto self = std::this_thread::get_id();
    TReadLock lock(*this);
    for (TExtThread *thread : m_List)
        if (thread->ThreadId() == self)
            return thread;
    return nullptr;
}

void TThreadManager::QueueException(std::exception_ptr Error)
{
    QueueMessage(ExceptionText(Error));
}

void TThreadManager::QueueMessage(const QString &S)
{
    TWriteLock lock(*this);
    m_Errors.append(S);
    // Posted under the lock: SetErrorReceiver waits for it, so once it has returned, nothing is
    // posted to the old receiver any more.
    QObject *receiver = m_ErrorReceiver ? m_ErrorReceiver : QCoreApplication::instance();
    if (receiver)
        QCoreApplication::postEvent(receiver, new QEvent(static_cast<QEvent::Type>(WM_THREAD_ERRORS)));
}

int TThreadManager::ErrorCount() const
{
    TReadLock lock(*this);
    return static_cast<int>(m_Errors.size());
}

bool TThreadManager::PopMessage(QString &S)
{
    TWriteLock lock(*this);
    if (m_Errors.isEmpty()) {
        S.clear();
        return false;
    }
    S = m_Errors.takeFirst();
    return true;
}

void TThreadManager::SetErrorReceiver(QObject *Receiver)
{
    TWriteLock lock(*this);
    m_ErrorReceiver = Receiver;
}

// ------------------------------------------------------------------------------------------
// TThreadObject, TThreadObjectList

TThreadObject::TThreadObject(TSyncItems *Owner)
    : TSyncItem(Owner)
{
}

TSyncItem *TThreadObject::NewInstance(TSyncItems *Owner) const
{
    return new TThreadObject(Owner);
}

TThreadObjectList::TThreadObjectList(TObjectClass ObjectClass)
    : m_ObjectClass(std::move(ObjectClass))
{
    // The main thread's object belongs to no worker, whichever thread makes the list: it stays
    // as long as the list.
    m_MainObject = MakeObject(MainThreadId(), nullptr);
    if (TThreadManager *manager = ThreadManager())
        manager->ThreadLists.Add(this);
}

TThreadObjectList::~TThreadObjectList()
{
    if (TThreadManager *manager = ThreadManager())
        manager->ThreadLists.Remove(this);
    Clear();
}

TThreadObject *TThreadObjectList::MakeObject(std::thread::id threadId, TExtThread *thread)
{
    std::unique_ptr<TThreadObject> object(m_ObjectClass ? m_ObjectClass(this) : new TThreadObject(this));
    object->ThreadId = threadId;
    object->Thread = thread;
    Add(object.get());
    return object.release();
}

TThreadObject *TThreadObjectList::NewThreadObject()
{
    // Asked before this list's lock is taken: the registry's lock is never waited for while a
    // thread-object list is locked.
    TThreadManager *manager = ThreadManager();
    TExtThread *thread = manager ? manager->FindCurrentThread() : nullptr;
    TThreadObject *object = MakeObject(std::this_thread::get_id(), thread);
    if (OnCreateObject)
        OnCreateObject(this, object);
    return object;
}

TThreadObject *TThreadObjectList::CurrentObject()
{
    if (IsMainThread())
        return m_MainObject;
    const auto self = std::this_thread::get_id();
    {
        TReadLock lock(*this);
        for (int i = 0; i < Count(); ++i) {
            auto *object = static_cast<TThreadObject *>(Items(i));
            if (object->ThreadId == self)
                return object;
        }
    }
    return NewThreadObject();
}

// ------------------------------------------------------------------------------------------
// ProcessOneMessage

bool ProcessOneMessage()
{
    // The calling thread's event dispatcher: the main thread's for the GUI; none on a plain
    // worker thread.
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher)
        return false;
    return dispatcher->processEvents(QEventLoop::AllEvents);
}
