// The in-order stream: whatever the helpers do (finish out of order, stall, give an
// item back, fail, throw), the caller writes every item once, in order, with the
// contents its encoding gave, never holds more encodings than it has slots, and stops
// at the first failure with every helper returned.
#include "cache/InOrderStream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/HelperPool.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using cache_detail::Encoded;
using cache_detail::StreamInOrder;

/// What one stream did, recorded from its callbacks.
struct Record {
    std::mutex mutex;
    std::vector<size_t> written;       ///< items in the order the caller wrote them
    std::vector<int> encodings;        ///< per item: encodes and directs it got
    std::vector<long> slotItem;        ///< per slot: the item it holds, -1 when free
    std::vector<size_t> slotValue;     ///< per slot: what the encoding put there
    bool slotReusedWhileHeld = false;
    bool wrongContents = false;

    Record(size_t items, size_t slots) : encodings(items, 0), slotItem(std::max<size_t>(slots, 1), -1), slotValue(std::max<size_t>(slots, 1), 0) {}
};

size_t ValueOf(size_t item) { return item * 7919 + 13; }

/// A few scheduler turns that differ per item, so helpers finish in a shuffled order.
void Perturb(size_t item)
{
    for (size_t i = 0; i < (item * 5) % 7; ++i) std::this_thread::yield();
}

TEST(InOrderStreamThread, EveryItemIsWrittenOnceInOrderWithItsContentsForAnyHelpersAndSlots)
{
    RunBounded([] {
        HelperPool pool;
        struct Case {
            size_t helpers, slots, items;
            bool giveBack;  ///< helpers hand every third item back to the caller
        };
        std::vector<Case> cases;
        for (size_t helpers : {0, 1, 2, 3, 7})
            for (size_t slots : {0, 1, 2, 3, 8})
                for (size_t items : {0, 1, 2, 5, 40})
                    for (bool giveBack : {false, true}) cases.push_back({helpers, slots, items, giveBack});
        for (const Case& c : cases)
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(testing::Message() << c.helpers << " helpers, " << c.slots << " slots, " << c.items
                                                << " items, give back " << c.giveBack);
                Record r(c.items, c.slots);
                auto encode = [&](size_t k, size_t slot) {
                    {
                        std::lock_guard<std::mutex> lock(r.mutex);
                        ++r.encodings[k];
                        if (slot >= c.slots || r.slotItem[slot] != -1) r.slotReusedWhileHeld = true;
                        r.slotItem[slot] = static_cast<long>(k);
                    }
                    Perturb(k);
                    if (c.giveBack && k % 3 == 1) {
                        std::lock_guard<std::mutex> lock(r.mutex);
                        return Encoded::Direct;
                    }
                    std::lock_guard<std::mutex> lock(r.mutex);
                    r.slotValue[slot] = ValueOf(k);
                    return Encoded::Ready;
                };
                auto write = [&](size_t k, size_t slot) {
                    std::lock_guard<std::mutex> lock(r.mutex);
                    if (r.slotItem[slot] != static_cast<long>(k) || r.slotValue[slot] != ValueOf(k)) r.wrongContents = true;
                    r.slotItem[slot] = -1;
                    r.written.push_back(k);
                    return true;
                };
                auto direct = [&](size_t k) {
                    std::lock_guard<std::mutex> lock(r.mutex);
                    // An item a helper gave back still holds its slot until now.
                    for (long& held : r.slotItem)
                        if (held == static_cast<long>(k)) held = -1;
                    ++r.encodings[k];
                    r.written.push_back(k);
                    return true;
                };
                ASSERT_EQ(StreamInOrder(c.items, c.slots, c.helpers, encode, write, direct, pool), c.items);
                std::vector<size_t> order(c.items);
                for (size_t k = 0; k < c.items; ++k) order[k] = k;
                EXPECT_EQ(r.written, order);
                for (size_t k = 0; k < c.items; ++k) {
                    // Given back: one helper encode and the caller's own; else exactly one.
                    const bool gaveBack = c.giveBack && k % 3 == 1;
                    EXPECT_TRUE(r.encodings[k] == 1 || (gaveBack && r.encodings[k] == 2)) << "item " << k;
                }
                EXPECT_FALSE(r.slotReusedWhileHeld);
                EXPECT_FALSE(r.wrongContents);
            }
    });
}

