// Bounds the run time of a test whose failure mode is a deadlock.
//
// The body runs on its own thread; when it has not finished in time the whole test
// program ends with a message, so a hang fails CI instead of stalling it (the hung
// thread cannot be stopped any other way). The default limit is generous: sanitized
// builds on a busy two-core machine run compute-heavy bodies many times slower than a
// developer's, and only a hang should trip it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

inline void RunBounded(const std::function<void()>& body,
                       std::chrono::seconds limit = std::chrono::seconds(120))
{
    auto finished = std::async(std::launch::async, body);
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "watchdog: the test did not finish within %lld s (deadlock?)\n",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    finished.get();  // passes on an exception of the body
}
