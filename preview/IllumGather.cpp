// The emission gather: light that the volume gives off (fire) and scatters again
// (light already in the map), added to the illumination map.
//
// Every emitting voxel would reach every receiver. Instead the emitters are summed
// into a pyramid: a cell of level 1 holds the colour of its 2x2x2 voxels at their
// luminance-weighted centre, each further level sums 2x2x2 cells of the level below.
// A receiver takes a cell as one point unless it is nearer than the cell's radius,
// in which case it descends into the cell's children; so the work per receiver grows
// with the number of levels, not with the number of emitters. Distances index a
// table of the falloff (resolution entries per voxel) instead of calling expf.
//
// The gather runs on min(processors, 48) threads, the calling thread being thread 0.
// Everything that calls the host's shader (the emission box and the pyramid) runs in
// the serial section of one barrier, so Emit is never entered twice at once; after the
// barrier every thread adds the light of its x planes.
#include "preview/IllumGather.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "platform/Processors.h"
#include "platform/ThreadTeam.h"
#include "preview/IllumSampling.h"
#include "preview/ShadingTypes.h"

namespace {

constexpr int kMaxLevels = 10;

std::atomic<IllumGatherAllocationFails> g_allocationFails{nullptr};

bool AllocationRefused(int which)
{
    const IllumGatherAllocationFails fails = g_allocationFails.load();
    return fails && fails(which);
}

struct Level {
    int32_t size[3] = {};
    std::unique_ptr<SDColor[]> color;
    std::unique_ptr<SDPoint3[]> position;
    std::unique_ptr<uint8_t[]> mask;

    int64_t Index(int x, int y, int z) const { return (int64_t{x} * size[1] + y) * size[2] + z; }
};

struct Gather {
    SmokeDynamicsMem& o;
    IllumShader* shader;
    int32_t nx, ny, nz;
    int64_t strideX;
    const uint16_t* flags;

    bool run = false;  // decided in the serial section, read by every thread after it
    int32_t boxLo[3] = {}, boxHi[3] = {};
    int levelCount = 0;
    Level levels[kMaxLevels];
    float radius2[kMaxLevels] = {};
    std::unique_ptr<float[]> table;
    int64_t tableLength = 0;
    float resolution = 30.0f;

    Gather(SmokeDynamicsMem& object, IllumShader* s)
        : o(object), shader(s), nx(object.Nx()), ny(object.Ny()), nz(object.Nz()),
          strideX(int64_t{object.Ny()} * object.Nz()),
          flags(static_cast<const uint16_t*>(object.fieldData[FIELD_FLAGS]))
    {
    }

    /// Emission box, sizes, table and pyramid (serial). Sets run when there is light
    /// to gather.
    void Prepare()
    {
        if (!FindEmissionBox()) return;
        Sizes();
        if (!MakeTable() || !BuildPyramid()) {
            o.illumGatherFailed = true;
            return;
        }
        if (!o.illumArraysValid) {
            const size_t n = static_cast<size_t>(o.cellCount);
            std::memset(o.illumRed, 0, n * sizeof(float));
            std::memset(o.illumGreen, 0, n * sizeof(float));
            std::memset(o.illumBlue, 0, n * sizeof(float));
        }
        run = true;
    }

    bool FindEmissionBox()
    {
        if (!shader) return false;
        const illum::SampleSources sources(o, false);
        VoxelSample sample{};
        int32_t lo[3] = {nx, ny, nz}, hi[3] = {-1, -1, -1};
        for (int x = 0; x < nx; ++x)
            for (int y = 0; y < ny; ++y)
                for (int z = 0; z < nz; ++z) {
                    const int64_t i = x * strideX + int64_t{y} * nz + z;
                    if (flags[i] & VOXEL_EMPTY) continue;
                    sources.Fill(sample, i, 1);
                    IllumEmission e;
                    shader->Emit(&sample, &e);
                    if (e.empty) continue;
                    const int c[3] = {x, y, z};
                    for (int a = 0; a < 3; ++a) {
                        lo[a] = std::min(lo[a], c[a]);
                        hi[a] = std::max(hi[a], c[a]);
                    }
                }
        if (hi[0] < 0) return false;  // nothing emits
        const int32_t n[3] = {nx, ny, nz};
        for (int a = 0; a < 3; ++a) {
            boxLo[a] = std::max(lo[a] - 1, 0);
            boxHi[a] = std::min(hi[a] + 1, n[a] - 1);
            if (boxHi[a] - boxLo[a] + 1 <= 2) return false;  // too thin to gather over
        }
        return true;
    }

