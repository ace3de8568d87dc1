// The Extra Detail step gives the same bytes on any number of threads, and hostile
// base frames and settings end in a finished step, never a crash, a hang or a read
// outside a grid (the sanitizers watch the reads).
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "DetailFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using detailtest::Scene;

// Runs two Extra Detail steps on a 16-cube scene with the given thread count and advection type,
// then returns each compared field as raw bytes, so runs can be checked bit for bit and not within
// a tolerance.
std::vector<std::vector<uint8_t>> StepBytes(int threads, int advectionType)
{
    Scene s;
    s.o.advectionType = advectionType;
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y)
            for (int z = 0; z < 16; ++z) {
                const int64_t i = s.g.Index(x, y, z);
                // The smoke pattern (7x + 3y + z) mod 11, times 0.1, spreads values from 0 to 1.0
                // with no symmetry along any axis. For example, cell (1,2,3) gives 7 + 6 + 3 = 16,
                // which is 5 mod 11, so its smoke is 0.5.
                s.F(FIELD_SMOKE)[i] = float((x * 7 + y * 3 + z) % 11) * 0.1f;
                s.F(FIELD_TEMPERATURE)[i] = float(x + y) * 2.0f;
                // Fuel is -0.5 where (x + z) is a multiple of 5, otherwise 0.3 on every fourth y
                // layer and 0 elsewhere, so negative, positive and zero fuel all take part.
                s.F(FIELD_FUEL)[i] = (x + z) % 5 == 0 ? -0.5f : ((y % 4 == 0) ? 0.3f : 0.0f);
            }
    // The second step starts from the first step's threaded output, so an ordering difference in
    // step one would carry into the compared bytes. A return of 1 is what a finished step gives.
    for (int step = 0; step < 2; ++step) EXPECT_EQ(s.o.RunStep(threads, 4), 1);
    std::vector<std::vector<uint8_t>> out;
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_FUEL,
                       FIELD_FLAGS}) {
        const auto* p = static_cast<const uint8_t*>(s.o.fieldData[id]);
        // The copy length is cellCount times the element size of each field, so the flags field is
        // compared at its own width, not as floats.
        out.emplace_back(p, p + size_t(s.o.cellCount) * FieldElementSize(id));
    }
    return out;
}

TEST(DetailStepThread, BytesAreIdenticalOnOneTwoThreeAndEightThreads)
{
    for (int type : {ADVECTION_DEFAULT, ADVECTION_ADVANCED_FIELDS}) {
        SCOPED_TRACE(type);
        const auto one = StepBytes(1, type);
        for (int threads : {2, 3, 8}) {
            const auto other = StepBytes(threads, type);
            // Fields are compared by whole byte vectors. The field index follows the order of the
            // list in StepBytes.
            for (size_t f = 0; f < one.size(); ++f) EXPECT_EQ(other[f], one[f]) << threads << " threads, field " << f;
        }
    }
}

TEST(DetailStepThread, HostileInputFinishesTheStep)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Each row names a base field and a bad value written into every other base cell, plus the
    // grid sizes and factor. Rows that change the factor or the base size write a finite 0.05
    // instead, so that case is tested on its own.
    const struct {
        const char* name;
        int baseCells, fineCells;
        float factor;
        FieldId poisoned;  // a base field given the bad value in every other cell
        float bad;
    } table[] = {
        {"NaN texture", 8, 16, 2.0f, FIELD_OUT_TEXTURE_X, nan},
        {"infinite texture", 8, 16, 2.0f, FIELD_OUT_TEXTURE_Y, inf},
        {"NaN velocity", 8, 16, 2.0f, FIELD_OUT_VELOCITY_X, nan},
        {"-inf velocity", 8, 16, 2.0f, FIELD_OUT_VELOCITY_Z, -inf},
        {"NaN energy", 8, 16, 2.0f, FIELD_HFENERGY, nan},
        {"infinite energy", 8, 16, 2.0f, FIELD_HFENERGY, inf},
        {"factor 3", 8, 16, 3.0f, FIELD_HFENERGY, 0.05f},
        {"factor 1e6", 8, 16, 1e6f, FIELD_HFENERGY, 0.05f},
        {"factor NaN", 8, 16, nan, FIELD_HFENERGY, 0.05f},
        {"factor 0", 8, 16, 0.0f, FIELD_HFENERGY, 0.05f},
        {"base smaller than fine / factor", 4, 16, 2.0f, FIELD_HFENERGY, 0.05f},
        {"base smaller, factor 1", 8, 16, 1.0f, FIELD_HFENERGY, 0.05f},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // The bound turns a hang into a test failure instead of a stalled run.
        RunBounded(
            [&] {
                Scene s(row.baseCells, row.fineCells, row.factor);
                float* f = s.BaseF(row.poisoned);
                // Even base cell indices get the bad value and odd ones keep theirs, so bad and
                // good cells are neighbours along z.
                for (int64_t i = 0; i < s.bg.Cells(); i += 2) f[i] = row.bad;
                // Every third fine cell gets fuel of 0.4 or -0.4, chosen by the parity of its
                // index.
                for (int64_t i = 0; i < s.g.Cells(); i += 3) s.F(FIELD_FUEL)[i] = (i % 2) ? 0.4f : -0.4f;
                // Both thread counts run on the same scene, so the three-thread step reads
                // whatever the one-thread step left behind.
                for (int threads : {1, 3}) EXPECT_EQ(s.o.RunStep(threads, 2), 1);
            },
            std::chrono::seconds(300));
    }
}

}  // namespace KVR_UNITY_ID
