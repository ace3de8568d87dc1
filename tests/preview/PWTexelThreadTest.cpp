// The texel workers: the same buffer on any number of threads, and the host's
// per-texel calls honoured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include "IllumFixture.h"
#include "PWFixture.h"
#include "preview/PWRenderState.h"
#include "preview/PWTexelCode.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using pwtest::FakeSource;

// The grid and every texel job use these dimensions, so the value buffer holds 4 × 20 × 16 × 12 =
// 15360 entries, and so does the colour buffer.
constexpr int kNx = 20, kNy = 16, kNz = 12;

/// Smoke 2 in the cells x < 10, fuel and temperature growing along x, y and z, and a
/// colour per cell.
void FillGrid(SmokeDynamicsMem& o, float smokeValue = 2.0f)
{
    // MakeGrid must size the grid before the fields are read. The field pointers below are only
    // valid after it.
    illumtest::MakeGrid(o, kNx, kNy, kNz);
    float* smoke = illumtest::Field(o, FIELD_OUT_SMOKE);
    float* fuel = illumtest::Field(o, FIELD_OUT_FIRE);
    float* temp = illumtest::Field(o, FIELD_OUT_TEMPERATURE);
    auto* red = static_cast<uint16_t*>(o.fieldData[FIELD_COLOR_R]);
    auto* green = static_cast<uint16_t*>(o.fieldData[FIELD_COLOR_G]);
    // A failed ASSERT here returns from FillGrid only. The calling test carries on with whatever
    // was already filled.
    ASSERT_NE(fuel, nullptr);
    ASSERT_NE(red, nullptr);
    for (int x = 0; x < kNx; ++x)
        for (int y = 0; y < kNy; ++y)
            for (int z = 0; z < kNz; ++z) {
                // Grid cells are laid out with z fastest and a y step of kNz cells. For example,
                // (2, 5, 4) lands at 2·strideX + 64.
                const int64_t i = x * o.strideX + y * kNz + z;
                smoke[i] = x < 10 ? smokeValue : 0.0f;
                // Fuel crosses zero inside the grid, so both signs occur. (0, 0) gives -2.0, and
                // (10, 0) gives 1.0.
                fuel[i] = 0.3f * static_cast<float>(x) - 2.0f + 0.1f * static_cast<float>(y);
                temp[i] = 100.0f * static_cast<float>(z);
                // The largest values, 3000·19 = 57000 red and 4000·15 = 60000 green, still fit in
                // uint16_t without wrapping.
                red[i] = static_cast<uint16_t>(3000 * x);
                green[i] = static_cast<uint16_t>(4000 * y);
                // Colour counts only on marked cells; leave a column unmarked.
                illumtest::Flags(o)[i] = x == 3 ? 0 : VOXEL_MARKED;
            }
}

// Builds one record over `grid`. The smoke, fuel and temperature channel pointers all share one
// zero float. twoValues only decides whether valueInput is set, and the channel-mode cases use
// that to switch between the one-value and two-value expectations.
PW_VolumeRecord Record(BaseVoxelFlow* grid, bool twoValues)
{
    PW_VolumeRecord r{};
    r.grid = grid;
    // The static storage keeps the shared channel address valid after Record returns and the
    // record is copied into a state.
    static const float channel = 0.0f;
    r.fuelChannel = &channel;
    r.smokeChannel = &channel;
    r.temperatureChannel = &channel;
    // Flags and selector turn on every channel, including colour, so the default record exercises
    // all four texel outputs.
    r.channelFlags = PW_CHANNEL_POSITIVE_FUEL | PW_CHANNEL_NEGATIVE_FUEL | PW_CHANNEL_COLOR;
    r.sampleSelector = SAMPLE_SMOKE | SAMPLE_FUEL | SAMPLE_TEMPERATURE | SAMPLE_COLOR;
    r.valueInput = twoValues ? &channel : nullptr;
    r.temperatureScale = 1.0f;
    return r;
}

