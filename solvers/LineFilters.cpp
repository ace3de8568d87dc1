// The line sharpening filters on the step's threads: the driver, the three sweeps, the
// gathering of one line and the rescale of the velocity by its filtered speed. The
// per-line steps are in solvers/LineFilterKernels.cpp.
//
// Every decision that changes which barriers a thread passes is taken from values that
// thread 0 wrote in a serial section (the settings copy, the work arrays), so a host
// writing a setting during a step, or an allocation that fails, cannot split the team.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "platform/FieldMemory.h"
#include "solvers/LineFilterKernels.h"
#include "sources/SceneNodes.h"

/// The per-thread line arrays of one filter call, all in one zeroed block, and the
/// settings every thread works from.
struct SmokeDynamicsMem::LineFilterWork {
    int lineCells = 0;  ///< the longest axis
    int threads = 0;
    size_t perThread = 0;  ///< bytes of one thread's arrays
    uint8_t* block = nullptr;
    bool owned = false;  ///< made by LineFilterSweeps itself (freed there)

    struct Lines {
        float *values, *gradient, *mean, *out, *strength, *flow, *forward, *backward;
        uint16_t* flags;
        uint8_t* marks;
        LineFilterRun* runs;  ///< three tables of lineCells entries
    };

    static size_t Bytes(int cells)
    {
        const size_t c = static_cast<size_t>(cells);
        // Runs first (8-byte aligned), then floats, 16-bit flags and bytes.
        return 3 * c * sizeof(LineFilterRun) + 8 * c * sizeof(float) + c * sizeof(uint16_t) + c + 16;
    }

    Lines For(int thread) const
    {
        const size_t c = static_cast<size_t>(lineCells);
        uint8_t* p = block + perThread * static_cast<size_t>(thread);
        Lines l;
        l.runs = reinterpret_cast<LineFilterRun*>(p);
        p += 3 * c * sizeof(LineFilterRun);
        float* f = reinterpret_cast<float*>(p);
        l.values = f;
        l.gradient = f + c;
        l.mean = f + 2 * c;
        l.out = f + 3 * c;
        l.strength = f + 4 * c;
        l.flow = f + 5 * c;
        l.forward = f + 6 * c;
        l.backward = f + 7 * c;
        p += 8 * c * sizeof(float);
        l.flags = reinterpret_cast<uint16_t*>(p);
        p += c * sizeof(uint16_t);
        l.marks = p;
        return l;
    }

    // The filter's settings for this call.
    float amount = 0.0f;
    int radius = 1;
    const EffectorListNode* list = nullptr;
};

namespace {

/// The settings of the three filters as thread 0 read them at the top of a call.
struct FilterCopy {
    float amount;
    int radius;
    const EffectorListNode* list;
    bool Runs() const { return amount != 0.0f || list != nullptr; }  // NaN counts as not 0
};

const wchar_t kNoMemory[] = L"Line filters skipped: not enough memory for their work arrays";

/// Makes the work block for `threads` threads; null when memory runs out.
SmokeDynamicsMem::LineFilterWork* MakeWork(const SmokeDynamicsMem& o, int threads)
{
    auto* work = new (std::nothrow) SmokeDynamicsMem::LineFilterWork;
    if (work == nullptr) return nullptr;
    work->lineCells = std::max({o.Nx(), o.Ny(), o.Nz(), 2});
    work->threads = threads;
    work->perThread = (SmokeDynamicsMem::LineFilterWork::Bytes(work->lineCells) + 63) / 64 * 64;
    work->block = static_cast<uint8_t*>(HeapAllocZeroed(work->perThread * static_cast<size_t>(threads)));
    if (work->block == nullptr) {
        delete work;
        return nullptr;
    }
    return work;
}

void FreeWork(SmokeDynamicsMem::LineFilterWork*& work)
{
    if (work == nullptr) return;
    HeapFree(work->block);
    delete work;
    work = nullptr;
}

/// Lines [first, last) of count, for block `index` of `threads`: adjacent lines stay
/// with one thread, so lines that share cache lines are not split between threads.
void Block(int64_t count, int index, int threads, int64_t* first, int64_t* last)
{
    *first = count * index / threads;
    *last = count * (index + 1) / threads;
}

}  // namespace

