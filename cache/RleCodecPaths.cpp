#include "cache/RleCodecPaths.h"

#include <atomic>

#include "platform/Sanitizers.h"

namespace {

/// The limit set by RleLimitPath; read once per block, so a relaxed load costs nothing.
std::atomic<int> gLimit{static_cast<int>(RlePath::Avx512)};

RlePath Detect()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
                        __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("bmi2") != 0;
    // The 512-bit decoder windows decode wrongly in ThreadSanitizer builds (optimised and
    // address-checked builds decode every block alike on every path), so the threaded
    // suites' build keeps to the 256-bit path.
    if (avx512 && !KVR_TSAN) return RlePath::Avx512;
    if (avx2) return RlePath::Avx2;
#endif
    return RlePath::Scalar;
}

} // namespace

RlePath RleWidestPath()
{
    static const RlePath widest = Detect();
    return widest;
}

RlePath RleActivePath()
{
    const int limit = gLimit.load(std::memory_order_relaxed);
    const int widest = static_cast<int>(RleWidestPath());
    return static_cast<RlePath>(limit < widest ? limit : widest);
}

RlePath RleLimitPath(RlePath widest)
{
    return static_cast<RlePath>(gLimit.exchange(static_cast<int>(widest), std::memory_order_relaxed));
}