/// A state over `records` grids with identity transforms and the grid's dimensions.
void SetUpState(KVRPW_STATE& s, const std::vector<PW_VolumeRecord>& records)
{
    // The scene item list must have one entry per record, even when every entry is null.
    s.sceneItems.assign(records.size(), nullptr);
    s.records = pwtest::NewRecords(records.size());
    std::copy(records.begin(), records.end(), s.records);
    // There is one transform per record, all starting as identity. Tests later translate single
    // entries to push a record's grid away from every texel.
    s.recordTransforms = static_cast<SDMatrix3*>(std::malloc(records.size() * sizeof(SDMatrix3)));
    for (size_t k = 0; k < records.size(); ++k) s.recordTransforms[k] = SDMatrix3::Identity;
    for (int i = 0; i < 4; ++i) s.transforms[i] = SDMatrix3::Identity;
    // The derived matrices are computed from the transforms set just above. A test that changes a
    // transform later must call both Populate methods again.
    s.PopulateComplexMatrices();
    s.PopulateInverseMatrices();
    s.gridDimensions[0] = kNx;
    s.gridDimensions[1] = kNy;
    s.gridDimensions[2] = kNz;
    s.quality = 0;
}

// Holds the two texel buffers from one build, together with the thread count PWBuildTexels
// reported using.
struct Buffers {
    std::vector<uint16_t> value, colour;
    int used = 0;
};

// Runs one texel build over state `s`. The buffers are pre-filled with the sentinels 0xdead and
// 0xbeef, so any texel the workers skip stays recognisable.
Buffers Build(const KVRPW_STATE& s, int threads, const ThreadStarter& starter = {})
{
    PWTexelJob job;
    job.state = &s;
    job.resolution[0] = kNx;
    job.resolution[1] = kNy;
    job.resolution[2] = kNz;
    Buffers b;
    // There are four uint16_t channels per texel. The size_t{4} keeps the product in size_t.
    b.value.assign(size_t{4} * kNx * kNy * kNz, 0xdead);
    b.colour.assign(b.value.size(), 0xbeef);
    job.value = b.value.data();
    job.color = b.colour.data();
    // The tests compare `used` with the requested count, and with 1 when thread starting fails.
    b.used = PWBuildTexels(job, threads, starter);
    return b;
}

const uint16_t* Texel(const Buffers& b, int x, int y, int z)
{
    // Texels are laid out x fastest, then y, then z, unlike the grid's z-fastest layout. For
    // example, (2, 5, 4) starts at 4·(2 + 20·(5 + 16·4)) = 5528.
    return b.value.data() + 4 * (x + kNx * (y + static_cast<size_t>(kNy) * z));
}

