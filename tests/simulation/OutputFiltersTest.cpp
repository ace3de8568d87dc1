// The output filters: the smear along the velocity and the unsharp mask, on laid-out
// grids, on a frame loaded from a native cache file and between two simulation steps.
// Every filter runs on a team of the object's threads, hence the suites' names.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "cache/KvcFrameFixture.h"
#include "cache/KvcTestFile.h"
#include "core/VoxelSample.h"
#include "platform/FieldMemory.h"
#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

std::vector<FieldId> FilterFields()
{
    return {FIELD_FLAGS, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_OUT_SMOKE,
            FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE};
}

/// A grid with a non-uniform smoke field (so a smear of any length changes something).
void FillSmoke(Scene& s)
{
    for (int x = 0; x < s.g.nx; ++x)
        for (int y = 0; y < s.g.ny; ++y)
            for (int z = 0; z < s.g.nz; ++z)
                s.F(FIELD_OUT_SMOKE)[s.I(x, y, z)] = 1.0f + 0.5f * std::sin(0.7f * x + 0.3f * y) + 0.1f * z;
}

void SetOutputVelocity(Scene& s, float vx, float vy, float vz)
{
    const float v[3] = {vx, vy, vz};
    for (int a = 0; a < 3; ++a)
        for (int64_t i = 0; i < s.g.Cells(); ++i) s.F(static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a))[i] = v[a];
}

/// The mean of the cells x - h .. x + h of one x row that lie in the grid.
float BoxAverageX(const std::vector<float>& in, const solvertest::Grid& g, int x, int y, int z, int h)
{
    double sum = 0.0;
    int n = 0;
    for (int k = -h; k <= h; ++k) {
        if (x + k < 0 || x + k >= g.nx) continue;
        sum += in[g.Index(x + k, y, z)];
        ++n;
    }
    return static_cast<float>(sum / n);
}

