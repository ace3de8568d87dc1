// A host's whole use of the shading side, through the created object: a scene with a
// ball of fire in smoke, illumination maps on four host threads at full and half
// resolution with the emission gather, the frame's KVL file under a non-ASCII name,
// a second object that loads it, and samples shaded with the map as their base light.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "IllumFixture.h"
#include "cache/FileNaming.h"
#include "core/Factories.h"
#include "platform/WideString.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace illumtest;

// Lets unique_ptr release an object from CreateSmokeDynamicsMem through DeleteSmokeDynamicsMem
// instead of plain delete.
struct Deleter {
    void operator()(BaseVoxelFlow* o) const { DeleteSmokeDynamicsMem(o); }
};
using ObjectPtr = std::unique_ptr<BaseVoxelFlow, Deleter>;

// Grid edge length in voxels, used for all three axes and in the flat index below.
constexpr int kN = 32;

// Replaces whatever holder owned with a fresh object tied to host, then fills fire, smoke and
// temperature as spheres around voxel (16,16,10); the returned reference is valid only while
// holder keeps that object.
SmokeDynamicsMem& NewScene(ObjectPtr& holder, RecordingHost& host)
{
    holder.reset(CreateSmokeDynamicsMem());
    auto& o = static_cast<SmokeDynamicsMem&>(*holder);
    o.SetHost(&host);
    MakeGrid(o, kN, kN, kN, 0.25f);
    float* fire = Field(o, FIELD_OUT_FIRE);
    float* smoke = Field(o, FIELD_OUT_SMOKE);
    float* temp = Field(o, FIELD_OUT_TEMPERATURE);
    for (int x = 0; x < kN; ++x)
        for (int y = 0; y < kN; ++y)
            for (int z = 0; z < kN; ++z) {
                // Flat index with z fastest: voxel (1,2,3) is (1*32+2)*32+3 = 1091.
                const int64_t i = (int64_t{x} * kN + y) * kN + z;
                // Distance in voxels from (16,16,10), where all three fields peak.
                const float d = std::sqrt(float((x - 16) * (x - 16) + (y - 16) * (y - 16) + (z - 10) * (z - 10)));
                // Fire falls linearly from 1 at the centre to 0 at five voxels; d = 2.5 gives 0.5.
                fire[i] = d < 5.0f ? 1.0f - d / 5.0f : 0.0f;
                // Smoke starts at 0.8 and stays above zero inside twelve voxels, since 12/15 =
                // 0.8.
                smoke[i] = d < 12.0f ? 0.8f - d / 15.0f : 0.0f;
                // Temperature is 1500 at the centre, 500 at d = 5 and zero from six voxels out.
                temp[i] = d < 6.0f ? 1500.0f - 200.0f * d : 0.0f;
                // Smoke covers the larger radius, so this marks exactly the voxels at twelve or
                // more voxels from the centre as empty.
                if (smoke[i] <= 0.0f && fire[i] <= 0.0f) Flags(o)[i] = VOXEL_EMPTY;
            }
    return o;
}

/// A key light and a fill light, falling off with distance.
FieldLights::Function KeyAndFill()
{
    // Index 0 is the key light at (-6,2,10) with colour (8,7,6); every other index is the fill.
    // With the 1/(1+d²) falloff, a point three units from the key gets (0.8,0.7,0.6). The third
    // argument is ignored.
    return [](const SDPoint3& p, int light, uint32_t) {
        const SDPoint3 at = light == 0 ? SDPoint3(-6, 2, 10) : SDPoint3(5, -5, 1);
        const float d2 = (p - at).LengthSquared();
        return (light == 0 ? SDColor(8, 7, 6) : SDColor(1, 1, 2)) * (1.0f / (1.0f + d2));
    };
}

