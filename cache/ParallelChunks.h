// Splitting a pass over a large array between a few threads (internal to the cache code).
//
// The scale passes of a save are independent per element and their reductions (maxima)
// are exact, so how the range is cut does not change any result; only large arrays are
// split, since handing a range to another thread costs more than scanning a small grid.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "platform/HelperPool.h"
#include "platform/Processors.h"

namespace cache_detail {

/// Helpers worth asking for a pass of `items` independent items besides the calling
/// thread: at most items - 1 and at most `cap`, and no more than the idle processors
/// this process may use (IdleProcessors(), the caller's own among them). A helper
/// beyond the idle processors would only take turns with the other work: once it has
/// taken an item, the caller waits for it, and on a busy machine that is a wait for the
/// scheduler (a whole time slice of another program, each time). So a busy machine's
/// pass runs on the calling thread alone.
inline size_t HelpersFor(size_t items, size_t cap)
{
    const int allowed = ProcessorCount();
    if (items < 2 || cap == 0 || allowed < 2) return 0;
    const size_t helpers = std::min({items - 1, cap, static_cast<size_t>(allowed - 1)});
    const int idle = IdleProcessors(1);
    return std::min(static_cast<size_t>(std::max(idle - 1, 0)), helpers);
}

/// Below this many elements a pass runs on the calling thread.
inline constexpr uint64_t kParallelMinElements = uint64_t{1} << 20;
/// More threads than this do not help a pass that is bound by memory bandwidth.
inline constexpr int kParallelMaxThreads = 8;

/// Calls body(chunk, begin, end) for `chunks` consecutive ranges covering [0, count) and
/// returns the number of chunks used (at least 1). body must not throw. Ranges run on
/// the process's helper threads (platform/HelperPool.h) when the count is large, as
/// many as HelpersFor allows; every range runs exactly once, on whichever thread takes
/// it first, so the cut depends on the count alone.
template <class Body>
int ForEachChunk(uint64_t count, Body&& body)
{
    int chunks = 1;
    if (count >= kParallelMinElements)
        chunks = static_cast<int>(std::min<uint64_t>(
            std::min(ProcessorCount(), kParallelMaxThreads), count / (kParallelMinElements / 2)));
    chunks = std::max(chunks, 1);
    auto range = [count, chunks](int c, uint64_t& b, uint64_t& e) {
        b = count / static_cast<uint64_t>(chunks) * static_cast<uint64_t>(c);
        e = c + 1 == chunks ? count : count / static_cast<uint64_t>(chunks) * static_cast<uint64_t>(c + 1);
    };
    std::atomic<int> next{0};
    auto work = [&] {
        for (int c = next++; c < chunks; c = next++) {
            uint64_t b, e;
            range(c, b, e);
            body(c, b, e);
        }
    };
    HelperPool::Shared().Run(HelpersFor(static_cast<size_t>(chunks), static_cast<size_t>(kParallelMaxThreads - 1)), work);
    return chunks;
}

/// Runs `work` on the calling thread and on up to `helpers` of the process's helper
/// threads, and returns when all of them are done. `work` takes its items from a shared
/// counter, so a helper that is busy elsewhere or cannot be started only leaves its
/// share to the others. work must not throw.
template <class Work>
void RunWithHelpers(size_t helpers, Work&& work)
{
    HelperPool::Shared().Run(helpers, work);
}

}  // namespace cache_detail