/// The unsharp mask written straight from its definition, in double: a 3-D sum of
/// the Gaussian's product over every tap inside the grid and within `radius`.
std::vector<float> ReferenceSharpen(const std::vector<float>& in, const solvertest::Grid& g, double sigma,
                                    int radius, double amount, bool fire)
{
    const double pi = 3.14159265358979323846;
    auto k = [&](int r) { return std::exp(-0.5 * r * r / (sigma * sigma)) / (std::sqrt(2.0 * pi) * sigma); };
    std::vector<float> out(in);
    for (int x = 0; x < g.nx; ++x)
        for (int y = 0; y < g.ny; ++y)
            for (int z = 0; z < g.nz; ++z) {
                double blur = 0.0;
                for (int a = -radius; a <= radius; ++a)
                    for (int b = -radius; b <= radius; ++b)
                        for (int c = -radius; c <= radius; ++c) {
                            const int px = x + a, py = y + b, pz = z + c;
                            if (px < 0 || py < 0 || pz < 0 || px >= g.nx || py >= g.ny || pz >= g.nz) continue;
                            double v = in[g.Index(px, py, pz)];
                            if (fire && v <= 0.0) v = 0.0;
                            blur += k(a) * k(b) * k(c) * v;
                        }
                const double v = in[g.Index(x, y, z)];
                if (v < 0.0) continue;
                const double r = v + (v - blur) * amount;
                out[g.Index(x, y, z)] = static_cast<float>(r < 0.0 ? 0.0 : r);
            }
    return out;
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, double tolerance)
{
    ASSERT_EQ(got.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (!(std::fabs(double(got[i]) - want[i]) <= tolerance * (1.0 + std::fabs(double(want[i])))) && bad++ < 5)
            ADD_FAILURE() << "cell " << i << ": " << got[i] << " vs " << want[i];
}

TEST(SmearAlongVelocityThread, UniformXVelocitySmearsASlabLikeABoxAverage)
{
    // Five samples over a span of 4 at one cell per unit time land on the centres of
    // the cells x - 2 .. x + 2: the smear is the box average of those inside the grid.
    Scene s(16, 6, 5, FilterFields(), false);
    for (int x = 6; x <= 9; ++x)
        for (int y = 0; y < s.g.ny; ++y)
            for (int z = 0; z < s.g.nz; ++z) s.F(FIELD_OUT_SMOKE)[s.I(x, y, z)] = 2.0f + y;
    SetOutputVelocity(s, 1.0f, 0.0f, 0.0f);
    const std::vector<float> before = solvertest::Copy(s.o, FIELD_OUT_SMOKE);
    s.o.SmearAlongVelocity(1, 4.0f, 5, nullptr);
    for (int x = 0; x < s.g.nx; ++x)
        for (int y = 0; y < s.g.ny; ++y)
            for (int z = 0; z < s.g.nz; ++z)
                ASSERT_FLOAT_EQ(s.F(FIELD_OUT_SMOKE)[s.I(x, y, z)], BoxAverageX(before, s.g, x, y, z, 2))
                    << x << "," << y << "," << z;
}

TEST(SmearAlongVelocityThread, EdgeCasesKeepTheValue)
{
    struct Case {
        const char* name;
        int mode;
        float amount;
        int samples;
        float vx;
        bool changes;
    } cases[] = {
        {"one sample sits at the cell centre", 1, 3.0f, 1, 2.0f, false},
        {"no samples count as one", 1, 3.0f, 0, 2.0f, false},
        {"negative samples count as one", 1, 3.0f, -7, 2.0f, false},
        {"mode 0 does nothing", 0, 3.0f, 4, 2.0f, false},
        {"amount 0 does nothing", 1, 0.0f, 4, 2.0f, false},
        {"every sample outside the grid", 1, 2.0f, 2, 1e6f, false},
        {"a NaN velocity puts no sample anywhere", 1, 2.0f, 4, kNaN, false},
        {"an infinite velocity puts no sample anywhere", 1, 2.0f, 4, kInf, false},
        {"a NaN amount puts no sample anywhere", 1, kNaN, 4, 1.0f, false},
        {"an ordinary smear changes the smoke", 1, 2.0f, 4, 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(10, 6, 5, FilterFields(), false);
        FillSmoke(s);
        SetOutputVelocity(s, c.vx, 0.0f, 0.0f);
        const std::vector<float> before = solvertest::Copy(s.o, FIELD_OUT_SMOKE);
        RunBounded([&] { s.o.SmearAlongVelocity(c.mode, c.amount, c.samples, nullptr); });
        const std::vector<float> after = solvertest::Copy(s.o, FIELD_OUT_SMOKE);
        if (c.changes) {
            EXPECT_NE(after, before);
        } else {
            EXPECT_EQ(std::memcmp(after.data(), before.data(), after.size() * sizeof(float)), 0);
        }
    }
}

TEST(SmearAlongVelocityThread, FlaggedVoxelsKeepTheirValueAndGiveNoSamples)
{
    Scene s(12, 4, 4, FilterFields(), false);
    FillSmoke(s);
    SetOutputVelocity(s, 1.0f, 0.0f, 0.0f);
    uint16_t* flags = s.o.GetFieldU16(FIELD_FLAGS);
    const uint16_t kinds[3] = {VOXEL_OBSTACLE, VOXEL_SOURCE, VOXEL_WALL};
    for (int y = 0; y < 4; ++y)
        for (int z = 0; z < 4; ++z) flags[s.I(6, y, z)] = kinds[(y + z) % 3];
    // A huge value in the flagged plane shows at once if any sample reads it.
    for (int y = 0; y < 4; ++y)
        for (int z = 0; z < 4; ++z) s.F(FIELD_OUT_SMOKE)[s.I(6, y, z)] = 1e6f;
    const std::vector<float> before = solvertest::Copy(s.o, FIELD_OUT_SMOKE);
    s.o.SmearAlongVelocity(1, 2.0f, 3, nullptr);  // samples at x - 1, x, x + 1
    for (int y = 0; y < 4; ++y)
        for (int z = 0; z < 4; ++z) {
            EXPECT_EQ(s.F(FIELD_OUT_SMOKE)[s.I(6, y, z)], 1e6f);
            // x = 5 and 7 take two samples each: their own and the other side's neighbour.
            EXPECT_FLOAT_EQ(s.F(FIELD_OUT_SMOKE)[s.I(5, y, z)], (before[s.I(4, y, z)] + before[s.I(5, y, z)]) / 2);
            EXPECT_FLOAT_EQ(s.F(FIELD_OUT_SMOKE)[s.I(7, y, z)], (before[s.I(7, y, z)] + before[s.I(8, y, z)]) / 2);
        }
}

TEST(SmearAlongVelocityThread, MissingFlagsReadAsZero)
{
    std::vector<FieldId> fields = FilterFields();
    fields.erase(fields.begin());  // no flags
    Scene s(10, 4, 4, fields, false);
    FillSmoke(s);
    SetOutputVelocity(s, 1.0f, 0.0f, 0.0f);
    const std::vector<float> before = solvertest::Copy(s.o, FIELD_OUT_SMOKE);
    s.o.SmearAlongVelocity(1, 2.0f, 3, nullptr);
    EXPECT_FLOAT_EQ(s.F(FIELD_OUT_SMOKE)[s.I(4, 1, 1)], BoxAverageX(before, s.g, 4, 1, 1, 1));
}

TEST(SmearAlongVelocityThread, TheSourceObjectGivesTheVelocity)
{
    // The object's own output velocity is 0; the source moves one cell per unit along z.
    Scene s(6, 6, 12, FilterFields(), false);
    Scene source(6, 6, 12, FilterFields(), false);
    FillSmoke(s);
    SetOutputVelocity(s, 0.0f, 0.0f, 0.0f);
    SetOutputVelocity(source, 0.0f, 0.0f, 1.0f);
    const std::vector<float> before = solvertest::Copy(s.o, FIELD_OUT_SMOKE);
    s.o.SmearAlongVelocity(1, 2.0f, 3, &source.o);
    const int x = 3, y = 2, z = 6;
    const float want = (before[s.I(x, y, z - 1)] + before[s.I(x, y, z)] + before[s.I(x, y, z + 1)]) / 3;
    EXPECT_NEAR(s.F(FIELD_OUT_SMOKE)[s.I(x, y, z)], want, 1e-5f);
    // A source without output velocity: nothing happens.
    Scene bare(6, 6, 12, {FIELD_FLAGS}, false);
    const std::vector<float> mid = solvertest::Copy(s.o, FIELD_OUT_SMOKE);
    s.o.SmearAlongVelocity(1, 2.0f, 3, &bare.o);
    EXPECT_EQ(solvertest::Copy(s.o, FIELD_OUT_SMOKE), mid);
}

TEST(SharpenFieldThread, SigmaOneKernelReachesSixCellsAndIsNotRenormalised)
{
    // With amount -1 the mask returns the blur itself. A spike's blur along x at
    // distance d is spike * K(0)^2 * K(d), and nothing beyond d = 6.
    Scene s(31, 15, 15, FilterFields(), false);
    const float spike = 1e9f;
    s.F(FIELD_OUT_TEMPERATURE)[s.I(15, 7, 7)] = spike;
    s.o.SharpenField(SAMPLE_TEMPERATURE, 1.0f, -1.0f);
    const double c = 1.0 / std::sqrt(2.0 * 3.14159265358979323846);
    for (int d = 0; d <= 8; ++d) {
        const double want = d <= 6 ? spike * c * c * c * std::exp(-0.5 * d * d) : 0.0;
        EXPECT_NEAR(s.F(FIELD_OUT_TEMPERATURE)[s.I(15 + d, 7, 7)], want, want * 1e-5) << d;
    }

    // A uniform field: the interior keeps its value, the faces rise (half the kernel).
    Scene u(20, 20, 20, FilterFields(), false);
    for (int64_t i = 0; i < u.g.Cells(); ++i) u.F(FIELD_OUT_SMOKE)[i] = 1.0f;
    u.o.SharpenField(SAMPLE_SMOKE, 1.0f, 1.0f);
    EXPECT_NEAR(u.F(FIELD_OUT_SMOKE)[u.I(10, 10, 10)], 1.0f, 1e-6f);
    const float face = u.F(FIELD_OUT_SMOKE)[u.I(0, 10, 10)];
    EXPECT_NEAR(face, 2.0f - (0.5 + 0.5 * c), 1e-4);
    EXPECT_GT(u.F(FIELD_OUT_SMOKE)[u.I(0, 0, 0)], face);
}

TEST(SharpenFieldThread, FireBlursWithoutItsNegativeValues)
{
    for (bool fire : {true, false}) {
        SCOPED_TRACE(fire ? "fire" : "temperature");
        Scene s(12, 9, 9, FilterFields(), false);
        const FieldId id = fire ? FIELD_OUT_FIRE : FIELD_OUT_TEMPERATURE;
        for (int64_t i = 0; i < s.g.Cells(); ++i) s.F(id)[i] = 0.5f + 0.25f * std::sin(0.9f * float(i));
        s.F(id)[s.I(6, 4, 4)] = -50.0f;
        const std::vector<float> before = solvertest::Copy(s.o, id);
        s.o.SharpenField(fire ? SAMPLE_FUEL : SAMPLE_TEMPERATURE, 1.5f, 0.8f);
        EXPECT_EQ(s.F(id)[s.I(6, 4, 4)], -50.0f) << "negative values are not sharpened";
        ExpectNear(solvertest::Copy(s.o, id), ReferenceSharpen(before, s.g, 1.5, 9, 0.8, fire), 2e-5);
    }
}

TEST(SharpenFieldThread, BadSettingsChangeNothing)
{
    const struct {
        const char* name;
        int selector;
        float sigma, amount;
    } cases[] = {
        {"sigma 0", SAMPLE_SMOKE, 0.0f, 1.0f},
        {"sigma -1", SAMPLE_SMOKE, -1.0f, 1.0f},
        {"sigma NaN", SAMPLE_SMOKE, kNaN, 1.0f},
        {"sigma inf", SAMPLE_SMOKE, kInf, 1.0f},
        {"sigma 1e-40 gives an infinite tap", SAMPLE_SMOKE, 1e-40f, 1.0f},
        {"amount 0", SAMPLE_SMOKE, 1.0f, 0.0f},
        {"amount NaN", SAMPLE_SMOKE, 1.0f, kNaN},
        {"amount inf", SAMPLE_SMOKE, 1.0f, kInf},
        {"selector of two fields", SAMPLE_SMOKE | SAMPLE_FUEL, 1.0f, 1.0f},
        {"selector of velocity", SAMPLE_VELOCITY, 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(9, 8, 7, FilterFields(), false);
        FillSmoke(s);
        const auto before = s.Snapshot();
        RunBounded([&] { s.o.SharpenField(c.selector, c.sigma, c.amount); });
        EXPECT_EQ(s.Snapshot(), before);
    }
    // A missing field, a wide but finite sigma: nothing happens, or it ends in bounded time.
    Scene s(9, 8, 7, {FIELD_FLAGS, FIELD_OUT_SMOKE}, false);
    FillSmoke(s);
    RunBounded([&] { s.o.SharpenField(SAMPLE_TEMPERATURE, 1.0f, 1.0f); });
    RunBounded([&] { s.o.SharpenField(SAMPLE_SMOKE, 2e5f, 1.0f); });
    for (int64_t i = 0; i < s.g.Cells(); ++i) ASSERT_TRUE(std::isfinite(s.F(FIELD_OUT_SMOKE)[i])) << i;
}

TEST(OutputFiltersThread, OnALoadedFrame)
{
    kvctest::TempDir dir;
    const std::wstring path = (dir.path() / "frame_0001.kvc").wstring();
    {
        auto src = kvctest::NewObject();
        kvctest::FillFrame(*src, CHANNEL_SMOKE | CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_VEL, {14, 9, 8});
        std::memset(src->fieldData[FIELD_FLAGS], 0, size_t(src->cellCount) * 2);
        for (int64_t i = 0; i < src->cellCount; ++i) {
            src->GetField(FIELD_OUT_SMOKE)[i] = std::fabs(src->GetField(FIELD_OUT_SMOKE)[i]);
            src->GetField(FIELD_OUT_VELOCITY_X)[i] = src->voxelSize;  // one cell per unit
            src->GetField(FIELD_OUT_VELOCITY_Y)[i] = 0.0f;
            src->GetField(FIELD_OUT_VELOCITY_Z)[i] = 0.0f;
        }
        vfFrameIOInfo info;
        ASSERT_EQ(src->SaveOutput(path.c_str(), 0xFFFFF, &info, 2), 1);
    }
    SmokeDynamicsMem o;
    vfFrameIOInfo info;
    ASSERT_EQ(o.LoadOutput(path.c_str(), &info, 0, 0xFFFFF, 0), 1);
    ASSERT_EQ(o.fieldsAllocated, 0);
    const solvertest::Grid g{o.Nx(), o.Ny(), o.Nz()};

    const std::vector<float> temperature = solvertest::Copy(o, FIELD_OUT_TEMPERATURE);
    o.SharpenField(SAMPLE_TEMPERATURE, 0.8f, 0.6f);
    ExpectNear(solvertest::Copy(o, FIELD_OUT_TEMPERATURE), ReferenceSharpen(temperature, g, 0.8, 6, 0.6, false), 2e-5);

    const std::vector<float> smoke = solvertest::Copy(o, FIELD_OUT_SMOKE);
    const float vx = o.GetField(FIELD_OUT_VELOCITY_X)[0];
    ASSERT_NEAR(vx * o.invVoxelSize, 1.0f, 1e-3f) << "the saved velocity reads back as one cell per unit";
    // Three samples a cell apart when the velocity is one cell per unit.
    o.SmearAlongVelocity(1, 2.0f / (vx * o.invVoxelSize), 3, nullptr);
    for (int x = 0; x < g.nx; ++x)
        ASSERT_NEAR(o.GetField(FIELD_OUT_SMOKE)[g.Index(x, 4, 3)], BoxAverageX(smoke, g, x, 4, 3, 1), 1e-5f) << x;
    // A loaded frame's output velocity goes with the smear; a second smear finds none.
    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
        EXPECT_EQ(o.fieldData[id], nullptr) << id;
    const std::vector<float> once = solvertest::Copy(o, FIELD_OUT_SMOKE);
    o.SmearAlongVelocity(1, 2.0f, 3, nullptr);
    EXPECT_EQ(solvertest::Copy(o, FIELD_OUT_SMOKE), once);
}

TEST(OutputFiltersThread, BetweenTwoStepsTheNextStepRuns)
{
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        Scene s(16, 14, 12);
        s.Blob(8, 7, 6, 3);
        s.UniformVelocity(0.5f, 0.25f, 0.0f);
        void* spare = s.o.fieldData[FIELD_PROJECTION_SPARE];
        RunBounded([&] { ASSERT_EQ(s.o.RunStep(threads, 1), 1); });
        ASSERT_EQ(s.o.fieldsAllocated, 1);
        // The output scalars are the simulation fields: a filter changes the next input.
        ASSERT_EQ(s.o.fieldData[FIELD_OUT_SMOKE], s.o.fieldData[FIELD_SMOKE]);
        const std::vector<float> smoke = solvertest::Copy(s.o, FIELD_SMOKE);
        s.o.SharpenField(SAMPLE_SMOKE, 1.0f, 0.5f);
        s.o.SmearAlongVelocity(1, 1.5f, 4, nullptr);
        EXPECT_NE(solvertest::Copy(s.o, FIELD_SMOKE), smoke);
        // The output velocity stays: during a run it is the step's own storage.
        for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
            EXPECT_NE(s.o.fieldData[id], nullptr) << id;
        RunBounded([&] { EXPECT_EQ(s.o.RunStep(threads, 2), 1); });
        ExpectFieldRule(s.o, spare, "after the second step");
    }
}

TEST(OutputFiltersThread, TeamSizeDoesNotChangeTheResult)
{
    // The filters size their team by the processors the calling thread may use.
    cpu_set_t all;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    std::vector<std::vector<std::vector<uint8_t>>> results;
    for (int want : {1, 2, 3, 8}) {
        const int k = std::min<int>(want, static_cast<int>(cpus.size()));
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int i = 0; i < k; ++i) CPU_SET(cpus[i], &some);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof some, &some), 0);
        Scene s(13, 11, 9, FilterFields(), false);
        FillSmoke(s);
        for (int64_t i = 0; i < s.g.Cells(); ++i) {
            s.F(FIELD_OUT_FIRE)[i] = std::sin(0.37f * float(i));
            s.F(FIELD_OUT_VELOCITY_X)[i] = std::cos(0.11f * float(i));
            s.F(FIELD_OUT_VELOCITY_Y)[i] = 0.5f * std::sin(0.23f * float(i));
        }
        RunBounded([&] {
            s.o.SharpenField(SAMPLE_FUEL, 1.3f, 0.7f);
            s.o.SharpenField(SAMPLE_SMOKE, 0.9f, 0.4f);
            s.o.SmearAlongVelocity(1, 2.5f, 7, nullptr);
        });
        results.push_back(s.Snapshot());
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof all, &all), 0);
    for (size_t r = 1; r < results.size(); ++r) EXPECT_TRUE(results[r] == results[0]) << r;
}

