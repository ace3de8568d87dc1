// The combustion stage inside whole simulation steps: the same bytes on any team size
// and in a repeated run, and a host that writes the burn settings while a step runs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;

std::vector<FieldId> FieldsWithFuel()
{
    std::vector<FieldId> f = BaseFields();
    for (FieldId id : {FIELD_FUEL, FIELD_OXYGEN, FIELD_OUT_FIRE, FIELD_OUT_OXYGEN}) f.push_back(id);
    return f;
}

/// A burning plume scene: fuel and heat in a ball, oxygen around, both burn models'
/// settings, noise on the burn, no projection and no diffusion.
std::unique_ptr<Scene> BurningScene(int model2)
{
    auto s = std::make_unique<Scene>(18, 14, 12, FieldsWithFuel());
    s->host.skipAnswer[RecordingHost::kSkipBurn] = 0;
    s->host.skipAnswer[RecordingHost::kSkipProjection] = 1;
    SmokeDynamicsMem& o = s->o;
    o.combustionModel2 = static_cast<uint8_t>(model2);
    o.burnRate = 0.4f;
    o.ignitionTemperature = 50.0f;
    o.burnHeat = 30.0f;
    o.burnExpansion = 2.0f;
    o.burnSmoke = 1;
    o.burnSmokeAmount = 0.3f;
    o.burnNoiseAmount = 0.6f;
    o.noiseSize = 2.5f;
    o.noiseOctaves = 2.5f;
    o.noisePhase = 0.7f;
    o.dt = 0.9f;
    s->Blob(9, 7, 6, 3.5f);
    for (int x = 0; x < s->g.nx; ++x)
        for (int y = 0; y < s->g.ny; ++y)
            for (int z = 0; z < s->g.nz; ++z) {
                const float dx = x - 9.0f, dy = y - 7.0f, dz = z - 6.0f;
                s->F(FIELD_FUEL)[s->I(x, y, z)] = 2.0f * std::exp(-(dx * dx + dy * dy + dz * dz) / 9.0f);
                s->F(FIELD_OXYGEN)[s->I(x, y, z)] = 0.2f + 0.02f * float(y);
            }
    s->UniformVelocity(0.4f, -0.2f, 0.3f);
    return s;
}

/// A host that writes the burn settings from inside the step, after the step's
/// settings were taken and before the burn runs.
class MidStepWriter : public RecordingHost {
public:
    SmokeDynamicsMem* object = nullptr;
    bool SkipBurn() override
    {
        const bool skip = RecordingHost::SkipBurn();
        if (object) {
            object->combustionModel2 = object->combustionModel2 ? 0 : 1;
            object->dt = -object->dt;
            object->burnRate = object->burnRate * 0.5f;
        }
        return skip;
    }
};

TEST(BurnStepThread, SameBytesOnEveryTeamSizeAndInARepeatedRun)
{
    for (int model2 : {0, 1}) {
        SCOPED_TRACE(model2 ? "model 2" : "model 1");
        std::vector<std::vector<std::vector<uint8_t>>> results;
        for (int threads : {1, 2, 3, 8, 8}) {
            auto s = BurningScene(model2);
            const std::vector<float> fuel = solvertest::Copy(s->o, FIELD_FUEL);
            RunBounded([&] {
                for (int step = 1; step <= 3; ++step) ASSERT_EQ(s->o.RunStep(threads, step), 1);
            });
            ASSERT_NE(solvertest::Copy(s->o, FIELD_FUEL), fuel) << "the fuel burned";
            EXPECT_TRUE(s->host.HasLog(L"ApplyForces skipped."));
            results.push_back(s->Snapshot());
        }
        for (size_t r = 1; r < results.size(); ++r) EXPECT_TRUE(results[r] == results[0]) << "run " << r;
    }
}

TEST(BurnStepThread, AHostWritingBurnSettingsMidStepDoesNotSplitTheTeam)
{
    // The team follows the settings as the step began; the next step sees the new ones.
    for (int model2 : {0, 1}) {
        SCOPED_TRACE(model2 ? "model 2 at the start" : "model 1 at the start");
        auto plain = BurningScene(model2);
        RunBounded([&] { ASSERT_EQ(plain->o.RunStep(4, 1), 1); });

        auto s = BurningScene(model2);
        MidStepWriter writer;
        writer.skipAnswer[RecordingHost::kSkipBurn] = 0;
        writer.skipAnswer[RecordingHost::kSkipProjection] = 1;
        writer.skipAnswer[RecordingHost::kSkipForces] = 1;
        writer.skipAnswer[RecordingHost::kSkipAdvectFields] = 0;
        writer.skipAnswer[RecordingHost::kSkipAdvectVelocities] = 0;
        writer.object = &s->o;
        s->o.SetHost(&writer);
        RunBounded([&] { ASSERT_EQ(s->o.RunStep(4, 1), 1); });
        EXPECT_EQ(s->o.combustionModel2, model2 ? 0 : 1);
        EXPECT_EQ(s->o.dt, -0.9f) << "a team never writes dt";
        for (FieldId id : {FIELD_FUEL, FIELD_TEMPERATURE, FIELD_SMOKE, FIELD_OXYGEN, FIELD_PRESSURE})
            EXPECT_EQ(solvertest::Copy(s->o, id), solvertest::Copy(plain->o, id)) << id;
        s->o.dt = 0.9f;
        writer.object = nullptr;
        RunBounded([&] { ASSERT_EQ(s->o.RunStep(4, 2), 1); });
        s->o.SetHost(nullptr);
    }
}

}  // namespace KVR_UNITY_ID
