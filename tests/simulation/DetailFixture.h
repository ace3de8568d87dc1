// An Extra Detail scene: a low-detail base object of 8^3 cells (voxel 2) holding a
// loaded frame in its output fields, and a fine object of 16^3 cells (voxel 1, factor
// 2) over the same container with the simulation fields a detail step uses and a copy
// of the noise tile.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "core/VoxelSample.h"
#include "simulation/WaveletNoise.h"
#include "solvers/SolverFixture.h"
#include "support/RecordingHost.h"

namespace detailtest {

using solvertest::Grid;

/// The tile, generated once per test program and copied into each object that wants
/// one (a generation takes seconds under the sanitizers).
inline void GiveTile(SmokeDynamicsMem& o)
{
    static const std::vector<float> tile = [] {
        SmokeDynamicsMem maker;
        maker.GenerateNoiseTile();
        return std::vector<float>(maker.noiseTile, maker.noiseTile + kNoiseTileCells);
    }();
    o.FreeNoiseTile();
    o.noiseTile = new (std::nothrow) float[static_cast<size_t>(kNoiseTileCells)];
    ASSERT_NE(o.noiseTile, nullptr);
    std::memcpy(o.noiseTile, tile.data(), tile.size() * sizeof(float));
}

struct Scene {
    std::unique_ptr<SmokeDynamicsMem> baseOwner = std::make_unique<SmokeDynamicsMem>();
    std::unique_ptr<SmokeDynamicsMem> fineOwner = std::make_unique<SmokeDynamicsMem>();
    SmokeDynamicsMem& base = *baseOwner;
    SmokeDynamicsMem& o = *fineOwner;
    RecordingHost host;
    Grid bg{8, 8, 8};
    Grid g{16, 16, 16};

    explicit Scene(int baseCells = 8, int fineCells = 16, float factor = 2.0f, bool withHost = true)
    {
        bg = solvertest::LayOutBox(base, baseCells, baseCells, baseCells, 16.0f / float(baseCells),
                                   {FIELD_FLAGS, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z,
                                    FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_HFENERGY});
        g = solvertest::LayOutBox(o, fineCells, fineCells, fineCells, 16.0f / float(fineCells),
                                  {FIELD_FLAGS, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_TEMPERATURE,
                                   FIELD_SMOKE, FIELD_FUEL, FIELD_OUT_TEMPERATURE, FIELD_OUT_SMOKE, FIELD_OUT_FIRE,
                                   FIELD_DIVERGENCE, FIELD_PRESSURE});
        o.baseObject = &base;
        o.detailFactor = factor;
        o.dt = 0.5f;
        if (withHost) o.SetHost(&host);
        host.skipAnswer[RecordingHost::kSkipBurn] = 1;  // combustion is another stage's
        GiveTile(o);
        // A smooth base flow, undistorted texture coordinates (positions / Lmax, as an
        // EIG-mode run starts them), the mark everywhere and a moderate energy.
        for (int x = 0; x < bg.nx; ++x)
            for (int y = 0; y < bg.ny; ++y)
                for (int z = 0; z < bg.nz; ++z) {
                    const int64_t i = bg.Index(x, y, z);
                    BaseF(FIELD_OUT_VELOCITY_X)[i] = 0.3f + 0.05f * float(y);
                    BaseF(FIELD_OUT_VELOCITY_Y)[i] = -0.2f + 0.03f * float(z);
                    BaseF(FIELD_OUT_VELOCITY_Z)[i] = 0.1f * std::sin(0.7f * float(x));
                    const float h = base.voxelSize;
                    BaseF(FIELD_OUT_TEXTURE_X)[i] = ((float(x) + 0.5f) * h - base.halfLmax.x) / 16.0f;
                    BaseF(FIELD_OUT_TEXTURE_Y)[i] = ((float(y) + 0.5f) * h - base.halfLmax.y) / 16.0f;
                    BaseF(FIELD_OUT_TEXTURE_Z)[i] = (float(z) + 0.5f) * h / 16.0f;
                    BaseF(FIELD_HFENERGY)[i] = 0.02f;
                    base.GetFieldU16(FIELD_FLAGS)[i] = VOXEL_EIG_MARKED;
                }
        for (int64_t i = 0; i < g.Cells(); ++i) F(FIELD_SMOKE)[i] = 1.0f;
    }

    float* F(FieldId id) { return o.GetField(id); }
    float* BaseF(FieldId id) { return base.GetField(id); }

    /// The base velocity sampled at the centre of fine voxel (x, y, z), as the detail
    /// step samples it; false where the base has no sample.
    bool BaseVelocityAt(int x, int y, int z, SDPoint3* out)
    {
        const float h = o.voxelSize;
        const SDPoint3 p((float(o.gridCells[0].N0 + x) + 0.5f) * h - o.halfLmax.x,
                         (float(o.gridCells[1].N0 + y) + 0.5f) * h - o.halfLmax.y,
                         (float(o.gridCells[2].N0 + z) + 0.5f) * h);
        VoxelSample s;
        InitVoxelSample(&s);
        if (!base.SampleAt(p, SAMPLE_VELOCITY | SAMPLE_TEXTURE | SAMPLE_FLAGS, &s)) return false;
        *out = s.velocity;
        return true;
    }

    SDPoint3 Velocity(int x, int y, int z)
    {
        const int64_t i = g.Index(x, y, z);
        return {F(FIELD_VELOCITY_X)[i], F(FIELD_VELOCITY_Y)[i], F(FIELD_VELOCITY_Z)[i]};
    }

    void Synthesize(int threads = 1)
    {
        o.RunThreaded(threads, [&](int t, int n) { o.SynthesizeVelocity(t, n); });
    }
};

}  // namespace detailtest