/// A velocity source that cancels the filtering object's work on its n-th sample, as a
/// host's cancel arriving while the smear runs would.
class CancellingSource final : public SmokeDynamicsMem {
public:
    CancellingSource(SmokeDynamicsMem& target, int64_t cancelAt, const solvertest::Grid& g)
        : target_(target), cancelAt_(cancelAt)
    {
        solvertest::LayOutBox(*this, g.nx, g.ny, g.nz, 1.0f,
                              {FIELD_FLAGS, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z});
        float* vz = GetField(FIELD_OUT_VELOCITY_Z);
        for (int64_t i = 0; i < cellCount; ++i) vz[i] = 1.0f;
    }
    bool SampleAt(const SDPoint3& worldPoint, VoxelSampleMask mask, VoxelSample* sample) override
    {
        if (calls.fetch_add(1) + 1 == cancelAt_) target_.cancelFlag.store(1);
        return SmokeDynamicsMem::SampleAt(worldPoint, mask, sample);
    }
    std::atomic<int64_t> calls{0};

private:
    SmokeDynamicsMem& target_;
    int64_t cancelAt_;
};

// A smear whose run is cancelled has filled only some planes of its array: the smoke
// stays as it was (as do the output velocity fields a finished smear frees), and the
// next smear starts afresh.
TEST(OutputFiltersThread, ACancelledSmearLeavesItsFieldAsItWas)
{
    constexpr int64_t cells = 10 * 9 * 12;
    for (int64_t cancelAt : {int64_t{1}, cells / 2, cells}) {
        SCOPED_TRACE(testing::Message() << "cancel at sample " << cancelAt << " of " << cells);
        Scene s(10, 9, 12, FilterFields(), false);
        FillSmoke(s);
        SetOutputVelocity(s, 0.0f, 0.0f, 0.0f);
        const auto before = s.Snapshot();
        CancellingSource source(s.o, cancelAt, s.g);
        RunBounded([&] { s.o.SmearAlongVelocity(1, 2.0f, 3, &source); });
        EXPECT_EQ(s.o.cancelFlag.load(), 1);
        EXPECT_TRUE(s.Snapshot() == before);
        EXPECT_EQ(s.o.activeThreads, 0);

        CancellingSource quiet(s.o, -1, s.g);
        RunBounded([&] { s.o.SmearAlongVelocity(1, 2.0f, 3, &quiet); });
        EXPECT_EQ(s.o.cancelFlag.load(), 0);
        EXPECT_EQ(quiet.calls.load(), cells);
        EXPECT_FALSE(s.Snapshot() == before) << "an uncancelled smear changes the smoke";
    }
}