TEST(InOrderStreamThread, AStalledHelperHoldsOnlyItsOwnItemAndTheOrderIsKept)
{
    RunBounded([] {
        HelperPool pool;
        constexpr size_t kItems = 30, kSlots = 3;
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            std::mutex m;
            std::condition_variable changed;
            bool helperEntered = false;
            long stalled = -1;          // the first item a helper took; it waits for another
            int othersFinished = 0;     // later items' encodes finished after the stall began
            std::vector<size_t> finishOrder, written;
            auto encode = [&](size_t k, size_t) {
                std::unique_lock<std::mutex> lock(m);
                helperEntered = true;
                changed.notify_all();
                if (stalled == -1 && k + 1 < kItems) {
                    stalled = static_cast<long>(k);
                    // Released once another helper has finished an item after it, which
                    // a later item always is: the stalled helper finishes out of order.
                    changed.wait(lock, [&] { return othersFinished > 0; });
                } else if (stalled != -1 && static_cast<long>(k) > stalled) {
                    // An earlier item a slower helper took before the stall began does
                    // not count: only a later one shows the order being kept.
                    ++othersFinished;
                    changed.notify_all();
                }
                finishOrder.push_back(k);
                return Encoded::Ready;
            };
            auto write = [&](size_t k, size_t) {
                std::lock_guard<std::mutex> lock(m);
                written.push_back(k);
                return true;
            };
            auto direct = [&](size_t k) {
                std::unique_lock<std::mutex> lock(m);
                // The caller's first item waits for a helper to be working, so the
                // helpers certainly take part.
                if (k == 0) changed.wait(lock, [&] { return helperEntered; });
                written.push_back(k);
                return true;
            };
            ASSERT_EQ(StreamInOrder(kItems, kSlots, 3, encode, write, direct, pool), kItems);
            std::vector<size_t> order(kItems);
            for (size_t k = 0; k < kItems; ++k) order[k] = k;
            EXPECT_EQ(written, order);
            // The stall happened, and a later item finished before the stalled one.
            ASSERT_NE(stalled, -1);
            const auto at = std::find(finishOrder.begin(), finishOrder.end(), static_cast<size_t>(stalled));
            ASSERT_NE(at, finishOrder.end());
            EXPECT_TRUE(std::any_of(finishOrder.begin(), at, [&](size_t k) { return k > static_cast<size_t>(stalled); }));
        }
    });
}

TEST(InOrderStreamThread, AFailureStopsTheStreamAtItsItemAndHelpersTakeNothingBeyondTheSlots)
{
    RunBounded([] {
        HelperPool pool;
        enum Fault { kEncodingFails, kOutputFails };
        for (Fault fault : {kEncodingFails, kOutputFails})
            for (size_t helpers : {0, 1, 3})
                for (size_t slots : {1, 4})
                    for (size_t failing : {0, 1, 6, 19}) {
                        SCOPED_TRACE(testing::Message() << "fault " << fault << ", " << helpers << " helpers, "
                                                        << slots << " slots, item " << failing);
                        constexpr size_t kItems = 20;
                        std::mutex m;
                        std::vector<size_t> written;
                        size_t highestEncoded = 0;
                        auto encode = [&](size_t k, size_t) {
                            std::lock_guard<std::mutex> lock(m);
                            highestEncoded = std::max(highestEncoded, k);
                            return fault == kEncodingFails && k == failing ? Encoded::Failed : Encoded::Ready;
                        };
                        auto write = [&](size_t k, size_t) {
                            std::lock_guard<std::mutex> lock(m);
                            if (k == failing) return false;
                            written.push_back(k);
                            return true;
                        };
                        auto direct = [&](size_t k) {
                            std::lock_guard<std::mutex> lock(m);
                            if (k == failing) return false;  // either fault fails here too
                            written.push_back(k);
                            return true;
                        };
                        EXPECT_EQ(StreamInOrder(kItems, slots, helpers, encode, write, direct, pool), failing);
                        std::vector<size_t> order(failing);
                        for (size_t k = 0; k < failing; ++k) order[k] = k;
                        EXPECT_EQ(written, order);
                        // No helper gets a full lap past the failing item: either it keeps
                        // its slot, or the caller took it itself and the helpers filled at
                        // most every slot with the items after it.
                        EXPECT_LE(highestEncoded, failing + std::max<size_t>(slots, 1));
                    }
        // The pool serves the next stream as usual.
        std::vector<size_t> written;
        EXPECT_EQ(StreamInOrder(
                      10, 2, 2, [](size_t, size_t) { return Encoded::Ready; },
                      [&](size_t k, size_t) { written.push_back(k); return true; },
                      [&](size_t k) { written.push_back(k); return true; }, pool),
                  10u);
        EXPECT_EQ(written.size(), 10u);
    });
}

