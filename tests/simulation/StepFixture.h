// A small simulation scene for the step tests: a grid laid out on an object with the
// fields a step uses, a recording host, and checks of the field rule.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "solvers/SolverFixture.h"
#include "support/RecordingHost.h"

namespace steptest {

using solvertest::Grid;

/// The fields every scene has: flags, velocity and its output, temperature, smoke, the
/// projection scratch (12, 13, 15) and the output scalars.
inline std::vector<FieldId> BaseFields()
{
    return {FIELD_FLAGS,          FIELD_VELOCITY_X,     FIELD_VELOCITY_Y,     FIELD_VELOCITY_Z,
            FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_TEMPERATURE,
            FIELD_SMOKE,          FIELD_DIVERGENCE,     FIELD_PRESSURE,       FIELD_PROJECTION_SPARE,
            FIELD_OUT_TEMPERATURE, FIELD_OUT_SMOKE};
}

struct Scene {
    std::unique_ptr<SmokeDynamicsMem> object = std::make_unique<SmokeDynamicsMem>();
    SmokeDynamicsMem& o = *object;
    RecordingHost host;
    Grid g{8, 8, 8};

    Scene(int nx, int ny, int nz, const std::vector<FieldId>& fields = BaseFields(), bool withHost = true)
    {
        g = solvertest::LayOutBox(o, nx, ny, nz, 1.0f, {});
        for (FieldId id : fields) EXPECT_TRUE(o.AllocateField(id)) << id;
        if (withHost) o.SetHost(&host);
        // The scenes test the transport stages: the host skips forces and combustion
        // unless a test turns them on.
        host.skipAnswer[RecordingHost::kSkipForces] = 1;
        host.skipAnswer[RecordingHost::kSkipBurn] = 1;
        host.skipAnswer[RecordingHost::kSkipProjection] = 0;
        host.skipAnswer[RecordingHost::kSkipAdvectVelocities] = 0;
        host.skipAnswer[RecordingHost::kSkipAdvectFields] = 0;
        o.dt = 1.0f;
    }

    int64_t I(int x, int y, int z) const { return g.Index(x, y, z); }
    float* F(FieldId id) { return o.GetField(id); }

    /// A Gaussian smoke and temperature blob of radius r cells around c.
    void Blob(float cx, float cy, float cz, float r)
    {
        for (int x = 0; x < g.nx; ++x)
            for (int y = 0; y < g.ny; ++y)
                for (int z = 0; z < g.nz; ++z) {
                    const float dx = x - cx, dy = y - cy, dz = z - cz;
                    const float v = std::exp(-(dx * dx + dy * dy + dz * dz) / (r * r));
                    if (F(FIELD_SMOKE)) F(FIELD_SMOKE)[I(x, y, z)] = v;
                    if (F(FIELD_TEMPERATURE)) F(FIELD_TEMPERATURE)[I(x, y, z)] = 300.0f * v;
                }
    }

    void UniformVelocity(float vx, float vy, float vz)
    {
        const float v[3] = {vx, vy, vz};
        for (int a = 0; a < 3; ++a) {
            float* f = F(static_cast<FieldId>(FIELD_VELOCITY_X + a));
            if (f)
                for (int64_t i = 0; i < g.Cells(); ++i) f[i] = v[a];
        }
    }

    /// Centroid of the smoke along x.
    double SmokeCentroidX()
    {
        const float* s = F(FIELD_SMOKE);
        double m = 0.0, mx = 0.0;
        for (int x = 0; x < g.nx; ++x)
            for (int y = 0; y < g.ny; ++y)
                for (int z = 0; z < g.nz; ++z) {
                    m += s[I(x, y, z)];
                    mx += double(x) * s[I(x, y, z)];
                }
        return mx / m;
    }

    /// Bytes of every field that exists, for byte comparisons between runs.
    std::vector<std::vector<uint8_t>> Snapshot()
    {
        std::vector<std::vector<uint8_t>> out(kFieldCount);
        for (int id = 0; id < kFieldCount; ++id) {
            const auto* p = static_cast<const uint8_t*>(o.fieldData[id]);
            if (p) out[id].assign(p, p + size_t(o.cellCount) * FieldElementSize(id));
        }
        return out;
    }
};

/// The fields as after a completed step: the output velocity owns its arrays and holds
/// the velocity, the projection spare is where it was, the output scalars alias their
/// simulation fields, and the step's work storage is gone.
inline void ExpectFieldRule(SmokeDynamicsMem& o, void* spareBefore, const std::string& where)
{
    SCOPED_TRACE(where);
    for (int a = 0; a < 3; ++a) {
        const auto out = static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a);
        const auto vel = static_cast<FieldId>(FIELD_VELOCITY_X + a);
        ASSERT_NE(o.fieldData[out], nullptr) << out;
        EXPECT_NE(o.allocMethod[out], ALLOC_ALIAS) << out;
        EXPECT_NE(o.fieldData[out], o.fieldData[vel]) << out;
        if (o.fieldData[vel]) {
            EXPECT_EQ(std::memcmp(o.fieldData[out], o.fieldData[vel], size_t(o.cellCount) * 4), 0) << out;
        }
    }
    EXPECT_EQ(o.fieldData[FIELD_PROJECTION_SPARE], spareBefore);
    const FieldId pairs[4][2] = {{FIELD_OUT_SMOKE, FIELD_SMOKE},
                                 {FIELD_OUT_FIRE, FIELD_FUEL},
                                 {FIELD_OUT_OXYGEN, FIELD_OXYGEN},
                                 {FIELD_OUT_TEMPERATURE, FIELD_TEMPERATURE}};
    for (const auto& p : pairs) {
        EXPECT_EQ(o.fieldData[p[0]], o.fieldData[p[1]]) << p[0];
        if (o.fieldData[p[1]]) { EXPECT_EQ(o.allocMethod[p[0]], ALLOC_ALIAS) << p[0]; }
    }
    EXPECT_EQ(o.fieldData[FIELD_WORK4], nullptr);
    EXPECT_EQ(o.workMaskU16, nullptr);
    EXPECT_EQ(o.stepExchanges, 0u);
    EXPECT_EQ(o.activeThreads, 0);
}

/// Whether `name` matches `pattern`: equal, or starting with it when it ends in '*'.
inline bool Matches(const std::wstring& name, const std::wstring& pattern)
{
    if (!pattern.empty() && pattern.back() == L'*') return name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return name == pattern;
}

}  // namespace steptest