TEST(OutputFiltersThread, AFilterWithoutItsArrayChangesNothing)
{
    for (int filter : {0, 1}) {
        SCOPED_TRACE(filter ? "smear" : "sharpen");
        Scene s(12, 10, 9, FilterFields(), false);
        FillSmoke(s);
        SetOutputVelocity(s, 1.0f, 0.5f, 0.0f);
        const auto before = s.Snapshot();
        FieldMemoryFaults faults;
        faults.failNextMapAllocs = 1;
        SetFieldMemoryFaults(faults);
        if (filter)
            s.o.SmearAlongVelocity(1, 2.0f, 4, nullptr);
        else
            s.o.SharpenField(SAMPLE_SMOKE, 1.0f, 0.5f);
        SetFieldMemoryFaults(FieldMemoryFaults{});
        EXPECT_TRUE(s.Snapshot() == before);
        for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
            EXPECT_NE(s.o.fieldData[id], nullptr) << id;
        // With its array the same call changes the smoke.
        if (filter)
            s.o.SmearAlongVelocity(1, 2.0f, 4, nullptr);
        else
            s.o.SharpenField(SAMPLE_SMOKE, 1.0f, 0.5f);
        EXPECT_FALSE(s.Snapshot() == before);
    }
}

}  // namespace KVR_UNITY_ID