TEST(InOrderStreamThread, AnExceptionOnAHelperOrTheCallerReachesTheCallerAfterEveryHelperReturned)
{
    RunBounded([] {
        HelperPool pool;
        enum Thrower { kHelperEncode, kCallerWrite, kCallerDirect };
        constexpr size_t kItems = 12, kFailing = 5;
        for (Thrower thrower : {kHelperEncode, kCallerWrite, kCallerDirect})
            for (int round = 0; round < 10; ++round) {
                SCOPED_TRACE(testing::Message() << "thrower " << thrower << ", round " << round);
                std::mutex m;
                std::condition_variable changed;
                bool failingTaken = false;
                std::atomic<int> inside{0};
                std::vector<size_t> written;
                auto encode = [&](size_t k, size_t) {
                    struct Inside {
                        std::atomic<int>& n;
                        explicit Inside(std::atomic<int>& c) : n(c) { n.fetch_add(1); }
                        ~Inside() { n.fetch_sub(1); }
                    } guard(inside);
                    {
                        std::lock_guard<std::mutex> lock(m);
                        if (k == kFailing) failingTaken = true;
                        changed.notify_all();
                    }
                    Perturb(k);
                    if (thrower == kHelperEncode && k == kFailing) throw std::runtime_error("encoding failed");
                    return Encoded::Ready;
                };
                auto write = [&](size_t k, size_t) {
                    if (thrower == kCallerWrite && k == kFailing) throw std::runtime_error("write failed");
                    std::lock_guard<std::mutex> lock(m);
                    written.push_back(k);
                    return true;
                };
                auto direct = [&](size_t k) {
                    if (thrower == kCallerDirect && k == kFailing) throw std::runtime_error("direct failed");
                    std::unique_lock<std::mutex> lock(m);
                    // For the faults on a helper's item, the caller stays on its first
                    // item until a helper has taken the failing one (eight slots: nothing
                    // stops the helpers from taking every item up to it).
                    if (thrower != kCallerDirect && k == 0) changed.wait(lock, [&] { return failingTaken; });
                    written.push_back(k);
                    return true;
                };
                // The caller's direct fault needs the failing item on the caller.
                const size_t helpers = thrower == kCallerDirect ? 0 : 2;
                const size_t slots = thrower == kCallerDirect ? 0 : 8;
                std::string caught;
                try {
                    (void)StreamInOrder(kItems, slots, helpers, encode, write, direct, pool);
                } catch (const std::runtime_error& e) {
                    caught = e.what();
                }
                EXPECT_EQ(inside.load(), 0);  // no helper is still inside
                EXPECT_EQ(caught, thrower == kHelperEncode ? "encoding failed"
                                  : thrower == kCallerWrite ? "write failed"
                                                            : "direct failed");
                // Nothing at or after the failing item reached the output.
                for (size_t k : written) EXPECT_LT(k, kFailing);
            }
    });
}

}  // namespace KVR_UNITY_ID
