// Unsharp mask of one output scalar field: v + (v - blur(v)) * amount, with a separable
// Gaussian blur cut where its weight falls to 1e-6. Taps outside the grid are left
// out and the kernel is not renormalised, so values near the border come out raised.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/VoxelSample.h"
#include "platform/Processors.h"
#include "simulation/OutputFilters.h"
#include "simulation/StepSupport.h"

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kSmallestTap = 1e-6f;

FieldId SelectedField(int selector)
{
    switch (selector) {
    case static_cast<int>(SAMPLE_TEMPERATURE): return FIELD_OUT_TEMPERATURE;
    case static_cast<int>(SAMPLE_FUEL): return FIELD_OUT_FIRE;
    case static_cast<int>(SAMPLE_SMOKE): return FIELD_OUT_SMOKE;
    default: return static_cast<FieldId>(-1);
    }
}

/// The kernel K(i - R), i = 0 .. 2R, for sigma; empty when sigma is not finite and
/// above 0, when a tap is not finite, or when memory runs out.
std::unique_ptr<float[]> MakeKernel(float sigma, int* radius)
{
    if (!std::isfinite(sigma) || !(sigma > 0.0f)) return nullptr;
    const float c = 1.0f / (std::sqrt(kTwoPi) * sigma);
    const float a = -0.5f / (sigma * sigma);
    auto k = [&](int r) {
        const float f = static_cast<float>(r);
        return c * std::exp(a * f * f);
    };
    const float centre = k(0);
    if (!std::isfinite(centre)) return nullptr;
    int r = 1;
    if (centre > kSmallestTap) {
        r = 2;
        // K falls with r and reaches 0 in float well before r overflows.
        while (k(r) > kSmallestTap) ++r;
    }
    std::unique_ptr<float[]> kernel(new (std::nothrow) float[2 * static_cast<size_t>(r) + 1]);
    if (!kernel) return nullptr;
    for (int i = 0; i <= 2 * r; ++i) {
        kernel[i] = k(i - r);
        if (!std::isfinite(kernel[i])) return nullptr;
    }
    *radius = r;
    return kernel;
}

/// work1 plane x := sum over k of K[k + R] * in plane (x + k), planes inside the grid.
/// Row by row, so the row being summed stays in the nearest cache while the taps'
/// planes stream past it; the first tap assigns, so work1 needs no clearing.
void PassX(SmokeDynamicsMem& o, const SharpenThreadArgs& a, int x)
{
    const int64_t plane = o.strideX;
    const int ny = o.Ny(), nz = o.Nz();
    const int lo = std::max(-a.radius, -x), hi = std::min(a.radius, o.Nx() - 1 - x);
    for (int y = 0; y < ny; ++y) {
        float* out = a.work1 + x * plane + int64_t{y} * nz;
        for (int k = lo; k <= hi; ++k) {
            const float w = a.kernel[k + a.radius];
            const float* in = a.field + (x + k) * plane + int64_t{y} * nz;
            if (k == lo) {
                if (a.fire)
                    for (int z = 0; z < nz; ++z) out[z] = w * (in[z] > 0.0f ? in[z] : 0.0f);
                else
                    for (int z = 0; z < nz; ++z) out[z] = w * in[z];
            } else if (a.fire) {
                for (int z = 0; z < nz; ++z) out[z] += w * (in[z] > 0.0f ? in[z] : 0.0f);
            } else {
                for (int z = 0; z < nz; ++z) out[z] += w * in[z];
            }
        }
    }
}

