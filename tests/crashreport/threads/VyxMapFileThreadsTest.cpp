#include "crashreport/support/vyxMapFile.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace vyx;

// Two report threads may name frames at once (a second crash while a report is built): both
// must get the one object of a module, and the cache must stay whole.
TEST(VyxMapFileThreadsTest, ThreadsNamingAtOnceShareOneObjectPerModule)
{
    ClearMapFileCache();
    TFakeMemView view;
    constexpr int kModules = 16;
    for (int m = 0; m < kModules; ++m) {
        TModuleInfo module;
        module.Path = "/nonexistent/libmodule" + std::to_string(m) + ".so";
        module.Bias = 0x10000000 * uint64_t(m + 1);
        module.Segments = {{module.Bias, module.Bias + 0x10000}};
        module.ExecRanges = module.Segments;
        view.AddModule(module);
    }

    constexpr int kThreads = 6;
    std::vector<std::vector<const TMapFile *>> seen(kThreads, std::vector<const TMapFile *>(kModules));
    std::vector<std::shared_ptr<const TMapFile>> keep(kThreads * kModules);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int m = 0; m < kModules; ++m) {
                const int module = (m + t * 5) % kModules; // each thread in another order
                auto map = GetMapFileByAddress(view, 0x10000000 * uint64_t(module + 1) + 0x100);
                seen[size_t(t)][size_t(module)] = map.get();
                keep[size_t(t * kModules + module)] = std::move(map);
            }
        });
    go = true;
    for (std::thread &t : threads)
        t.join();
    for (int m = 0; m < kModules; ++m)
        for (int t = 1; t < kThreads; ++t)
            EXPECT_EQ(seen[size_t(t)][size_t(m)], seen[0][size_t(m)]) << "module " << m;
    ClearMapFileCache();
}
