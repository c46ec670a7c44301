#pragma once
// Worker threads, dispatch threads and the thread manager.
//
// - TExtThread: a worker that runs OnExecute (or an override of DoExecute) on its own std::thread
//   and is stopped cooperatively: Break / CheckBreak raise EBreakThread on the worker itself,
//   which unwinds its work quietly.
// - TDispatchThread: a worker with its own message queue and loop; other threads post message
//   numbers to it (PostToThread) and a TDispatchTarget handles them on the worker.
// - TThreadManager: the one process-wide registry of workers; carries the error texts of
//   workers to the main thread (WM_THREAD_ERRORS, a posted Qt event).
// - TThreadObjectList: one object per thread, dropped when its worker ends.
//
// Workers are made with NewThread<T>(...) and stopped and freed with FreeThread(Ref, Break).
// The thread core uses std primitives only, so ThreadSanitizer sees all of its synchronisation.
#include "applib/ListsThread.h"
#include "platform/Exceptions.h"

#include <QEvent>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class QObject;

// Message numbers (posted Qt events and dispatch-thread messages).
constexpr int WM_QUIT = 0x0012; // ends a dispatch thread's loop
constexpr int WM_THREAD_ERRORS = QEvent::User + 151;
constexpr int WM_DISPATCH_STARTED = QEvent::User + 157;
constexpr int WM_DISPATCH_STOPPING = QEvent::User + 158;

// Raised to unwind a stopping worker's work; carries no message and is never shown.
class EBreakThread : public EVoxtrailError
{
public:
    EBreakThread() = default;
};

// Abandons one pass of a watching thread.
class EBreakPlan : public EVoxtrailError
{
public:
    using EVoxtrailError::EVoxtrailError;
};

// The main (GUI) thread: the thread that started the program.
std::thread::id MainThreadId();
bool IsMainThread();

// Whether the main thread is waiting for the end of Thread, directly or through a chain of
// workers each waiting for the next (waits in TExtThread::WaitFor, which FreeThread uses). A
// worker that wants something done on the main thread asks this before it waits for that: while
// it holds, the main thread cannot get to it.
bool MainThreadWaitsFor(std::thread::id Thread);

class TExtThread;
class TThreadManager;
class TThreadObjectList;

// The owner's variable that holds a worker. The worker sets it when it is made and clears it
// when it is destroyed (also when it frees itself), so the owner can always tell whether its
// worker exists. Destroying the variable stops and frees a worker it still holds (destroyed on
// that worker itself, it asks it to stop and lets it free itself).
class TThreadRefBase
{
public:
    TThreadRefBase() = default;
    ~TThreadRefBase();
    TThreadRefBase(const TThreadRefBase &) = delete;
    TThreadRefBase &operator=(const TThreadRefBase &) = delete;

    TExtThread *Thread() const { return m_Thread.load(std::memory_order_acquire); }
    explicit operator bool() const { return Thread() != nullptr; }

private:
    friend class TExtThread;
    friend void FreeThread(TThreadRefBase &Ref, bool Break);

    // Guards the choice between a worker freeing itself and FreeThread freeing it; it lives in
    // the variable, not in the worker, so that it outlives a worker that frees itself.
    std::mutex m_Mutex;
    std::condition_variable m_Cleared;
    std::atomic<TExtThread *> m_Thread{nullptr};
};

template <class T>
class TThreadRef : public TThreadRefBase
{
public:
    T *get() const { return static_cast<T *>(Thread()); }
    T *operator->() const { return get(); }
};

class TExtThread
{
public:
    using TNotifyEvent = std::function<void(TExtThread *Sender)>;

    // Ref: the owner's variable (may be null for a worker nobody frees: it frees itself). The
    // thread runs once AfterConstruction is called (NewThread does that), unless CreateSuspended.
    TExtThread(TThreadRefBase *Ref, bool CreateSuspended, TNotifyEvent OnExecute = {});
    // Clears the owner's variable and unregisters (which drops the worker's thread objects); a
    // worker whose thread ran was already unregistered when its work ended, before its thread id
    // could go to a new thread. Destroy a worker through FreeThread, or let it free itself.
    virtual ~TExtThread();
    TExtThread(const TExtThread &) = delete;
    TExtThread &operator=(const TExtThread &) = delete;

    // Registers with the manager, then starts the thread unless it was made suspended.
    void AfterConstruction();
    // Starts a suspended thread (does nothing once started).
    void Start();
    bool Suspended() const;

