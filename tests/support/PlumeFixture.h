// A rising plume: a hot smoke ball near the floor of a tall grid, stepped by a test host
// with the force stage on (burn skipped). Its settings were calibrated once so that
// the buoyant ball clearly rises within a couple of dozen steps while the smoke stays
// inside the grid; they are recorded in kPlume and only read by the tests.
#pragma once

#include <cmath>
#include <memory>

#include "core/CacheRecords.h"
#include "core/SmokeDynamicsMem.h"
#include "support/RecordingHost.h"

namespace plumetest {

struct PlumeSettings {
    int n[3];
    float ballCentre[3];
    float ballRadius;
    float ballTemperature;  ///< temperature at the ball's centre (degrees; 100 pushes nothing)
    float gravityStrength;
    float temperatureBuoyancy;
    float smokeBuoyancy;
    float dt;
    float noiseAmount;  ///< on all three axes
    float noiseSize;
    float noiseOctaves;
    float vorticityAmount;
};

/// Calibrated on the 16 x 16 x 40 grid (projection on, burn skipped): 24 steps lift
/// the smoke centroid by 9.2 cells; with both buoyancy weights and the noise at 0 it
/// does not move at all.
inline constexpr PlumeSettings kPlume{
    {16, 16, 40}, {7.5f, 7.5f, 6.0f}, 2.5f, 400.0f, 9.8f, 1.5f, -0.2f, 0.25f, 0.2f, 6.0f, 2.0f, 0.25f};

struct Plume {
    std::unique_ptr<SmokeDynamicsMem> object = std::make_unique<SmokeDynamicsMem>();
    SmokeDynamicsMem& o = *object;
    RecordingHost host;
    int n[3] = {};

    explicit Plume(const PlumeSettings& s = kPlume)
    {
        vfCacheHeader h;
        h.voxelSize = 1.0f;
        for (int a = 0; a < 3; ++a) {
            n[a] = s.n[a];
            h.N[a] = h.Nmax[a] = s.n[a];
            h.N0[a] = 0;
            h.L[a] = h.Lmax[a] = float(s.n[a]);
        }
        h.adaptive = 0;
        o.SetGeometry(h);
        o.invVoxelSize = 1.0f;
        for (FieldId id : {FIELD_FLAGS, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_OUT_VELOCITY_X,
                           FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_TEMPERATURE, FIELD_SMOKE, FIELD_DIVERGENCE,
                           FIELD_PRESSURE, FIELD_PROJECTION_SPARE, FIELD_OUT_TEMPERATURE, FIELD_OUT_SMOKE})
            o.AllocateField(id);
        o.SetHost(&host);
        // The burn is not part of this fixture's flow.
        host.skipAnswer[RecordingHost::kSkipForces] = 0;
        host.skipAnswer[RecordingHost::kSkipBurn] = 1;
        host.skipAnswer[RecordingHost::kSkipProjection] = 0;
        host.skipAnswer[RecordingHost::kSkipAdvectVelocities] = 0;
        host.skipAnswer[RecordingHost::kSkipAdvectFields] = 0;

        o.dt = s.dt;
        o.gravityStrength = s.gravityStrength;
        o.buoyancyFactor1 = s.temperatureBuoyancy;
        o.buoyancyFactor2 = s.smokeBuoyancy;
        for (float& a : o.noiseAmount) a = s.noiseAmount;
        o.noiseSize = s.noiseSize;
        o.noiseOctaves = s.noiseOctaves;
        o.vorticityAmount = s.vorticityAmount;

        float* smoke = o.GetField(FIELD_SMOKE);
        float* temperature = o.GetField(FIELD_TEMPERATURE);
        for (int x = 0; x < n[0]; ++x)
            for (int y = 0; y < n[1]; ++y)
                for (int z = 0; z < n[2]; ++z) {
                    const float d[3] = {x - s.ballCentre[0], y - s.ballCentre[1], z - s.ballCentre[2]};
                    const float r2 = (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / (s.ballRadius * s.ballRadius);
                    const float v = std::exp(-r2);
                    smoke[Index(x, y, z)] = v > 0.01f ? v : 0.0f;
                    temperature[Index(x, y, z)] = 100.0f + (s.ballTemperature - 100.0f) * v;
                }
    }

    int64_t Index(int x, int y, int z) const { return (int64_t(x) * n[1] + y) * n[2] + z; }

    /// Height of the smoke's centre of mass, in cells.
    double SmokeCentroidZ()
    {
        const float* s = o.GetField(FIELD_SMOKE);
        double m = 0.0, mz = 0.0;
        for (int x = 0; x < n[0]; ++x)
            for (int y = 0; y < n[1]; ++y)
                for (int z = 0; z < n[2]; ++z) {
                    m += s[Index(x, y, z)];
                    mz += double(z) * s[Index(x, y, z)];
                }
        return m > 0.0 ? mz / m : 0.0;
    }
};

}  // namespace plumetest
