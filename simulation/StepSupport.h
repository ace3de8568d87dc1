// Small pieces the step pipeline and its stages share: field access, the x-plane loops
// with their cancel check and pause point, log lines and timings.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <langinfo.h>
#include <locale.h>
#include <vector>

#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/ChannelMask.h"
#include "core/VoxelFlags.h"
#include "core/StageThreads.h"
#include "platform/Clock.h"

namespace step {

inline float* F(SmokeDynamicsMem& o, FieldId id) { return static_cast<float*>(o.fieldData[id]); }
inline uint16_t* U16(SmokeDynamicsMem& o, FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); }

/// Exchanges of the step pipeline that FinishStepFields undoes when a step ends early.
enum StepExchange : uint32_t {
    kExchangeSpare = 0x1,    ///< 16 <-> 15 around the projection
    kExchangeOutputs = 0x2,  ///< 16 <-> 20, 17 <-> 21, 18 <-> 19 around the field advection
    kExchangeOxygen = 0x4,   ///< 36 <-> 44 around the field advection
    kStepOpen = 0x100,       ///< the outputs do not show the simulation fields yet
};

/// Runs body(x) for the x planes x = t, t + m, ... below Nx (first = 0) or the inner
/// ones x = t + 1, ... below Nx - 1 (first = 1), where m = StageThreads of the grid:
/// on a small grid the threads from m on have no planes. Thread 0 asks for a cancel at
/// the top of each plane; a pending cancel ends the loop; every thread with planes
/// passes the pause point. For stages whose planes are independent of each other.
template <class Body>
inline void ForPlanes(SmokeDynamicsMem& o, int t, int n, int first, Body&& body)
{
    const int nx = o.Nx();
    const int end = first ? nx - 1 : nx;
    const int m = StageThreads(o.cellCount, n, kMemoryStageCells);
    if (t >= m) return;
    for (int x = t + first; x < end; x += m) {
        o.CheckCancel(t, n);
        if (o.cancelFlag.load(std::memory_order_relaxed) != 0) break;
        o.PausePoint(t, n);
        body(x);
    }
}

/// The same loop without cancel check or pause point: bookkeeping fills and copies
/// that must finish even in a cancelled step.
template <class Body>
inline void ForEachPlane(SmokeDynamicsMem& o, int t, int n, Body&& body)
{
    const int m = StageThreads(o.cellCount, n, kMemoryStageCells);
    if (t >= m) return;
    for (int x = t; x < o.Nx(); x += m) body(x);
}

/// Zeroes thread t's x planes of a field (nothing for a missing one).
inline void ZeroPlanes(SmokeDynamicsMem& o, int t, int n, FieldId id)
{
    auto* data = static_cast<uint8_t*>(o.fieldData[id]);
    if (!data) return;
    const size_t plane = static_cast<size_t>(o.strideX) * FieldElementSize(id);
    ForEachPlane(o, t, n, [&](int x) { std::memset(data + static_cast<size_t>(x) * plane, 0, plane); });
}

/// Copies thread t's x planes of one float field into another (both must exist).
inline void CopyPlanes(SmokeDynamicsMem& o, int t, int n, FieldId from, FieldId to)
{
    const float* a = F(o, from);
    float* b = F(o, to);
    if (!a || !b || a == b) return;
    const size_t plane = static_cast<size_t>(o.strideX);
    ForEachPlane(o, t, n, [&](int x) {
        std::memcpy(b + static_cast<size_t>(x) * plane, a + static_cast<size_t>(x) * plane, plane * sizeof(float));
    });
}

/// Longest log line formatted, in wide characters: far beyond any path, and a bound on
/// the buffer when formatting fails for another reason than length.
constexpr size_t kLongestLogLine = size_t{1} << 20;

/// Formats a wide line into `room` and returns it. vswprintf reports a line that does
/// not fit only by failing, never by the room it needs, so the room doubles from
/// `size` until the line fits. A line that still fails at kLongestLogLine (a conversion
/// error, not its length) ends where formatting stopped.
inline const wchar_t* FormatLine(std::vector<wchar_t>& room, size_t size, const wchar_t* format, va_list args)
{
    for (;;) {
        room.assign(size, L'\0');
        va_list attempt;
        va_copy(attempt, args);
        const int written = std::vswprintf(room.data(), size, format, attempt);
        va_end(attempt);
        if (written >= 0 || size >= kLongestLogLine) break;
        size *= 2;
    }
    room.back() = L'\0';
    return room.data();
}

/// While it lives, the calling thread formats numbers the "C" way (a decimal point,
/// no grouping) whatever LC_NUMERIC the process took; every other category stays the
/// thread's own, so narrow text still converts as before. Log lines are read by
/// programs and compared between runs, so a host's locale must not change them.
class CNumericScope {
public:
    CNumericScope()
    {
        // Most processes already write numbers the "C" way: nothing to change then.
        const char* point = nl_langinfo(RADIXCHAR);
        const char* grouping = nl_langinfo(THOUSEP);
        if (point && std::strcmp(point, ".") == 0 && grouping && grouping[0] == '\0') return;
        previous_ = uselocale(static_cast<locale_t>(0));
        locale_t copy = duplocale(previous_);
        if (copy == static_cast<locale_t>(0)) return;
        numeric_ = newlocale(LC_NUMERIC_MASK, "C", copy);
        if (numeric_ == static_cast<locale_t>(0)) {
            freelocale(copy);
            return;
        }
        uselocale(numeric_);
    }
    ~CNumericScope()
    {
        if (numeric_ == static_cast<locale_t>(0)) return;
        uselocale(previous_);
        freelocale(numeric_);
    }
    CNumericScope(const CNumericScope&) = delete;
    CNumericScope& operator=(const CNumericScope&) = delete;

private:
    locale_t previous_ = static_cast<locale_t>(0);
    locale_t numeric_ = static_cast<locale_t>(0);
};

/// A formatted log line through the host, whole at any length; nothing without a host.
/// Most lines fit the 256 characters on the stack; a longer one (a path) is formatted
/// again on the heap. Numbers are written the "C" way (CNumericScope).
inline void Log(SmokeDynamicsMem& o, int emphasis, const wchar_t* format, ...)
{
    if (!o.host) return;
    wchar_t line[256];
    std::vector<wchar_t> room;
    const wchar_t* text = line;
    va_list args;
    va_start(args, format);
    {
        const CNumericScope numbers;
        va_list first;
        va_copy(first, args);
        const int written = std::vswprintf(line, 256, format, first);
        va_end(first);
        line[255] = L'\0';
        if (written < 0) text = FormatLine(room, 512, format, args);
    }
    va_end(args);
    o.host->Log(text, emphasis);
}

/// Seconds since a MilliClock reading.
inline double SecondsSince(uint32_t then) { return static_cast<uint32_t>(MilliClock() - then) / 1000.0; }

/// Million interior voxel operations per second: (Nx-2)(Ny-2)(Nz-2) / 1e6 / seconds,
/// the product in 64 bits; 0 when no time elapsed.
inline double Mvops(const SmokeDynamicsMem& o, double seconds)
{
    if (!(seconds > 0.0)) return 0.0;
    const int64_t cells = int64_t{o.Nx() - 2} * int64_t{o.Ny() - 2} * int64_t{o.Nz() - 2};
    return static_cast<double>(cells) / 1e6 / seconds;
}

}  // namespace step
