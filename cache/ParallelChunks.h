// Splitting a pass over a large array between a few threads (internal to the cache code).
//
// The scale passes of a save are independent per element and their reductions (maxima)
// are exact, so how the range is cut does not change any result; only large arrays are
// split, since a thread costs more than scanning a small grid.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "platform/Processors.h"

namespace cache_detail {

/// Below this many elements a pass runs on the calling thread.
inline constexpr uint64_t kParallelMinElements = uint64_t{1} << 20;
/// More threads than this do not help a pass that is bound by memory bandwidth.
inline constexpr int kParallelMaxThreads = 8;

/// Calls body(chunk, begin, end) for `chunks` consecutive ranges covering [0, count) and
/// returns the number of chunks used (at least 1). body must not throw. Ranges run on
/// worker threads when the count is large; a thread that cannot be started leaves its
/// range to the calling thread, so every range always runs exactly once.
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
    std::vector<std::thread> threads;
    std::vector<int> local;  // chunks the calling thread runs itself
    threads.reserve(static_cast<size_t>(chunks));
    local.reserve(static_cast<size_t>(chunks));
    local.push_back(0);
    for (int c = 1; c < chunks; ++c) {
        try {
            threads.emplace_back([&body, &range, c] {
                uint64_t b, e;
                range(c, b, e);
                body(c, b, e);
            });
        } catch (...) {
            local.push_back(c);
        }
    }
    for (int c : local) {
        uint64_t b, e;
        range(c, b, e);
        body(c, b, e);
    }
    for (std::thread& t : threads) t.join();
    return chunks;
}

/// Runs `work` on the calling thread and on up to `helpers` further threads, and joins
/// them. `work` takes its items from a shared counter, so a thread that cannot be started
/// only leaves its share to the others. work must not throw.
template <class Work>
void RunWithHelpers(size_t helpers, Work&& work)
{
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back([&work] { work(); });
        } catch (...) {
            break;
        }
    }
    work();
    for (std::thread& t : threads) t.join();
}

}  // namespace cache_detail
