// Each thread has its own section stack, and a thread that ends gives its stack back.
#include "applib/ExtThreads.h"
#include "applib/IniWStrings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Fills a table with sections A, B and C at indexes 0, 1 and 2, each holding key 1 with its
// section's name in lower case.
void load(TIniStrings &t)
{
    t.LoadFromData(QByteArray("\xEF\xBB\xBF[A]\n1=a\n[B]\n1=b\n[C]\n1=c\n"));
}

} // namespace

TEST(SectionStacks, NestedPushesOnThreadsDoNotDisturbEachOther)
{
    TIniStrings t;
    load(t);
    // The main thread stands on A before the workers start, which lets the last check show that
    // the workers' pushes never reached its stack.
    t.SetCurrentSection(0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n) {
        threads.emplace_back([&, n] {
            // Odd workers use B and even ones C, so each outer section is held by two threads at
            // once while all four push A inside it.
            const char *outer = n % 2 ? "B" : "C";
            for (int i = 0; i < 2000; ++i) {
                t.PushSectionByName(QLatin1String(outer));
                t.PushSectionByName(QStringLiteral("A"));
                if (t.Get(1) != QStringLiteral("a"))
                    ++failures;
                t.PopSection();
                // Once A is popped, key 1 must come from the outer section again, as "b" or "c".
                if (t.Get(1) != QString::fromLatin1(outer).toLower())
                    ++failures;
                t.PopSection();
            }
            if (t.StackDepth() != 0)
                ++failures;
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(t.Get(1), QStringLiteral("a"));  // the main thread's section never moved
}

TEST(SectionStacks, AThreadThatEndsGivesItsStackBack)
{
    TIniStrings t;
    load(t);
    EXPECT_EQ(t.ThreadStackCount(), 1);  // the main thread's
    for (int round = 0; round < 20; ++round) {
        std::thread th([&] {
            // Each thread ends with its push never popped: its stack must be given back anyway,
            // leaving the count at one after all twenty rounds.
            t.PushSection(1);
            EXPECT_EQ(t.Get(1), QStringLiteral("b"));
        });
        th.join();
    }
    EXPECT_EQ(t.ThreadStackCount(), 1);

    // A registered worker's stack goes with the worker.
    TThreadRef<TExtThread> ref;
    std::atomic<bool> done{false};
    NewThread<TExtThread>(&ref, true, [&](TExtThread *) {
        t.PushSection(2);
        done = t.Get(1) == QStringLiteral("c");
    });
    // Turned off before Start so that the test can wait on the thread and then free it itself.
    ref->SetFreeOnTerminate(false);
    ref->Start();
    ref->WaitFor();
    EXPECT_TRUE(done.load());
    FreeThread(ref, false);
    EXPECT_EQ(t.ThreadStackCount(), 1);

    // A table destroyed before the threads that used it end is no trouble.
    std::atomic<bool> used{false}, release{false};
    std::thread late;
    {
        TIniStrings gone;
        load(gone);
        // The thread keeps running after its push until release is set, so gone is destroyed while
        // this thread still has a stack on it.
        late = std::thread([&] {
            gone.PushSection(1);
            used = true;
            while (!release.load())
                std::this_thread::yield();
        });
        while (!used.load())
            std::this_thread::yield();
    }
    release = true;
    late.join();
}