TEST(IllumWorkflowThread, HostMapsSavesReloadsAndShades)
{
    RunBounded([] {
        // The process id keeps concurrent runs from sharing a map file.
        const auto dir = std::filesystem::temp_directory_path() / ("kvr_flow_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::wstring base = dir.wstring() + L"/карта_.kvl";
        // For frame 7 the name is expected to carry a four-digit frame number before the
        // extension; the narrow form is what BeginIllumMap takes.
        const std::string path = NarrowPath(MakeIllumMapName(base, 7));
        ASSERT_NE(path.find("карта_0007.kvl"), std::string::npos) << path;

        // Removing the file first makes the half-resolution pass compute its map instead of
        // loading the full-resolution one.
        for (bool half : {false, true}) {
            std::filesystem::remove(path);
            RecordingHost host;
            ObjectPtr holder;
            SmokeDynamicsMem& o = NewScene(holder, host);
            o.illumHalfRes = half;
            o.illumRefineThreshold = 0.01f;
            o.illumGatherOn = true;
            o.illumEmissionGain = 2.0f;
            o.illumScatterGain = 0.5f;
            o.illumFalloff = 5.0f;
            FakeShader shader;
            FieldLights lights(2, KeyAndFill());

            ASSERT_EQ(o.BeginIllumMap(&shader, path.c_str()), 1);
            EXPECT_EQ(o.illumInProgress, 1);
            // Each of the four host threads runs the pass and then the refine with its own index
            // out of the thread count; every call must report 1.
            OnHostThreads(4, [&](int i, int n) {
                EXPECT_EQ(o.IllumMapPassThread(i, n, 0, &lights), 1);
                EXPECT_EQ(o.IllumMapRefineThread(i, n, 0, &lights), 1);
            });
            // Snapshot taken before FinishIllumMap, so the comparison below shows that finishing
            // with the gather on changed the map.
            const MapCopy lit(o);
            o.FinishIllumMap(&shader, 0);
            EXPECT_EQ(o.illumInProgress, 0);
            EXPECT_FALSE(o.illumGatherFailed);
            ASSERT_TRUE(std::filesystem::exists(path));
            EXPECT_TRUE(host.HasLog(L"[Kavora] Saving Illumination Map!"));
            const MapCopy gathered(o);
            EXPECT_FALSE(gathered == lit) << "the fire lights its surroundings";
            // The fire's centre is brighter than a voxel far from both lights and the fire.
            SDPoint3 hot, far;
            // (16,16,10) is the fire's centre; (31,31,31) is a corner about 30 voxels away and
            // flagged empty.
            o.LookupIllumMap(&hot, Centre(o, 16, 16, 10));
            o.LookupIllumMap(&far, Centre(o, 31, 31, 31));
            EXPECT_GT(hot.x, far.x);

            // A second run of the same frame loads the file and gathers on top.
            RecordingHost host2;
            ObjectPtr holder2;
            SmokeDynamicsMem& again = NewScene(holder2, host2);
            again.illumHalfRes = half;
            again.illumGatherOn = true;
            again.illumEmissionGain = 2.0f;
            again.illumScatterGain = 0.5f;
            again.illumFalloff = 5.0f;
            // The file saved above now exists, so Begin loads it and the pass is expected to do no
            // work and return 0.
            ASSERT_EQ(again.BeginIllumMap(&shader, path.c_str()), 1);
            EXPECT_EQ(again.illumLoaded, 1);
            EXPECT_EQ(again.IllumMapPassThread(0, 1, 0, &lights), 0);
            again.FinishIllumMap(&shader, 0);
            const MapCopy reloaded(again);
            // Tolerance is 1e-3 near zero and grows with the value: a gathered 5.0 allows 0.006.
            for (size_t i = 0; i < gathered.r.size(); ++i)
                ASSERT_NEAR(reloaded.r[i], gathered.r[i], 1e-3f * (1.0f + gathered.r[i])) << i;

            // Shade samples along a ray through the fire, lit by the map.
            ShadeParams params;
            // The vectors must outlive params, which only points into them; fire and smoke share
            // one gradient and one opacity curve.
            std::vector<SDAColor> gradient{{1, 0.2f, 0, 1}, {1, 0.8f, 0.3f, 1}};
            std::vector<float> curve{0.5f, 1.0f};
            params.fireOn = params.smokeOn = 1;
            params.fireGradient = params.smokeGradient = gradient.data();
            params.fireGradientCount = params.smokeGradientCount = 2;
            params.fireOpacityCurve = params.smokeOpacityCurve = curve.data();
            params.fireOpacityCount = params.smokeOpacityCount = 2;
            params.fireOpacity = 2.0f;
            params.smokeOpacity = 1.0f;
            params.smokeExtinction = 1.0f;
            // Front-to-back compositing: each colour is weighted by the transmittance so far,
            // which then shrinks by the sample's red transmission.
            float transmittance = 1.0f;
            SDColor radiance;
            int shaded = 0;
            // 64 steps of 0.125 along z at fixed x and y, matching shadeStep.
            for (float z = 0.05f; z < 8.0f; z += 0.125f) {
                const SDPoint3 p(0.1f, 0.1f, z);
                VoxelSample s{};
                InitVoxelSample(&s);
                if (!o.SampleAt(p, SAMPLE_FUEL | SAMPLE_SMOKE | SAMPLE_TEMPERATURE, &s)) continue;
                SDPoint3 base;
                // The map's value at the point becomes the sample's base light.
                o.LookupIllumMap(&base, p);
                s.shadeColor[0] = base.x;
                s.shadeColor[1] = base.y;
                s.shadeColor[2] = base.z;
                s.shadeStep = 0.125f;
                SDColor c, t;
                float matte;
                int component = 0;
                // With a null light argument, ShadeSample is expected to decline every sample
                // here.
                if (!o.ShadeSample(p, params, s, nullptr, nullptr, &c, &t, &matte, &component)) continue;
                ++shaded;
                radiance += c * transmittance;
                transmittance *= t.r;
            }
            EXPECT_EQ(shaded, 0) << "without lights only a shadow pass shades, and none is asked for";
            // A non-null FieldLights holding no lights lets samples shade from the map's base
            // light alone.
            FieldLights none(0, KeyAndFill());
            for (float z = 0.05f; z < 8.0f; z += 0.125f) {
                const SDPoint3 p(0.1f, 0.1f, z);
                VoxelSample s{};
                InitVoxelSample(&s);
                if (!o.SampleAt(p, SAMPLE_FUEL | SAMPLE_SMOKE | SAMPLE_TEMPERATURE, &s)) continue;
                SDPoint3 base;
                o.LookupIllumMap(&base, p);
                s.shadeColor[0] = base.x;
                s.shadeColor[1] = base.y;
                s.shadeColor[2] = base.z;
                s.shadeStep = 0.125f;
                SDColor c, t;
                float matte;
                int component = 0;
                if (!o.ShadeSample(p, params, s, &none, nullptr, &c, &t, &matte, &component)) continue;
                ++shaded;
                radiance += c * transmittance;
                transmittance *= t.r;
            }
            // shaded is still 0 from the first loop, so this counts the second loop alone;
            // transmittance between 0 and 0.9 means the medium absorbed some but not all light.
            EXPECT_GT(shaded, 10);
            EXPECT_GT(radiance.r, 0.0f);
            EXPECT_LT(transmittance, 0.9f);
            EXPECT_GT(transmittance, 0.0f);
        }
        // Removed once, after both resolutions have used the directory.
        std::filesystem::remove_all(dir);
    });
}

}  // namespace KVR_UNITY_ID