    void Sizes()
    {
        levelCount = std::clamp(o.illumLevelLimit, 2, kMaxLevels);
        for (int a = 0; a < 3; ++a) levels[0].size[a] = std::max(boxHi[a] - boxLo[a] + 1, 4);
        for (int l = 1; l < levelCount; ++l)
            for (int a = 0; a < 3; ++a) levels[l].size[a] = (levels[l - 1].size[a] + 1) / 2;
        for (int p = 0; p < kMaxLevels; ++p) {
            const float r = std::ldexp(1.0f, p) * 0.5f * 1.74f;
            radius2[p] = r * r;
        }
    }

    bool MakeTable()
    {
        resolution = static_cast<float>(o.illumFalloffResolution > 0 ? o.illumFalloffResolution : 30);
        const int32_t largest = std::max({nx, ny, nz});
        tableLength = static_cast<int64_t>(static_cast<double>(largest) * (static_cast<double>(resolution) * 1.8));
        if (tableLength < 1) tableLength = 1;
        if (!AllocationRefused(0)) table.reset(new (std::nothrow) float[static_cast<size_t>(tableLength)]);
        if (!table) return false;
        const float dx = o.voxelSize;
        const float falloff = o.illumFalloff;
        for (int64_t i = 0; i < tableLength; ++i)
            table[i] = dx * dx * dx * 0.01f * std::exp(static_cast<float>(i) * dx / resolution * falloff * -0.01f);
        return true;
    }

    /// The colour a voxel gives off; false (colour 0) when it is empty or emits nothing.
    bool VoxelEmission(const illum::SampleSources& sources, VoxelSample& sample, int64_t i, SDColor& out) const
    {
        out = SDColor();
        if (flags[i] & VOXEL_EMPTY) return false;
        sources.Fill(sample, i, 1);
        IllumEmission e;
        shader->Emit(&sample, &e);
        if (e.empty) return false;
        const float scatter = e.scatterWeight * o.illumScatterGain;
        const float emission = o.illumEmissionGain;
        out = SDColor(scatter * o.illumRed[i] + emission * e.color[0] * e.emissionWeight,
                      scatter * o.illumGreen[i] + emission * e.color[1] * e.emissionWeight,
                      scatter * o.illumBlue[i] + emission * e.color[2] * e.emissionWeight);
        return true;
    }

    bool BuildPyramid()
    {
        for (int l = 1; l < levelCount; ++l) {
            Level& L = levels[l];
            const size_t cells = static_cast<size_t>(int64_t{L.size[0]} * L.size[1] * L.size[2]);
            if (!AllocationRefused(l)) {
                L.color.reset(new (std::nothrow) SDColor[cells]);
                L.position.reset(new (std::nothrow) SDPoint3[cells]);
                L.mask.reset(new (std::nothrow) uint8_t[cells]);
            }
            if (!L.color || !L.position || !L.mask) {
                for (Level& f : levels) {
                    f.color.reset();
                    f.position.reset();
                    f.mask.reset();
                }
                return false;
            }
            std::memset(L.mask.get(), 0, cells);
            if (l == 1)
                BuildLevelOne();
            else
                BuildLevel(l);
        }
        return true;
    }

    /// Accumulates a weighted mean of child positions; a cell whose weights do not sum
    /// to a positive value (negative emissions) takes the plain mean of its lit children.
    struct Mean {
        SDColor color;
        float weight = 0.0f;
        SDPoint3 weighted, plain;
        int lit = 0;
        void Add(const SDColor& c, const SDPoint3& p)
        {
            color += c;
            const float w = (c.r + c.g + c.b) / 3.0f;
            weight += w;
            weighted += p * w;
            plain += p;
            ++lit;
        }
        SDPoint3 Position() const
        {
            if (weight > 0.0f) return weighted / weight;
            return plain / static_cast<float>(lit);
        }
    };

    void BuildLevelOne()
    {
        Level& L = levels[1];
        const illum::SampleSources sources(o, true);
        VoxelSample sample{};
        const int32_t n[3] = {nx, ny, nz};
        for (int cx = 0; cx < L.size[0]; ++cx)
            for (int cy = 0; cy < L.size[1]; ++cy)
                for (int cz = 0; cz < L.size[2]; ++cz) {
                    Mean m;
                    for (int dx = 0; dx < 2; ++dx)
                        for (int dy = 0; dy < 2; ++dy)
                            for (int dz = 0; dz < 2; ++dz) {
                                const int c0[3] = {2 * cx + dx, 2 * cy + dy, 2 * cz + dz};
                                int v[3];
                                bool inside = true;
                                for (int a = 0; a < 3; ++a) {
                                    v[a] = boxLo[a] + c0[a];
                                    inside = inside && c0[a] < levels[0].size[a] && v[a] < n[a];
                                }
                                if (!inside) continue;
                                SDColor c;
                                if (!VoxelEmission(sources, sample, v[0] * strideX + int64_t{v[1]} * nz + v[2], c))
                                    continue;
                                m.Add(c, SDPoint3(static_cast<float>(v[0]), static_cast<float>(v[1]),
                                                  static_cast<float>(v[2])));
                            }
                    Store(L, L.Index(cx, cy, cz), m);
                }
    }