/// Starts every worker but the third normally.
ThreadStarter FailingStarter()
{
    // Worker index 3 throws std::system_error as a thread-creation failure would, and the other
    // indices start normally. With six threads requested, the build is expected to report 1 and
    // still match the single-thread buffers.
    return [](int index, std::function<void()> body) {
        if (index == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
}

// The one-thread build is the reference. Every other team size, and the failed-start build, must
// reproduce it bit for bit.
TEST(PWTexelThread, BuffersAreBitIdenticalOnAnyTeam)
{
    RunBounded([] {
        SmokeDynamicsMem a, b;
        FillGrid(a);
        // Grid b has smoke 0 everywhere, so a record over it gives only neutral samples.
        FillGrid(b, 0.0f);
        for (const bool several : {false, true}) {
            auto* source = new FakeSource;
            KVRPW_STATE s(KVRPW_STATE::AccessorDefault, source);
            // In the several-record case, the first record sits over the all-zero grid, so the
            // later records must supply the sample.
            if (several) SetUpState(s, {Record(&b, true), Record(&a, true), Record(&a, false)});
            else SetUpState(s, {Record(&a, true)});
            const Buffers one = Build(s, 1);
            EXPECT_EQ(one.used, 1);
            // No sentinel may remain, which means every texel of both buffers was written.
            EXPECT_EQ(std::count(one.value.begin(), one.value.end(), 0xdead), 0) << "every texel written";
            EXPECT_EQ(std::count(one.colour.begin(), one.colour.end(), 0xbeef), 0);
            // Real data in every channel: density, fire, weight and colour all vary.
            std::set<uint16_t> seen[4];
            // Entry i belongs to channel i % 4, because four channels are interleaved per texel.
            for (size_t i = 0; i < one.value.size(); ++i) seen[i % 4].insert(one.value[i]);
            EXPECT_GT(seen[0].size(), 1u);
            EXPECT_GT(seen[1].size(), 10u);
            EXPECT_EQ(seen[2].count(65535), 1u);
            EXPECT_GT(std::set<uint16_t>(one.colour.begin(), one.colour.end()).size(), 10u);
            // 48 threads exceeds both kNy and kNz, yet the build is still expected to report all
            // 48 as used.
            for (const int n : {4, 7, 48}) {
                const Buffers many = Build(s, n);
                EXPECT_EQ(many.used, n);
                EXPECT_TRUE(many.value == one.value) << n << " threads, several " << several;
                EXPECT_TRUE(many.colour == one.colour) << n << " threads, several " << several;
            }
            const Buffers failed = Build(s, 6, FailingStarter());
            EXPECT_EQ(failed.used, 1) << "the caller did the whole build";
            EXPECT_TRUE(failed.value == one.value);
            EXPECT_TRUE(failed.colour == one.colour);
        }
    });
}

TEST(PWTexelThread, SeveralRecordsTakeTheFirstNonNeutralSample)
{
    RunBounded([] {
        SmokeDynamicsMem empty, full;
        FillGrid(empty, 0.0f);
        FillGrid(full);
        auto* source = new FakeSource;
        KVRPW_STATE s(KVRPW_STATE::AccessorDefault, source);
        // The quiet record samples smoke only, over a grid with zero smoke, so its samples are
        // neutral and the next record is tried.
        PW_VolumeRecord quiet = Record(&empty, false);
        quiet.sampleSelector = SAMPLE_SMOKE;
        PW_VolumeRecord smoky = quiet;
        smoky.grid = &full;
        // Only the third record lies over smoke, so texels with x < 10 must take its sample.
        SetUpState(s, {quiet, quiet, smoky});
        const Buffers b = Build(s, 3);
        const uint16_t* inside = Texel(b, 2, 5, 4);
        // Smoke 2 codes to truncate(32767.5 · (1 − 2/4)) = 16383. Neutral channels code to 32767.
        EXPECT_EQ(inside[0], 16383);
        EXPECT_EQ(inside[1], 32767);
        EXPECT_EQ(inside[2], 65535);
        EXPECT_EQ(inside[3], 200);
        // Smoke 0 everywhere in x >= 10: every record is neutral, the last one stays.
        const uint16_t* neutral = Texel(b, 17, 5, 4);
        EXPECT_EQ(neutral[0], 32767);
        EXPECT_EQ(neutral[1], 32767);
        EXPECT_EQ(neutral[3], 200);

        // This moves record 2 far beyond the grid in z, so no record samples. The value channels
        // fall back to 32767, and channels 2 and 3 to 0.
        s.recordTransforms[2].Translate(SDPoint3(0, 0, 1000));  // outside the grid
        const Buffers outside = Build(s, 2);
        const uint16_t* none = Texel(outside, 2, 5, 4);
        EXPECT_EQ(none[0], 32767);
        EXPECT_EQ(none[1], 32767);
        EXPECT_EQ(none[2], 0);
        EXPECT_EQ(none[3], 0);
    });
}

// With several records the texel keeps the colour of the last record that yielded a
// sample, whichever record was tried last: a record that misses (no grid object, or a
// point outside its grid) never blackens the colour of one that sampled, in either order.
TEST(PWTexelThread, ColourIsTheLastSuccessfulSamplesInEitherOrder)
{
    RunBounded([] {
        SmokeDynamicsMem empty;
        FillGrid(empty, 0.0f);  // every sample neutral: the next record is always tried
        PW_VolumeRecord quiet = Record(&empty, false);
        quiet.sampleSelector = SAMPLE_SMOKE | SAMPLE_COLOR;
        struct Miss {
            const char* what;
            bool noGrid;
        } misses[] = {{"record without grid", true}, {"point outside the record's grid", false}};
        for (const Miss& miss : misses) {
            SCOPED_TRACE(miss.what);
            PW_VolumeRecord missing = quiet;
            if (miss.noGrid) missing.grid = nullptr;
            // Every build gets a fresh state. For the out-of-grid kind, the missing record's
            // transform is shifted by 1000 in z.
            auto build = [&](const std::vector<PW_VolumeRecord>& records, int missingIndex) {
                KVRPW_STATE s(KVRPW_STATE::AccessorDefault, new FakeSource);
                SetUpState(s, records);
                if (missingIndex >= 0 && !miss.noGrid) s.recordTransforms[missingIndex].Translate(SDPoint3(0, 0, 1000));
                return Build(s, 3);
            };
            const Buffers both = build({quiet, quiet}, -1);
            // Requiring a non-black colour first ensures the equality checks below would notice a
            // colour lost to the miss.
            ASSERT_GT(std::count_if(both.colour.begin(), both.colour.end(), [](uint16_t c) { return c != 0; }), 100)
                << "the sampled colour is not black";
            const Buffers missLast = build({quiet, missing}, 1);
            const Buffers missFirst = build({missing, quiet}, 0);
            EXPECT_TRUE(missLast.colour == both.colour) << "the miss tried last keeps the first record's colour";
            EXPECT_TRUE(missFirst.colour == both.colour) << "the record tried after the miss gives its colour";
            // The values and the tag are those of the record tried last.
            const uint16_t* last = Texel(missLast, 12, 5, 4);
            EXPECT_EQ(last[0], 32767);
            EXPECT_EQ(last[2], 0);
            EXPECT_EQ(last[3], 0);
            const uint16_t* first = Texel(missFirst, 12, 5, 4);
            EXPECT_EQ(first[0], 32767);
            EXPECT_EQ(first[2], 65535);
            EXPECT_EQ(first[3], 100);
        }
    });
}

TEST(PWTexelThread, SampleValueWeightsAndMovedPointsAreHonoured)
{
    RunBounded([] {
        SmokeDynamicsMem a;
        FillGrid(a);
        auto* source = new FakeSource;
        KVRPW_STATE s(KVRPW_STATE::AccessorDefault, source);
        PW_VolumeRecord r = Record(&a, false);
        r.sampleSelector = SAMPLE_SMOKE;
        // With one value source, the host's sampleValue callback is invoked, once per texel as
        // checked below.
        r.valueSourceCount = 1;
        SetUpState(s, {r});
        std::mutex lock;
        std::vector<std::tuple<float, float, float>> arrived;
        // The callback runs on worker threads, so the mutex serialises pushes into `arrived`.
        source->sampleValue = [&](int32_t record, float* w, SDPoint3* p) {
            EXPECT_EQ(record, 0);
            EXPECT_EQ(*w, 1.0f);
            {
                std::lock_guard<std::mutex> g(lock);
                arrived.emplace_back(p->x, p->y, p->z);
            }
            // Weight from where the point arrived; every point moved into the smoke.
            *w = p->x < 5.0f ? 0.25f : (p->x < 15.0f ? 3.0f : std::nanf(""));
            *p = SDPoint3(4.5f, 8.5f, 6.5f);
        };
        const Buffers b = Build(s, 5);
        // One call per texel is expected: 20 · 16 · 12 = 3840.
        ASSERT_EQ(arrived.size(), size_t{kNx} * kNy * kNz);
        // Workers deliver points in no fixed order, so both lists are sorted before comparing.
        std::sort(arrived.begin(), arrived.end());
        std::vector<std::tuple<float, float, float>> expected;
        for (int x = 0; x < kNx; ++x)
            for (int y = 0; y < kNy; ++y)
                for (int z = 0; z < kNz; ++z)
                    expected.emplace_back(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f,
                                          static_cast<float>(z) + 0.5f);
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(arrived == expected) << "one call per texel at its grid point";
        for (int x = 0; x < kNx; ++x) {
            const uint16_t* t = Texel(b, x, 3, 7);
            // Every point was moved to (4.5, 8.5, 6.5), inside the smoke, so density codes 16383
            // whatever x is.
            EXPECT_EQ(t[0], 16383) << "sampled where the host moved the point, x " << x;
            // A weight of 0.25 gives 65535 · 0.25 → 16383, 3.0 saturates at 65535, and NaN yields
            // 0.
            const uint16_t weight = x < 5 ? 16383 : (x < 15 ? 65535 : 0);
            EXPECT_EQ(t[2], weight) << x;
        }
    });
}

TEST(PWTexelThread, SampleDeformedWorksInTheDeformationSpace)
{
    RunBounded([] {
        SmokeDynamicsMem a;
        FillGrid(a);
        auto* source = new FakeSource;
        KVRPW_STATE s(KVRPW_STATE::AccessorDefault, source);
        PW_VolumeRecord r = Record(&a, false);
        r.sampleSelector = SAMPLE_SMOKE;
        r.deformation = 1;
        r.valueSourceCount = 1;  // deformation wins: SampleValue is not called
        SetUpState(s, {r});
        // T0 doubles and T1 shifts x by 100. The derived matrices are repopulated, since they were
        // built before these changes.
        s.transforms[PW_T0].Scale(SDPoint3(2.0f, 2.0f, 2.0f), false);
        s.transforms[PW_T1].Translate(SDPoint3(100.0f, 0.0f, 0.0f));
        s.PopulateComplexMatrices();
        s.PopulateInverseMatrices();
        // The counter is atomic because sampleDeformed runs concurrently on the four workers.
        std::atomic<int> misplaced{0};
        source->sampleDeformed = [&](int32_t, float* w, SDPoint3* q) {
            // Arrives as (cell + 0.5) · 2 + (100, 0, 0): x beyond 100, all coordinates
            // odd multiples of 1 after removing the offset.
            const float gx = (q->x - 100.0f) * 0.5f - 0.5f;
            // q.y = 2y + 1 is always odd, so fmod by 2 must give exactly 1.
            if (q->x < 100.0f || gx != std::floor(gx) || std::fmod(q->y, 2.0f) != 1.0f) misplaced.fetch_add(1);
            *w = q->y < 16.0f ? 0.5f : -4.0f;
            *q = SDPoint3(4.5f * 2.0f + 100.0f, 7.0f, 3.0f);  // cell (4.5, 3.5, 1.5) in the smoke
        };
        const Buffers b = Build(s, 4);
        EXPECT_EQ(misplaced.load(), 0);
        // Zero sampleValue calls confirm that deformation replaces the value-source path instead
        // of adding to it.
        EXPECT_EQ(source->valueCalls.load(), 0);
        EXPECT_EQ(source->deformedCalls.load(), kNx * kNy * kNz);
        for (int y = 0; y < kNy; ++y) {
            const uint16_t* t = Texel(b, 18, y, 2);
            EXPECT_EQ(t[0], 16383) << y;
            // q.y = 2y + 1 below 16 gives weight 0.5, coded 32767. Otherwise the weight is −4,
            // coded 0. For example, y = 7 gives 15 and 32767, while y = 8 gives 17 and 0.
            EXPECT_EQ(t[2], (2 * y + 1) < 16 ? 32767 : 0) << y;
        }
    });
}

TEST(PWTexelThread, UpdateVolumeTextureBuildsOnceUntilForcedOrResized)
{
    RunBounded([] {
        SmokeDynamicsMem a;
        FillGrid(a);
        auto* source = new FakeSource;
        PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, source);
        PW_VolumeRecord r = Record(&a, false);
        r.valueSourceCount = 1;
        SetUpState(s, {r});
        PW_SCENEDATA& d = s.sceneData;
        // The first update with limit 1024 builds the whole 20 × 16 × 12 texture and flags the
        // resolution as changed.
        ASSERT_EQ(d.UpdateVolumeTexture(s, 1024, false), PWERR_NO_ERROR);
        EXPECT_EQ(d.complete, 1);
        EXPECT_EQ(d.resolutionChanged, 1);
        ASSERT_NE(d.value.data, nullptr);
        ASSERT_NE(d.color.data, nullptr);  // the record carries colour
        // Each texel takes 8 bytes, four uint16_t channels. That makes a row 160 bytes and a slice
        // 2560 bytes.
        EXPECT_EQ(d.value.rowBytes, 8u * kNx);
        EXPECT_EQ(d.value.sliceBytes, 8u * kNx * kNy);
        const int64_t calls = source->valueCalls.load();
        EXPECT_EQ(calls, kNx * kNy * kNz);
        // An unforced update with nothing changed must not call the host again.
        ASSERT_EQ(d.UpdateVolumeTexture(s, 1024, false), PWERR_NO_ERROR);
        EXPECT_EQ(source->valueCalls.load(), calls) << "nothing changed, nothing rebuilt";
        // A forced update rebuilds at the same resolution, so resolutionChanged drops to 0.
        ASSERT_EQ(d.UpdateVolumeTexture(s, 1024, true), PWERR_NO_ERROR);
        EXPECT_EQ(source->valueCalls.load(), 2 * calls);
        EXPECT_EQ(d.resolutionChanged, 0);
        s.quality = 4;  // 20 x 16 x 12 stays below 32: same resolution
        // Limit 16 caps only x, from 20 down to 16, giving 16 · 16 · 12 = 3072 further host calls.
        ASSERT_EQ(d.UpdateVolumeTexture(s, 16, false), PWERR_NO_ERROR);
        EXPECT_EQ(d.resolution[0], 16u);
        EXPECT_EQ(source->valueCalls.load(), 2 * calls + 16 * 16 * 12);

        // A host call that throws fails the build without leaving the preview.
        source->sampleValue = [](int32_t, float*, SDPoint3* p) {
            // The throw happens only for points past z = 6, partway through the build.
            if (p->z > 6.0f) throw std::runtime_error("host failure");
        };
        // The exception becomes PWERR_SCENE_DATA. The texture data is released and the scene is
        // marked incomplete.
        EXPECT_EQ(d.UpdateVolumeTexture(s, 16, true), PWERR_SCENE_DATA);
        EXPECT_EQ(d.value.data, nullptr);
        EXPECT_EQ(d.complete, 0);
    });
}

/// A grid of one value per channel everywhere, so every sample is exact.
void FillUniform(SmokeDynamicsMem& o, float smoke, float fuel, float temperature)
{
    illumtest::MakeGrid(o, 10, 10, 10);
    // The count is formed in int64_t to match the grid's index type.
    const int64_t n = int64_t{10} * 10 * 10;
    std::fill_n(illumtest::Field(o, FIELD_OUT_SMOKE), n, smoke);
    std::fill_n(illumtest::Field(o, FIELD_OUT_FIRE), n, fuel);
    std::fill_n(illumtest::Field(o, FIELD_OUT_TEMPERATURE), n, temperature);
}

/// The code of f(x) computed here in double: truncate(65535 * 0.5 (1 - x / (|x| + 2))).
int Code(double x) { return static_cast<int>(65535.0 * 0.5 * (1.0 - x / (std::fabs(x) + 2.0))); }

TEST(PWTexelThread, CodeOfEachChannelMode)
{
    struct Case {
        const char* what;
        bool twoValues;
        VoxelSampleMask selector;
        uint8_t flags;
        bool fireFromTemperature;
        float smoke, fuel, temperature, threshold;
        // density and fire are the expected codes of texel channels 0 and 1 for each case.
        int density, fire;
    } cases[] = {
        {"smoke 2", false, SAMPLE_SMOKE, 0, false, 2.0f, 0, 0, 0, 16383, 32767},
        {"smoke 0 is neutral", false, SAMPLE_SMOKE, 0, false, 0.0f, 5, 0, 0, 32767, 32767},
        {"one-value positive fuel counted", false, SAMPLE_FUEL, 0x2, false, 9, 2.0f, 0, 0, 16383, 32767},
        {"one-value positive fuel not counted", false, SAMPLE_FUEL, 0x4, false, 9, 2.0f, 0, 0, 32767, 32767},
        {"one-value negative fuel counted", false, SAMPLE_FUEL, 0x4, false, 9, -3.0f, 0, 0, Code(3), 32767},
        {"one-value temperature", false, SAMPLE_TEMPERATURE, 0, false, 9, 0, 2.0f, 0, 16383, 32767},
        {"two values, fuel both signs", true, SAMPLE_SMOKE | SAMPLE_FUEL, 0x6, false, 2.0f, 2.0f, 0, 0, 16383, 16383},
        {"two values, positive fuel off", true, SAMPLE_SMOKE | SAMPLE_FUEL, 0x0, false, 2.0f, 2.0f, 0, 0, 16383, 32767},
        {"two values, negative fuel as 0.5", true, SAMPLE_FUEL, 0x2, false, 0, -2.0f, 0, 0, 32767, 32767},
        {"two values, negative fuel counted", true, SAMPLE_FUEL, 0x4, false, 0, -2.0f, 0, 0, 32767, 49151},
        {"fire from temperature", true, SAMPLE_TEMPERATURE, 0, true, 0, 0, 1000.0f, 500.0f, 32767, Code(12.73)},
        {"temperature below the threshold", true, SAMPLE_TEMPERATURE, 0, true, 0, 0, 100.0f, 500.0f, 32767, 32767},
    };
    for (const Case& c : cases) {
        SmokeDynamicsMem o;
        FillUniform(o, c.smoke, c.fuel, c.temperature);
        auto* source = new FakeSource;
        KVRPW_STATE s(KVRPW_STATE::AccessorDefault, source);
        PW_VolumeRecord r = Record(&o, c.twoValues);
        r.sampleSelector = c.selector;
        // The flags are raw bits. The case names and expectations tie 0x2 to counting positive
        // fuel and 0x4 to negative fuel.
        r.channelFlags = c.flags;
        r.fireFromTemperature = c.fireFromTemperature;
        r.temperatureThreshold = c.threshold;
        SetUpState(s, {r});
        float v[4];
        bool sampled = false;
        // The grid is uniform, so sampling at its centre (5, 5, 5) gives exactly the case's
        // channel values.
        PWSampleTexel(s, nullptr, SDPoint3(5.0f, 5.0f, 5.0f), &o, 0, 1.0f, v, &sampled);
        ASSERT_TRUE(sampled) << c.what;
        // Codes from the double formula may sit one below where float rounding lands.
        EXPECT_NEAR(ZQGLVolumeCode(v[0]), c.density, c.density == 16383 || c.density == 32767 ? 0 : 1) << c.what;
        EXPECT_NEAR(ZQGLVolumeCode(v[1]), c.fire, c.fire == 16383 || c.fire == 32767 || c.fire == 49151 ? 0 : 1)
            << c.what;
    }
}

}  // namespace KVR_UNITY_ID