    // Asks the work to stop (it notices at its next CheckBreak).
    virtual void Terminate();
    bool Terminated() const { return m_Terminated.load(std::memory_order_acquire); }
    // Set when the work is over.
    bool Finished() const { return m_Finished.load(std::memory_order_acquire); }
    // Waits until the thread has ended (nothing on the thread itself or before it started).
    void WaitFor();
    bool FreeOnTerminate() const;
    void SetFreeOnTerminate(bool value);
    std::thread::id ThreadId() const { return m_ThreadId.load(std::memory_order_acquire); }

    // Terminate; on the worker itself, while its work runs, also raises EBreakThread. Called from
    // another thread it never raises. (From another thread, call into a worker only while it
    // cannot free itself: made suspended with SetFreeOnTerminate(false), or through FreeThread.)
    virtual void Break();
    // When Terminated: Break (raising on the worker itself); otherwise OnCheck.
    virtual void CheckBreak();

    TNotifyEvent OnExecute;
    TNotifyEvent OnBefore;
    TNotifyEvent OnAfter;
    TNotifyEvent OnCheck;

protected:
    // OnBefore; DoExecute with EBreakThread caught; OnAfter in all cases; Finished.
    virtual void Execute();
    // Runs the work: OnExecute; descendants override it.
    virtual void DoExecute();
    // The termination step, on the thread after Execute: sets Finished.
    virtual void DoTerminate();

private:
    friend class TThreadRefBase;
    friend void FreeThread(TThreadRefBase &Ref, bool Break);
    void ThreadProc();
    std::mutex &DecisionMutex();

    TThreadRefBase *m_Ref;
    const bool m_CreateSuspended;
    mutable std::mutex m_Mutex; // start, join and (without a Ref) the self-free decision
    std::thread m_Thread;
    std::mutex m_JoinMutex;
    bool m_Started = false;
    bool m_FreeOnTerminate = true; // under DecisionMutex()
    bool m_Ended = false;          // under DecisionMutex()
    std::atomic<std::thread::id> m_ThreadId{};
    std::atomic<bool> m_Terminated{false};
    std::atomic<bool> m_Finished{false};
};

// Makes a worker of class T with the given constructor arguments and starts it (unless it was
// made suspended). Descendants' constructors run before the thread starts.
template <class T, class... TArgs>
T *NewThread(TArgs &&...args)
{
    T *thread = new T(std::forward<TArgs>(args)...);
    thread->AfterConstruction();
    return thread;
}

// Stops and frees the worker held in Ref (nothing when Ref holds none); Ref is empty afterwards.
// Break: ask the work to stop first (a dispatch thread also leaves its loop); a worker that never
// started is then freed without running. Without Break, a suspended worker is started and its
// work runs to its end. A worker that has already ended and frees itself is not touched:
// FreeThread waits until it has gone. Called on the worker itself it only asks it to stop; the
// worker then frees itself.
void FreeThread(TThreadRefBase &Ref, bool Break);

// For long work on any thread: on a worker that was asked to stop, raises EBreakThread (after
// the worker's OnCheck otherwise); nothing on the main thread or on threads that are not workers.
void CheckThreadBreak();

// Queues the text of an exception for the main thread.
void QueueException(std::exception_ptr Error);

// Receives the messages of a dispatch thread, on that thread.
class TDispatchTarget
{
public:
    virtual ~TDispatchTarget() = default;
    // Handles message Msg; true when it did. Exceptions are queued for the main thread, except
    // EBreakThread, which stops the dispatch thread.
    virtual bool DispatchMessage(int Msg) = 0;
};

class TDispatchThread : public TExtThread
{
public:
    // Target: receives the messages (may be null); it must outlive the thread.
    TDispatchThread(TThreadRefBase *Ref, bool CreateSuspended, TDispatchTarget *Target);
    ~TDispatchThread() override;

    // Posts message Msg; the target handles it on the worker. Work requests carry no data: the
    // poster leaves it in the target first. Messages posted before the loop starts wait for it;
    // false once the loop has ended.
    bool PostToThread(int Msg);
    // Set just before the message loop begins.
    bool Started() const { return m_LoopStarted.load(std::memory_order_acquire); }
    TDispatchTarget *Target() const { return m_Target; }

