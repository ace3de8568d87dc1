// A small grid for the advection tests: fields by id, what the advection stage
// prepares before it calls the kernels (zero-filled outputs, the colour buffers and
// mask carved from fields 12 and 13, the active channels the force stage sets), and
// a threaded run that reports the team size.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/CacheRecords.h"
#include "core/ChannelMask.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"

namespace advtest {

class Grid {
public:
    std::unique_ptr<SmokeDynamicsMem> object = std::make_unique<SmokeDynamicsMem>();
    SmokeDynamicsMem& o = *object;

    Grid(int nx, int ny, int nz, float voxel = 1.0f, int n0x = 0, int n0y = 0, int n0z = 0)
    {
        vfCacheHeader h;
        h.adaptive = 1;
        h.voxelSize = voxel;
        const int n[3] = {nx, ny, nz}, n0[3] = {n0x, n0y, n0z};
        for (int a = 0; a < 3; ++a) {
            h.N[a] = n[a];
            h.N0[a] = n0[a];
            h.Nmax[a] = n[a] + n0[a] + 4;
            h.L[a] = static_cast<float>(n[a]) * voxel;
            h.Lmax[a] = static_cast<float>(h.Nmax[a]) * voxel;
        }
        o.SetGeometry(h);
        o.invVoxelSize = 1.0f / voxel;
        o.dt = 1.0f;
        o.advectionStride = 1.0f;
        Allocate({FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
                  FIELD_OUT_VELOCITY_Z, FIELD_FLAGS, FIELD_DIVERGENCE, FIELD_PRESSURE});
    }

    int Nx() const { return o.Nx(); }
    int Ny() const { return o.Ny(); }
    int Nz() const { return o.Nz(); }
    int64_t Cells() const { return o.cellCount; }
    int64_t Index(int x, int y, int z) const { return int64_t{x} * o.strideX + int64_t{y} * o.Nz() + z; }

    void Allocate(std::initializer_list<FieldId> ids)
    {
        for (FieldId id : ids) ASSERT_TRUE(o.AllocateField(id)) << id;
    }
    /// Temperature, smoke, fuel and oxygen with their outputs.
    void AllocateScalars()
    {
        Allocate({FIELD_TEMPERATURE, FIELD_SMOKE, FIELD_FUEL, FIELD_OXYGEN, FIELD_OUT_TEMPERATURE, FIELD_OUT_SMOKE,
                  FIELD_OUT_FIRE, FIELD_OUT_OXYGEN});
    }
    void AllocateTextures()
    {
        for (int id = FIELD_TEXTURE_X; id <= FIELD_TEXTURE_BZ; ++id) Allocate({static_cast<FieldId>(id)});
        for (int id = FIELD_OUT_TEXTURE_X; id <= FIELD_OUT_TEXTURE_BZ; ++id) Allocate({static_cast<FieldId>(id)});
    }
    void AllocateColor() { Allocate({FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}); }

    float* F(FieldId id) { return static_cast<float*>(o.fieldData[id]); }
    uint16_t* U(FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); }
    uint16_t* Flags() { return U(FIELD_FLAGS); }

    /// Sets every cell of a float field from f(x, y, z) at the cell centre.
    void Fill(FieldId id, const std::function<float(float, float, float)>& f)
    {
        float* v = F(id);
        for (int x = 0; x < Nx(); ++x)
            for (int y = 0; y < Ny(); ++y)
                for (int z = 0; z < Nz(); ++z) v[Index(x, y, z)] = f(x + 0.5f, y + 0.5f, z + 0.5f);
    }
    void FillU16(FieldId id, const std::function<uint16_t(int, int, int)>& f)
    {
        uint16_t* v = U(id);
        for (int x = 0; x < Nx(); ++x)
            for (int y = 0; y < Ny(); ++y)
                for (int z = 0; z < Nz(); ++z) v[Index(x, y, z)] = f(x, y, z);
    }
    void UniformVelocity(float vx, float vy, float vz)
    {
        Fill(FIELD_VELOCITY_X, [=](float, float, float) { return vx; });
        Fill(FIELD_VELOCITY_Y, [=](float, float, float) { return vy; });
        Fill(FIELD_VELOCITY_Z, [=](float, float, float) { return vz; });
    }
    /// Texture set 1 and 2 = the cell centre (set 2 shifted by 100).
    void PositionTextures()
    {
        for (int a = 0; a < 3; ++a) {
            Fill(static_cast<FieldId>(FIELD_TEXTURE_X + a), [a](float x, float y, float z) { return a == 0 ? x : a == 1 ? y : z; });
            Fill(static_cast<FieldId>(FIELD_TEXTURE_BX + a),
                 [a](float x, float y, float z) { return 100.0f + (a == 0 ? x : a == 1 ? y : z); });
        }
    }

