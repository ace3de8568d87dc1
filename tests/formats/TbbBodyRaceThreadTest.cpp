// The thread checker's suppressions (scripts/tsan.supp) hide races inside the libraries
// we call, never a race in a body of ours that a TBB worker runs: a planted race in such
// a body must still be reported with our frame on top.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#if defined(__SANITIZE_THREAD__)
#define KVR_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVR_THREAD_CHECKER 1
#endif
#endif

namespace KVR_UNITY_ID {

int g_shared = 0;
std::atomic<int> g_entered{0};

// Each call waits (briefly, relaxed: no ordering the checker could see) until a second
// thread has entered as well, then writes the shared value without any lock.
struct PlantedRaceBody {
    __attribute__((noinline)) void operator()(const tbb::blocked_range<int>& r) const
    {
        g_entered.fetch_add(1, std::memory_order_relaxed);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (g_entered.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        for (int i = r.begin(); i != r.end(); ++i)
            g_shared = g_shared + i;
    }
};

[[maybe_unused]] void RunPlantedRace()
{
    tbb::parallel_for(tbb::blocked_range<int>(0, 256, 1), PlantedRaceBody());
    std::_Exit(0);  // only a missed race gets here
}

TEST(TbbBodyRaceThread, ARaceInABodyThatTbbRunsIsReported)
{
#ifdef KVR_THREAD_CHECKER
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two processors";
    // The child reads the project's own suppressions and stops at the first report.
    const std::string options = std::string("halt_on_error=1:exitcode=66:suppressions=") + KVR_SOURCE_ROOT +
                                "/scripts/tsan.supp";
    setenv("TSAN_OPTIONS", options.c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunPlantedRace(), testing::ExitedWithCode(66), "ThreadSanitizer: data race.*PlantedRaceBody");
#else
    GTEST_SKIP() << "only a build with ThreadSanitizer can see the race";
#endif
}

}  // namespace KVR_UNITY_ID