void SmokeDynamicsMem::LineFilterScalar(float* field, float amount, int radius, const EffectorListNode* list,
                                        int threadIndex, int threadCount)
{
    LineFilterSweeps(field, amount, radius, list, false, 0x7, threadIndex, threadCount);
}

void SmokeDynamicsMem::LineFilterVelocity(float* field, float amount, int radius, const EffectorListNode* list,
                                          int threadIndex, int threadCount)
{
    LineFilterSweeps(field, amount, radius, list, true, 0x7, threadIndex, threadCount);
}

void SmokeDynamicsMem::LineFilterSweeps(float* field, float amount, int radius, const EffectorListNode* list,
                                        bool velocity, int axes, int threadIndex, int threadCount)
{
    // Settings and arrays, taken by thread 0 for all.
    Sync(threadIndex, threadCount, [&] {
        if (lineFilterWork == nullptr) {
            lineFilterWork = MakeWork(*this, threadCount);
            if (lineFilterWork == nullptr) {
                if (host) host->Log(kNoMemory, 0);
                return;
            }
            lineFilterWork->owned = true;
        }
        lineFilterWork->amount = amount;
        lineFilterWork->radius = radius;
        lineFilterWork->list = list;
    });
    LineFilterWork* work = lineFilterWork;
    const bool usable = work != nullptr && field != nullptr && threadIndex < work->threads;
    const LineFilterWork::Lines lines = usable ? work->For(threadIndex) : LineFilterWork::Lines{};

    const int n[3] = {Nx(), Ny(), Nz()};
    const int64_t stride[3] = {strideX, n[2], 1};
    const uint16_t* flags = static_cast<const uint16_t*>(fieldData[FIELD_FLAGS]);
    const float step = dt;
    // Without an effector list every edge has one strength; one that is not finite
    // (NaN amount, dt 0) counts as 0.
    float constant = 0.0f;
    if (usable) {
        const double s = std::pow(static_cast<double>(work->amount), 1.0 / static_cast<double>(step));
        constant = std::isfinite(s) ? static_cast<float>(s) : 0.0f;
    }
    const int radiusCopy = usable ? work->radius : 1;
    const EffectorListNode* head = usable ? work->list : nullptr;

    // One line: the cells u, u + a, ... of `cells` cells.
    const auto filterLine = [&](int64_t u, int64_t a, int cells) {
        const int edges = cells - 1;
        if (edges < 1) return;
        float* val = lines.values;
        for (int k = 0; k < cells; ++k) val[k] = field[u + k * a];
        for (int e = 0; e < edges; ++e) {
            lines.gradient[e] = val[e + 1] - val[e];
            lines.flags[e] = 0;
        }
        if (flags)
            for (int e = 0; e < edges; ++e)
                if ((flags[u + e * a] | flags[u + (e + 1) * a]) & VOXEL_SOLID) lines.flags[e] = kLineFilterSolidEdge;
        if (head != nullptr) {
            VoxelDataIN in{};
            SetIdentityTransform(&in);
            for (int e = 0; e < edges; ++e) {
                const int64_t cell = u + (e + 1) * a;
                const int x = static_cast<int>(cell / strideX);
                const int y = static_cast<int>(cell % strideX / n[2]);
                const int z = static_cast<int>(cell % n[2]);
                FillVoxelDataIN(*this, static_cast<uint64_t>(cell), x, y, z, {}, &in);
                float value = work->amount;
                ApplyEffectorsScalar(head, &in, &value);
                value = std::clamp(value, 0.0f, 1.0f);
                lines.strength[e] = std::isfinite(value) ? value : 0.0f;
            }
        } else {
            for (int e = 0; e < edges; ++e) lines.strength[e] = constant;
        }
        LineFilterWindowMean(lines.gradient, lines.flags, edges, radiusCopy, lines.mean);
        bool moves = false;
        for (int e = 0; e < edges; ++e) {
            lines.flow[e] = lines.mean[e] * lines.strength[e];
            moves = moves || lines.flow[e] != 0.0f;
        }
        if (!moves) return;  // nothing to move: the line stays as it is
        if (velocity) {
            const LineFilterVelocityLines v{lines.forward,   lines.backward,          lines.marks,
                                            lines.runs,      lines.runs + work->lineCells,
                                            lines.runs + 2 * work->lineCells};
            LineFilterScatterVelocity(lines.gradient, lines.flags, lines.flow, edges, lines.out, v);
        } else {
            LineFilterScatterScalar(lines.gradient, lines.flags, lines.flow, edges, lines.out);
        }
        LineFilterRebuild(val, lines.out, edges, !velocity);
        for (int k = 1; k < cells; ++k) field[u + k * a] = val[k];
    };

    // z sweep: the lines that start at z = 0, (x, y) in cell order.
    if (axes & 0x4) {
        if (usable) {
            int64_t first, last;
            Block(int64_t{n[0]} * n[1], threadIndex, threadCount, &first, &last);
            for (int64_t line = first; line < last; ++line)
                filterLine(line / n[1] * strideX + line % n[1] * n[2], stride[2], n[2]);
        }
        Sync(threadIndex, threadCount);
    }
    // y sweep: x planes, every z in each.
    if (axes & 0x2) {
        if (usable) {
            int64_t first, last;
            Block(n[0], threadIndex, threadCount, &first, &last);
            for (int64_t x = first; x < last; ++x)
                for (int z = 0; z < n[2]; ++z) filterLine(x * strideX + z, stride[1], n[1]);
        }
        Sync(threadIndex, threadCount);
    }
    // x sweep: lines numbered y * Nz + z.
    if (axes & 0x1) {
        if (usable) {
            int64_t first, last;
            Block(strideX, threadIndex, threadCount, &first, &last);
            for (int64_t line = first; line < last; ++line) filterLine(line, stride[0], n[0]);
        }
        Sync(threadIndex, threadCount);
    }
    Sync(threadIndex, threadCount, [&] {
        if (lineFilterWork != nullptr && lineFilterWork->owned) FreeWork(lineFilterWork);
    });
}