/// The blur of plane x of work1 along y into the thread's plane (work2), then along z
/// row by row into its row, and the unsharp mask of plane x of the field. Only plane x
/// of work1 is read, so the two passes need no barrier between them.
void PassYZ(SmokeDynamicsMem& o, const SharpenThreadArgs& a, int x)
{
    const int ny = o.Ny(), nz = o.Nz();
    const int r = a.radius;
    const float* in = a.work1 + x * o.strideX;
    float* blurred = a.work2 + int64_t{a.index} * o.strideX;
    for (int y = 0; y < ny; ++y) {
        float* row = blurred + int64_t{y} * nz;
        const int lo = std::max(-r, -y), hi = std::min(r, ny - 1 - y);
        for (int k = lo; k <= hi; ++k) {
            const float w = a.kernel[k + r];
            const float* src = in + int64_t{y + k} * nz;
            if (k == lo)
                for (int z = 0; z < nz; ++z) row[z] = w * src[z];
            else
                for (int z = 0; z < nz; ++z) row[z] += w * src[z];
        }
    }
    float* g = a.rows + int64_t{a.index} * nz;
    // Beyond nz - 1 a tap reaches no cell of the row.
    const int reach = std::min(r, nz - 1);
    for (int y = 0; y < ny; ++y) {
        const float* row = blurred + int64_t{y} * nz;
        std::fill(g, g + nz, 0.0f);
        for (int k = -reach; k <= reach; ++k) {
            const float w = a.kernel[k + r];
            const int zlo = std::max(0, -k), zhi = std::min(nz, nz - k);
            for (int z = zlo; z < zhi; ++z) g[z] += w * row[z + k];
        }
        float* v = a.field + x * o.strideX + int64_t{y} * nz;
        for (int z = 0; z < nz; ++z) {
            if (!(v[z] >= 0.0f)) continue;  // negative values (and NaN) stay
            const float sharpened = v[z] + (v[z] - g[z]) * a.amount;
            v[z] = sharpened < 0.0f ? 0.0f : sharpened;
        }
    }
}

/// Worker entry of the sharpen: the body with the thread's record.
void SharpenThreadProc(SharpenThreadArgs* args) { args->object->SharpenFieldThread(args); }

}  // namespace

void SmokeDynamicsMem::SharpenFieldThread(SharpenThreadArgs* args)
{
    if (args == nullptr || args->object == nullptr) return;
    const SharpenThreadArgs& a = *args;
    const int t = a.index, n = a.count;
    auto planes = [&](auto&& pass) {
        for (int x = t; x < Nx(); x += n) {
            if (cancelFlag.load(std::memory_order_relaxed) != 0) break;
            pass(*this, a, x);
        }
    };
    planes(PassX);
    Sync(t, n);
    // The field is written in this pass only, and only when the x pass is whole: a
    // cancelled sharpen leaves it as it was.
    if (!TeamCancelled())
        for (int x = t; x < Nx(); x += n) PassYZ(*this, a, x);
    Sync(t, n);
}

void SmokeDynamicsMem::SharpenField(int selector, float sigma, float amount)
{
    const FieldId id = SelectedField(selector);
    if (id < 0) return;
    float* field = step::F(*this, id);
    if (field == nullptr || cellCount <= 0 || Nx() <= 0 || Ny() <= 0 || Nz() <= 0) return;
    // A zero or non-finite amount cannot change a value into anything useful.
    if (amount == 0.0f || !std::isfinite(amount)) return;
    int radius = 1;
    const std::unique_ptr<float[]> kernel = MakeKernel(sigma, &radius);
    if (!kernel) return;

    const int threads = std::min(ProcessorCount(), 48);
    const size_t cells = static_cast<size_t>(cellCount);
    // work1 holds the x pass of the whole grid; each thread blurs its planes along y
    // and z in a plane and a row of its own.
    const size_t rowCells = static_cast<size_t>(threads) * static_cast<size_t>(Nz());
    const size_t planeCells = static_cast<size_t>(threads) * static_cast<size_t>(strideX);
    const FilterArray work1(cells);
    std::unique_ptr<float[]> work2(new (std::nothrow) float[planeCells]);
    std::unique_ptr<float[]> rows(new (std::nothrow) float[rowCells]);
    if (!work1 || !work2 || !rows) return;

    bool ran = false;
    try {
        RunThreaded(threads, [&](int index, int count) {
            Sync(index, count, [&] {
                ran = true;
                cancelFlag.store(0, std::memory_order_relaxed);
                activeThreads = count > 1 ? count : 0;
            });
            SharpenThreadArgs args;
            args.object = this;
            args.index = index;
            args.count = count;
            args.fire = id == FIELD_OUT_FIRE ? 1 : 0;
            args.radius = radius;
            args.amount = amount;
            args.kernel = kernel.get();
            args.field = field;
            args.work1 = work1.get();
            args.work2 = work2.get();
            args.rows = rows.get();
            SharpenThreadProc(&args);
        });
    } catch (...) {
        if (ran) activeThreads = 0;
        throw;
    }
    activeThreads = 0;
}