    /// What the advection stage and the force stage leave before the kernels run:
    /// outputs 19 to 21 and 44 zero-filled, fields 12 and 13 cleared and carved into
    /// the colour buffers and mask (1 where a colour component exceeds 1), and the
    /// active channels of the interior cells that are not solid.
    void PrepareStage()
    {
        for (FieldId id : {FIELD_OUT_TEMPERATURE, FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_OXYGEN, FIELD_DIVERGENCE,
                           FIELD_PRESSURE})
            if (o.fieldData[id]) std::memset(o.fieldData[id], 0, static_cast<size_t>(Cells()) * sizeof(float));
        if (o.fieldData[FIELD_COLOR_R]) {
            uint16_t* a = U(FIELD_DIVERGENCE);
            uint16_t* b = U(FIELD_PRESSURE);
            o.colorScratch[0] = a;
            o.colorScratch[1] = a + Cells();
            o.colorScratch[2] = b;
            o.workMaskU16 = b + Cells();
            for (int64_t i = 0; i < Cells(); ++i)
                o.workMaskU16[i] = (U(FIELD_COLOR_R)[i] > 1 || U(FIELD_COLOR_G)[i] > 1 || U(FIELD_COLOR_B)[i] > 1) ? 1 : 0;
        }
        uint32_t active = 0;
        for (int x = 1; x < Nx() - 1; ++x)
            for (int y = 1; y < Ny() - 1; ++y)
                for (int z = 1; z < Nz() - 1; ++z) {
                    const int64_t i = Index(x, y, z);
                    if (Flags()[i] & VOXEL_SOLID) continue;
                    const struct {
                        FieldId id;
                        uint32_t bit;
                    } scalars[] = {{FIELD_SMOKE, CHANNEL_SMOKE},
                                   {FIELD_FUEL, CHANNEL_FIRE},
                                   {FIELD_OXYGEN, CHANNEL_OXY},
                                   {FIELD_TEMPERATURE, CHANNEL_TEMP}};
                    for (const auto& s : scalars)
                        if (F(s.id) && std::fabs(F(s.id)[i]) > 1e-6f) active |= s.bit;
                    if (o.fieldData[FIELD_COLOR_R] && (U(FIELD_COLOR_R)[i] || U(FIELD_COLOR_G)[i] || U(FIELD_COLOR_B)[i]))
                        active |= CHANNEL_COL;
                }
        o.activeChannels.store(active);
    }

    /// Runs kernel on a team and checks that it got the team it asked for.
    void Run(int threads, const std::function<void(int, int)>& kernel)
    {
        const int used = o.RunThreaded(threads, [&](int t, int n) { kernel(t, n); });
        ASSERT_EQ(used, threads);
    }

    std::vector<float> Copy(FieldId id)
    {
        const float* v = F(id);
        return v ? std::vector<float>(v, v + Cells()) : std::vector<float>{};
    }
    std::vector<uint16_t> CopyU16(FieldId id)
    {
        const uint16_t* v = U(id);
        return v ? std::vector<uint16_t>(v, v + Cells()) : std::vector<uint16_t>{};
    }
};

/// Whether an array holds a NaN.
template <typename T>
inline bool HasNaN(const T* v, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        if (std::isnan(static_cast<float>(v[i]))) return true;
    return false;
}

}  // namespace advtest