    void BuildLevel(int l)
    {
        Level& L = levels[l];
        const Level& C = levels[l - 1];
        for (int cx = 0; cx < L.size[0]; ++cx)
            for (int cy = 0; cy < L.size[1]; ++cy)
                for (int cz = 0; cz < L.size[2]; ++cz) {
                    Mean m;
                    for (int x = 2 * cx; x < std::min(2 * cx + 2, C.size[0]); ++x)
                        for (int y = 2 * cy; y < std::min(2 * cy + 2, C.size[1]); ++y)
                            for (int z = 2 * cz; z < std::min(2 * cz + 2, C.size[2]); ++z) {
                                const int64_t k = C.Index(x, y, z);
                                if (C.mask[k]) m.Add(C.color[k], C.position[k]);
                            }
                    Store(L, L.Index(cx, cy, cz), m);
                }
    }

    static void Store(Level& L, int64_t k, const Mean& m)
    {
        L.color[k] = m.color;
        L.position[k] = m.lit ? m.Position() : SDPoint3();
        L.mask[k] = m.lit ? 1 : 0;
    }

    /// The light of a cell of colour c at squared distance d2.
    void Contribute(SDColor& sum, float d2, const SDColor& c) const
    {
        const float t = std::sqrt(d2) * resolution;
        if (!std::isfinite(t)) return;  // a cell at an unusable position gives nothing
        const float last = static_cast<float>(tableLength - 1);
        const int64_t i = t >= last ? tableLength - 1 : static_cast<int64_t>(t);
        const float w = table[i];
        sum.r += w * c.r;
        sum.g += w * c.g;
        sum.b += w * c.b;
    }

    static float Distance2(const SDPoint3& a, const SDPoint3& b)
    {
        const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
        return dx * dx + dy * dy + dz * dz;
    }

    /// The children of cell (cx, cy, cz) of level l + 1, on level l.
    void Descend(int l, const SDPoint3& r, int cx, int cy, int cz, SDColor& sum) const
    {
        const Level& L = levels[l];
        for (int x = 2 * cx; x < std::min(2 * cx + 2, L.size[0]); ++x)
            for (int y = 2 * cy; y < std::min(2 * cy + 2, L.size[1]); ++y)
                for (int z = 2 * cz; z < std::min(2 * cz + 2, L.size[2]); ++z) {
                    const int64_t k = L.Index(x, y, z);
                    if (!L.mask[k]) continue;
                    const float d2 = Distance2(r, L.position[k]);
                    if (l >= 2 && d2 < radius2[l])
                        Descend(l - 1, r, x, y, z, sum);
                    else
                        Contribute(sum, d2, L.color[k]);
                }
    }

    /// Adds the gathered light to the receivers of thread t's x planes.
    void GatherPlanes(int t, int count) const
    {
        const int top = levelCount - 1;
        const Level& T = levels[top];
        for (int x = t; x < nx; x += count)
            for (int y = 0; y < ny; ++y)
                for (int z = 0; z < nz; ++z) {
                    const int64_t i = x * strideX + int64_t{y} * nz + z;
                    if (flags[i] & (VOXEL_SOLID | VOXEL_EMPTY)) continue;
                    const SDPoint3 r(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
                    SDColor sum;
                    for (int cx = 0; cx < T.size[0]; ++cx)
                        for (int cy = 0; cy < T.size[1]; ++cy)
                            for (int cz = 0; cz < T.size[2]; ++cz) {
                                const int64_t k = T.Index(cx, cy, cz);
                                if (!T.mask[k]) continue;
                                const float d2 = Distance2(r, T.position[k]);
                                if (top > 1 && d2 < radius2[top])
                                    Descend(top - 1, r, cx, cy, cz, sum);
                                else
                                    Contribute(sum, d2, T.color[k]);
                            }
                    o.illumRed[i] += sum.r;
                    o.illumGreen[i] += sum.g;
                    o.illumBlue[i] += sum.b;
                }
    }
};

}  // namespace

void SetIllumGatherAllocationSeam(IllumGatherAllocationFails fails) { g_allocationFails.store(fails); }

void SmokeDynamicsMem::RunIllumGather(IllumShader* shader)
{
    if (!fieldData[FIELD_FLAGS] || !illumRed || !illumGreen || !illumBlue) return;
    Gather gather(*this, shader);
    const int threads = illumGatherThreads > 0 ? illumGatherThreads : std::min(ProcessorCount(), 48);
    // The calling thread is thread 0. Whether to go on is decided once, in the serial
    // section, so every thread leaves together when there is nothing to gather.
    RunTeam(illumBarrier, threads, [&](int t, int n) {
        illumBarrier.Pass(t, n, [&] { gather.Prepare(); });
        if (!gather.run) return;
        gather.GatherPlanes(t, n);
    });
}
