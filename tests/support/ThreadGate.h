#pragma once
// A gate that holds chosen threads at a point of the code under test until the test opens it,
// and lets the test wait until they got there. Without a limit a wait lasts as long as it must.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testenv {

class TThreadGate
{
public:
    using TLimit = std::chrono::milliseconds;
    static constexpr TLimit kNoLimit = TLimit::max();

    // On the held thread: counts the arrival, then waits until the gate is open (or Limit passed).
    void Arrive(TLimit Limit = kNoLimit)
    {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        waitFor(lock, Limit, [this] { return m_open; });
    }
    // Counts an arrival without waiting: a thread that must not be held (the test's own).
    void PassThrough()
    {
        std::lock_guard lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
    }
    // On the test's thread: whether Count arrivals came (within Limit).
    bool WaitArrived(int Count = 1, TLimit Limit = kNoLimit)
    {
        std::unique_lock lock(m_mutex);
        return waitFor(lock, Limit, [&] { return m_arrived >= Count; });
    }
    void Open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    template <class TCondition>
    bool waitFor(std::unique_lock<std::mutex> &Lock, TLimit Limit, TCondition Condition)
    {
        if (Limit == kNoLimit) {
            m_changed.wait(Lock, Condition);
            return true;
        }
        return m_changed.wait_for(Lock, Limit, Condition);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
    bool m_open = false;
};

} // namespace testenv