void SmokeDynamicsMem::ApplyLineFilters(int threadIndex, int threadCount)
{
    if (!lastStepOfFrame) return;

    // Thread 0 copies the settings and makes the arrays; every thread decides from the
    // copy and from whether the arrays exist.
    Sync(threadIndex, threadCount, [&] {
        static_assert(kEffectorListCount > 24);
        const bool hasVelocity = fieldData[FIELD_VELOCITY_X] && fieldData[FIELD_VELOCITY_Y] && fieldData[FIELD_VELOCITY_Z];
        const bool present[3] = {hasVelocity, fieldData[FIELD_SMOKE] != nullptr,
                                 fieldData[FIELD_TEMPERATURE] != nullptr};
        const float amounts[3] = {velocityFilterAmount, smokeFilterAmount, temperatureFilterAmount};
        const int32_t radii[3] = {velocityFilterRadius, smokeFilterRadius, temperatureFilterRadius};
        EffectorListNode* const lists[3] = {effectorLists[24], effectorLists[16], effectorLists[21]};
        bool any = false;
        for (int f = 0; f < 3; ++f) {
            lineFilterAmounts[f] = present[f] ? amounts[f] : 0.0f;
            lineFilterRadii[f] = radii[f];
            lineFilterLists[f] = present[f] ? lists[f] : nullptr;
            any = any || FilterCopy{lineFilterAmounts[f], radii[f], lineFilterLists[f]}.Runs();
        }
        if (!any) return;
        lineFilterWork = MakeWork(*this, threadCount);
        const bool velocityRuns = FilterCopy{lineFilterAmounts[0], 0, lineFilterLists[0]}.Runs();
        if (lineFilterWork != nullptr && velocityRuns) {
            lineFilterMagnitudes = static_cast<float*>(HeapAllocZeroed(static_cast<size_t>(cellCount) * sizeof(float)));
            if (lineFilterMagnitudes == nullptr) FreeWork(lineFilterWork);
        }
        if (lineFilterWork == nullptr && host) host->Log(kNoMemory, 0);
    });
    if (lineFilterWork == nullptr) return;  // nothing to filter, or no memory: the fields stay

    const auto runs = [&](int f) { return FilterCopy{lineFilterAmounts[f], 0, lineFilterLists[f]}.Runs(); };
    if (runs(0)) {
        float* v[3] = {static_cast<float*>(fieldData[FIELD_VELOCITY_X]), static_cast<float*>(fieldData[FIELD_VELOCITY_Y]),
                       static_cast<float*>(fieldData[FIELD_VELOCITY_Z])};
        float* speed = lineFilterMagnitudes;
        const int nx = Nx();
        for (int x = threadIndex; x < nx; x += threadCount) {
            CheckCancel(threadIndex, threadCount);
            PausePoint(threadIndex, threadCount);
            if (cancelFlag.load(std::memory_order_relaxed)) break;
            for (int64_t i = x * strideX, end = i + strideX; i < end; ++i)
                speed[i] = std::sqrt(v[0][i] * v[0][i] + v[1][i] * v[1][i] + v[2][i] * v[2][i]);
        }
        Sync(threadIndex, threadCount);
        if (!TeamCancelled()) {
            LineFilterSweeps(speed, lineFilterAmounts[0], lineFilterRadii[0], lineFilterLists[0], true, 0x7,
                             threadIndex, threadCount);
            for (int x = threadIndex; x < nx; x += threadCount) {
                CheckCancel(threadIndex, threadCount);
                PausePoint(threadIndex, threadCount);
                if (cancelFlag.load(std::memory_order_relaxed)) break;
                for (int64_t i = x * strideX, end = i + strideX; i < end; ++i) {
                    // A speed the filter left as it was keeps its velocity bit for bit.
                    if (speed[i] == std::sqrt(v[0][i] * v[0][i] + v[1][i] * v[1][i] + v[2][i] * v[2][i])) continue;
                    const double current = std::sqrt(double{v[0][i]} * v[0][i] + double{v[1][i]} * v[1][i] +
                                                     double{v[2][i]} * v[2][i]);
                    if (!(current > 1e-4)) continue;
                    // A negative rebuilt speed stops the cell; it never turns the flow around.
                    const double factor = std::max(0.0, double{speed[i]}) / current;
                    for (float* c : v) c[i] = static_cast<float>(c[i] * factor);
                }
            }
        }
        Sync(threadIndex, threadCount, [&] {
            HeapFree(lineFilterMagnitudes);
            lineFilterMagnitudes = nullptr;
        });
    }
    if (runs(1))
        LineFilterSweeps(static_cast<float*>(fieldData[FIELD_SMOKE]), lineFilterAmounts[1], lineFilterRadii[1],
                         lineFilterLists[1], false, 0x7, threadIndex, threadCount);
    if (runs(2))
        LineFilterSweeps(static_cast<float*>(fieldData[FIELD_TEMPERATURE]), lineFilterAmounts[2], lineFilterRadii[2],
                         lineFilterLists[2], false, 0x7, threadIndex, threadCount);
    Sync(threadIndex, threadCount, [&] { FreeWork(lineFilterWork); });
}
