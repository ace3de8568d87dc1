// The black-body table while the program ends: exit handlers, static destructors and
// render threads that are never joined may all still shade. Every lookup then gives the
// colour it gave before the program began to end, and nothing reads freed memory (the
// sanitizer would end the child).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "preview/Blackbody.h"

namespace KVR_UNITY_ID {

constexpr int kThreads = 4;
constexpr int kKelvins = 600;

/// Temperatures across the table and beyond both of its ends.
float Kelvin(int k) { return 100.0f + static_cast<float>(k % kKelvins) * 10.0f; }

// What the child's lookups gave before it began to end. Static storage without
// destructors: the exit handlers and the threads read it to the last.
SDColor g_before[kKelvins];
std::atomic<long> g_lookups{0};
std::atomic<bool> g_wrong{false};

/// The last exit handler to run (registered before the table's first use, so after
/// anything that use may register): its own lookups, and those the threads make while
/// it waits, give the colours they gave before. Ends the child with 0 when they did.
void CheckWhileTheProgramEnds()
{
    for (int k = 0; k < kKelvins; ++k)
        if (blackbodyToRGB(Kelvin(k)) != g_before[k]) std::_Exit(3);
    // A thousand more lookups of the threads, every one after the handlers and
    // destructors that ran before this one.
    const long seen = g_lookups.load();
    while (g_lookups.load() < seen + 1000) std::this_thread::yield();
    std::_Exit(g_wrong.load() ? 4 : 0);
}

/// The child's body: shades on threads it never joins while the program exits.
[[noreturn]] void ShadeWhileTheProgramEnds()
{
    std::atexit(CheckWhileTheProgramEnds);
    for (int k = 0; k < kKelvins; ++k) g_before[k] = blackbodyToRGB(Kelvin(k));  // the first use
    if (blackbodyToRGB(1000.0f).r != 1.0f) std::_Exit(2);  // a red body: the table holds colours
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&started, t] {
            started.fetch_add(1);
            for (int k = t;; ++k) {
                if (blackbodyToRGB(Kelvin(k)) != g_before[k % kKelvins]) g_wrong.store(true);
                g_lookups.fetch_add(1);
            }
        });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    // As a program's render threads at exit may be: still running, never joined.
    for (auto& t : threads) t.detach();
    std::exit(1);  // 1 only when the check above never ran
}

TEST(BlackbodyAtExitThreadDeathTest, LookupsWhileTheProgramEndsGiveTheirColours)
{
    // Re-run the program for the child, so that the table is first used there.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int run = 0; run < 3; ++run) EXPECT_EXIT(ShadeWhileTheProgramEnds(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace KVR_UNITY_ID
