// The black-body table withdrawn at exit while other threads are still shading: a
// lookup that took the table before the release reads the entries it took, one after
// it gives black, and nothing reads freed memory (the sanitizer would end the child).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "preview/Blackbody.h"

namespace {

constexpr int kThreads = 4;

/// Temperatures across the table and beyond both of its ends.
float Kelvin(int k) { return 100.0f + static_cast<float>(k % 600) * 10.0f; }

/// The child's body: exit 0 when every lookup before, during and after the release
/// gave its colour or black, as the table then stood.
[[noreturn]] void LookUpAcrossTheRelease(bool byExit)
{
    const SDColor* taken = BlackbodyTable();  // a lookup in flight across the release
    if (taken == nullptr) std::_Exit(2);
    std::vector<SDColor> expected(600), entries(taken, taken + kBlackbodyEntries);
    for (int k = 0; k < 600; ++k) expected[static_cast<size_t>(k)] = blackbodyToRGB(Kelvin(k));

    std::atomic<int> started{0};
    std::atomic<bool> stop{false}, wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            started.fetch_add(1);
            for (int k = t; !stop.load(std::memory_order_relaxed); ++k) {
                const SDColor c = blackbodyToRGB(Kelvin(k));
                if (c != expected[static_cast<size_t>(k % 600)] && c != SDColor::Black) wrong.store(true);
            }
        });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    if (byExit) {
        // The exit handler releases the table while the threads still look colours up;
        // they are never joined, as a program's render threads at exit may not be.
        for (auto& t : threads) t.detach();
        std::exit(0);
    }
    ReleaseBlackbodyTable();
    for (int i = 0; i < kBlackbodyEntries; ++i)
        if (taken[i] != entries[static_cast<size_t>(i)]) std::_Exit(3);
    stop.store(true);
    for (auto& t : threads) t.join();
    if (wrong.load()) std::_Exit(4);
    if (blackbodyToRGB(1000.0f) != SDColor::Black || BlackbodyTable() != nullptr) std::_Exit(5);
    std::_Exit(0);
}

}  // namespace

TEST(BlackbodyReleaseThreadDeathTest, LookupsInFlightWhenTheTableIsReleasedReadSoundEntries)
{
    // Re-run the program for the child, so the table is first built there.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LookUpAcrossTheRelease(false), ::testing::ExitedWithCode(0), "");
    for (int run = 0; run < 3; ++run) EXPECT_EXIT(LookUpAcrossTheRelease(true), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}
