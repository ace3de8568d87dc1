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
void PassX(SmokeDynamicsMem& o, const SharpenThreadArgs& a, int x)
{
    const int64_t plane = o.strideX;
    float* out = a.work1 + x * plane;
    const int lo = std::max(-a.radius, -x), hi = std::min(a.radius, o.Nx() - 1 - x);
    for (int k = lo; k <= hi; ++k) {
        const float w = a.kernel[k + a.radius];
        const float* in = a.field + (x + k) * plane;
        if (a.fire)
            for (int64_t i = 0; i < plane; ++i) out[i] += w * (in[i] > 0.0f ? in[i] : 0.0f);
        else
            for (int64_t i = 0; i < plane; ++i) out[i] += w * in[i];
    }
}

/// work2 of plane x: the same along y, row by row.
void PassY(SmokeDynamicsMem& o, const SharpenThreadArgs& a, int x)
{
    const int ny = o.Ny(), nz = o.Nz();
    const float* in = a.work1 + x * o.strideX;
    float* out = a.work2 + x * o.strideX;
    for (int y = 0; y < ny; ++y) {
        float* row = out + int64_t{y} * nz;
        const int lo = std::max(-a.radius, -y), hi = std::min(a.radius, ny - 1 - y);
        for (int k = lo; k <= hi; ++k) {
            const float w = a.kernel[k + a.radius];
            const float* src = in + int64_t{y + k} * nz;
            for (int z = 0; z < nz; ++z) row[z] += w * src[z];
        }
    }
}

/// The blur along z into the thread's row, then the unsharp mask of plane x.
void PassZ(SmokeDynamicsMem& o, const SharpenThreadArgs& a, int x)
{
    const int ny = o.Ny(), nz = o.Nz();
    const int r = a.radius;
    float* g = a.rows + int64_t{a.index} * nz;
    for (int y = 0; y < ny; ++y) {
        const int64_t begin = x * o.strideX + int64_t{y} * nz;
        const float* in = a.work2 + begin;
        std::fill(g, g + nz, 0.0f);
        // Beyond nz - 1 a tap reaches no cell of the row.
        const int reach = std::min(r, nz - 1);
        for (int k = -reach; k <= reach; ++k) {
            const float w = a.kernel[k + r];
            const int zlo = std::max(0, -k), zhi = std::min(nz, nz - k);
            for (int z = zlo; z < zhi; ++z) g[z] += w * in[z + k];
        }
        float* v = a.field + begin;
        for (int z = 0; z < nz; ++z) {
            if (!(v[z] >= 0.0f)) continue;  // negative values (and NaN) stay
            const float s = v[z] + (v[z] - g[z]) * a.amount;
            v[z] = s < 0.0f ? 0.0f : s;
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
    planes(PassY);
    Sync(t, n);
    // The field is written in this pass only, and only when the blur is whole: a
    // cancelled sharpen leaves it as it was.
    if (!TeamCancelled())
        for (int x = t; x < Nx(); x += n) PassZ(*this, a, x);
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
    const size_t rowCells = static_cast<size_t>(threads) * static_cast<size_t>(Nz());
    std::unique_ptr<float[]> work1(new (std::nothrow) float[cells]);
    std::unique_ptr<float[]> work2(new (std::nothrow) float[cells]);
    std::unique_ptr<float[]> rows(new (std::nothrow) float[rowCells]);
    if (!work1 || !work2 || !rows) return;
    std::memset(work1.get(), 0, cells * sizeof(float));
    std::memset(work2.get(), 0, cells * sizeof(float));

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