    // Posts WM_QUIT, then the inherited Break.
    void Break() override;
    // Also wakes the loop so it notices.
    void Terminate() override;

protected:
    // WM_DISPATCH_STARTED, the loop, WM_DISPATCH_STOPPING, all on the worker.
    void DoExecute() override;
    // Until Terminated: handle what is queued, then wait for more.
    virtual void MessageLoop();
    // The thread's own handlers (Dispatch), then the target's.
    virtual void WndProc(int Msg);
    // The thread's own message handlers; the base handles none.
    virtual bool Dispatch(int Msg);
    // Takes one message and handles it; false when none was queued.
    bool ProcessMessage();
    // Waits until a message is queued or the thread is terminated.
    void WaitMessage();

private:
    TDispatchTarget *const m_Target;
    std::mutex m_QueueMutex;
    std::condition_variable m_QueueChanged;
    std::deque<int> m_Queue;
    bool m_Closed = false;
    std::atomic<bool> m_LoopStarted{false};
};

// The registry of workers and the queue of error texts for the main thread. One instance per
// process, from ThreadManager(); it is null after the program's static objects were destroyed,
// and every caller checks for that.
class TThreadManager : public TSyncList<TExtThread>
{
public:
    TThreadManager();
    ~TThreadManager() override;

    // The registered worker running the calling thread, null when none.
    TExtThread *FindCurrentThread() const;

    // Unregisters a worker (its thread does this when its work has ended, its destructor for a
    // worker that never ran), then deletes its object from every thread-object list. The
    // objects are dropped after the registry's lock is released, so a thread that holds a
    // thread-object list's lock and asks the registry cannot deadlock with this. Workers
    // themselves are never freed here.
    void UnregisterThread(TExtThread *Thread);

    // Queues the exception's text (see ExceptionText) for the main thread.
    void QueueException(std::exception_ptr Error);
    // Queues S and posts WM_THREAD_ERRORS to the error receiver (the application object unless
    // another receiver was set), even while the main thread runs a modal loop.
    void QueueMessage(const QString &S);
    int ErrorCount() const;
    // Takes the first queued text; false (and S empty) when none is queued.
    bool PopMessage(QString &S);

    // The object on the main thread that gets WM_THREAD_ERRORS and drains the queue with
    // PopMessage; null means the application object. Clear it before the receiver is destroyed.
    void SetErrorReceiver(QObject *Receiver);

    // The live TThreadObjectList objects.
    TSynchronizerList<TThreadObjectList> ThreadLists;

protected:
    // The registry does not own the workers: nothing is freed on removal.
    void Notify(TExtThread *Ptr, TListNotification Action) override;

private:
    QStringList m_Errors;
    QObject *m_ErrorReceiver = nullptr;
};

// The process-wide manager, made on first use; null once it was destroyed at exit.
TThreadManager *ThreadManager();

// One object per thread, kept in a TThreadObjectList.
class TThreadObject : public TSyncItem
{
public:
    explicit TThreadObject(TSyncItems *Owner);
    TSyncItem *NewInstance(TSyncItems *Owner) const override;

    std::thread::id ThreadId;      // set before the object enters its list
    TExtThread *Thread = nullptr;  // the registered worker of that thread, null for others
};

// A list of one object per thread: MainObject for the main thread, and objects made on first
// use for other threads. A worker's object is deleted when the worker is unregistered (when its
// work has ended, or when it is freed without having run); an object
// of a thread that is not a worker stays until the list is destroyed.
class TThreadObjectList : public TSyncItems
{
public:
    using TObjectClass = std::function<TThreadObject *(TThreadObjectList *Owner)>;
    using TCreateObjectEvent = std::function<void(TThreadObjectList *Sender, TThreadObject *Item)>;

    // ObjectClass makes the objects (null: plain TThreadObject). The main thread's object is made
    // here; the list registers itself with the thread manager.
    explicit TThreadObjectList(TObjectClass ObjectClass = {});
    ~TThreadObjectList() override;

    TThreadObject *MainObject() const { return m_MainObject; }
    // The calling thread's object, made when it has none yet. Only the calling thread uses it.
    TThreadObject *CurrentObject();
    // A new object for the calling thread, appended; then OnCreateObject.
    virtual TThreadObject *NewThreadObject();

    TCreateObjectEvent OnCreateObject;

private:
    TThreadObject *MakeObject(std::thread::id threadId, TExtThread *thread);

    TObjectClass m_ObjectClass;
    TThreadObject *m_MainObject = nullptr;
};

// One pass of a private event pump for long loops on the main thread: delivers the events that
// are pending for the calling thread, without waiting. Returns whether anything was processed.
// A quit request is not consumed here: Qt keeps it for the event loop, which still ends.
bool ProcessOneMessage();
