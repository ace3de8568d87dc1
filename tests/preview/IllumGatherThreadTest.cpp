// The emission gather against an oracle that applies the same rules plainly (no
// threads, its own table and pyramid), bit for bit on 1 and N threads; the cases
// without a gather; level-limit clamping; Emit never entered twice at once; and
// negative emissions that used to give NaN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "IllumFixture.h"
#include "preview/IllumGather.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace illumtest;

// The same values are set on the object by Configure and given to the oracle, so both run on the
// same numbers. levelLimit is clamped to 2..10 where it is used.
struct GatherSettings {
    float emissionGain = 1.0f;
    float scatterGain = 0.3f;
    float falloff = 1.0f;
    int levelLimit = 7;
};

/// The gather written out plainly from its rules. Takes the map before the gather
/// and returns it after.
class Oracle {
public:
    // Keeps references to the object and the shader, so both must outlive Run. The grid counts are
    // cached for Cell.
    Oracle(SmokeDynamicsMem& o, FakeShader& shader, const GatherSettings& s) : o_(o), shader_(shader), s_(s)
    {
        n_[0] = o.Nx();
        n_[1] = o.Ny();
        n_[2] = o.Nz();
    }

    MapCopy Run()
    {
        // map is the lit map before the gather. The scatter term of every emission reads it, never
        // the gathered result.
        MapCopy map(o_);
        const uint16_t* flags = Flags(o_);

        // Emission box.
        int lo[3] = {n_[0], n_[1], n_[2]}, hi[3] = {-1, -1, -1};
        // The box bounds each voxel that is not empty and whose Emit is not empty; these samples
        // carry no colour.
        for (int x = 0; x < n_[0]; ++x)
            for (int y = 0; y < n_[1]; ++y)
                for (int z = 0; z < n_[2]; ++z) {
                    if (flags[Cell(x, y, z)] & VOXEL_EMPTY) continue;
                    VoxelSample smp = SampleOf(Cell(x, y, z), false);
                    IllumEmission e;
                    shader_.Emit(&smp, &e);
                    if (e.empty) continue;
                    const int c[3] = {x, y, z};
                    for (int a = 0; a < 3; ++a) {
                        lo[a] = std::min(lo[a], c[a]);
                        hi[a] = std::max(hi[a], c[a]);
                    }
                }
        // With no emitter at all, the map stays as lit.
        if (hi[0] < 0) return map;
        for (int a = 0; a < 3; ++a) {
            // The box grows by one voxel on each side, clipped to the grid. An axis spanning 2
            // cells or fewer ends the gather: emitters at x = 0 give 0..1. Level 0 has at least 4
            // cells per axis, even past the grid edge.
            lo_[a] = std::max(lo[a] - 1, 0);
            const int h = std::min(hi[a] + 1, n_[a] - 1);
            if (h - lo_[a] + 1 <= 2) return map;
            size_[0][a] = std::max(h - lo_[a] + 1, 4);
        }

        // Levels, radii, table.
        levels_ = std::clamp(s_.levelLimit, 2, 10);
        // Each level halves the one below, rounding up: a 24-cell axis gives 24, 12, 6, 3, 2, 1, 1
        // for the 7 levels of limit 7.
        for (int l = 1; l < levels_; ++l)
            for (int a = 0; a < 3; ++a) size_[l][a] = (size_[l - 1][a] + 1) / 2;
        for (int p = 0; p < 10; ++p) {
            // Level p descends within radius 2^p * 0.5 * 1.74 voxels: 0.87 at level 0, 1.74 at
            // level 1, 3.48 at level 2. The radius is squared to compare with squared distances.
            const float r = static_cast<float>(1 << p) * 0.5f * 1.74f;
            r2_[p] = r * r;
        }
        const int largest = std::max({n_[0], n_[1], n_[2]});
        // The table has 54 entries per voxel of the largest axis, e.g. 24 * 54 = 1296. It is
        // indexed by distance times 30, so it reaches 1.8 times that axis; farther distances use
        // the last entry.
        const int64_t length = static_cast<int64_t>(largest * (30 * 1.8));
        const float dx = o_.voxelSize;
        table_.resize(static_cast<size_t>(length));
        // Entry i is dx^3 * 0.01 times an exponential decay in i * dx; a larger falloff makes it
        // decay faster, which is why 1 and 20 are both tested.
        for (int64_t i = 0; i < length; ++i)
            table_[static_cast<size_t>(i)] =
                dx * dx * dx * 0.01f * std::exp(static_cast<float>(i) * dx / 30.0f * s_.falloff * -0.01f);

        // Pyramid.
        for (int l = 1; l < levels_; ++l) {
            // Cells start unmasked. A cell with no emitting child stays unmasked, and Visit skips
            // it.
            cells_[l].assign(static_cast<size_t>(size_[l][0] * size_[l][1] * size_[l][2]), Cell_{});
            for (int cx = 0; cx < size_[l][0]; ++cx)
                for (int cy = 0; cy < size_[l][1]; ++cy)
                    for (int cz = 0; cz < size_[l][2]; ++cz) {
                        std::vector<std::pair<SDColor, SDPoint3>> kids;
                        for (int ix = 2 * cx; ix < 2 * cx + 2; ++ix)
                            for (int iy = 2 * cy; iy < 2 * cy + 2; ++iy)
                                for (int iz = 2 * cz; iz < 2 * cz + 2; ++iz) {
                                    if (ix >= size_[l - 1][0] || iy >= size_[l - 1][1] || iz >= size_[l - 1][2])
                                        continue;
                                    // Level 0 is never stored: level 1 reads emissions straight
                                    // from the voxels at lo_ plus the child index, skipping any
                                    // past the grid.
                                    if (l == 1) {
                                        const int v[3] = {lo_[0] + ix, lo_[1] + iy, lo_[2] + iz};
                                        if (v[0] >= n_[0] || v[1] >= n_[1] || v[2] >= n_[2]) continue;
                                        SDColor c;
                                        // Emission excludes empty voxels and empty emissions, as
                                        // the box did, but samples with colour.
                                        if (!Emission(map, Cell(v[0], v[1], v[2]), c)) continue;
                                        kids.push_back({c, SDPoint3(static_cast<float>(v[0]), static_cast<float>(v[1]),
                                                                    static_cast<float>(v[2]))});
                                    } else {
                                        const Cell_& k = At(l - 1, ix, iy, iz);
                                        if (k.mask) kids.push_back({k.color, k.position});
                                    }
                                }
                        Cell_& cell = At(l, cx, cy, cz);
                        if (kids.empty()) continue;
                        // The cell's colour is the plain sum of its children, and its position is
                        // their centroid weighted by mean channel. When the weights sum to zero or
                        // below, as (1, -1, 0) does, the plain average is used, so no division
                        // gives NaN.
                        float wsum = 0;
                        SDPoint3 psum, plain;
                        for (const auto& [c, p] : kids) {
                            cell.color += c;
                            const float w = (c.r + c.g + c.b) / 3.0f;
                            wsum += w;
                            psum += p * w;
                            plain += p;
                        }
                        cell.position = wsum > 0.0f ? psum / wsum : plain / static_cast<float>(kids.size());
                        cell.mask = true;
                    }
        }

        // Gather.
        const int top = levels_ - 1;
        // Gathered light goes into a copy, so the map that Emission reads stays the pre-gather one
        // throughout.
        MapCopy out = map;
        for (int x = 0; x < n_[0]; ++x)
            for (int y = 0; y < n_[1]; ++y)
                for (int z = 0; z < n_[2]; ++z) {
                    const size_t i = static_cast<size_t>(Cell(x, y, z));
                    // Solid and empty voxels receive nothing. Positions are voxel indices, so
                    // distances are in voxels.
                    if (flags[i] & (VOXEL_SOLID | VOXEL_EMPTY)) continue;
                    const SDPoint3 r(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
                    SDColor sum;
                    // Every top-level cell is visited; the top may descend only when it is above
                    // level 1.
                    for (int cx = 0; cx < size_[top][0]; ++cx)
                        for (int cy = 0; cy < size_[top][1]; ++cy)
                            for (int cz = 0; cz < size_[top][2]; ++cz) Visit(top, top > 1, r, cx, cy, cz, sum);
                    out.r[i] += sum.r;
                    out.g[i] += sum.g;
                    out.b[i] += sum.b;
                }
        return out;
    }

private:
    struct Cell_ {
        SDColor color;
        SDPoint3 position;
        bool mask = false;
    };

    // x-major with z fastest, the same indexing that MakeScene uses for the fields.
    int64_t Cell(int x, int y, int z) const { return (int64_t{x} * n_[1] + y) * n_[2] + z; }
    Cell_& At(int l, int x, int y, int z)
    {
        return cells_[l][static_cast<size_t>((x * size_[l][1] + y) * size_[l][2] + z)];
    }

    // shadeMode 1 is what FakeShader::Emit expects. Colour is read only when asked for, from
    // 16-bit fields scaled to 0..1.
    VoxelSample SampleOf(int64_t i, bool withColor)
    {
        VoxelSample s{};
        InitVoxelSample(&s);
        s.shadeMode = 1;
        s.smoke = Field(o_, FIELD_OUT_SMOKE)[i];
        s.fuel = Field(o_, FIELD_OUT_FIRE)[i];
        s.temperature = Field(o_, FIELD_OUT_TEMPERATURE)[i];
        s.velocity = SDPoint3(Field(o_, FIELD_OUT_VELOCITY_X)[i], Field(o_, FIELD_OUT_VELOCITY_Y)[i],
                              Field(o_, FIELD_OUT_VELOCITY_Z)[i]);
        if (withColor) {
            const auto* c = static_cast<const uint16_t*>(o_.fieldData[FIELD_COLOR_R]);
            const auto* g = static_cast<const uint16_t*>(o_.fieldData[FIELD_COLOR_G]);
            const auto* b = static_cast<const uint16_t*>(o_.fieldData[FIELD_COLOR_B]);
            s.color[0] = static_cast<float>(c[i]) * (1.0f / 65535.0f);
            s.color[1] = static_cast<float>(g[i]) * (1.0f / 65535.0f);
            s.color[2] = static_cast<float>(b[i]) * (1.0f / 65535.0f);
        }
        return s;
    }

    bool Emission(const MapCopy& map, int64_t i, SDColor& out)
    {
        if (Flags(o_)[i] & VOXEL_EMPTY) return false;
        VoxelSample s = SampleOf(i, true);
        IllumEmission e;
        shader_.Emit(&s, &e);
        if (e.empty) return false;
        const size_t k = static_cast<size_t>(i);
        // Scatter is the pre-gather map times both scatter factors, and emission adds the shader
        // colour times its weight and gain.
        out.r = e.scatterWeight * s_.scatterGain * map.r[k] + s_.emissionGain * e.color[0] * e.emissionWeight;
        out.g = e.scatterWeight * s_.scatterGain * map.g[k] + s_.emissionGain * e.color[1] * e.emissionWeight;
        out.b = e.scatterWeight * s_.scatterGain * map.b[k] + s_.emissionGain * e.color[2] * e.emissionWeight;
        return true;
    }

    /// Cell (x, y, z) of level l: descend when allowed and near, else through the table.
    void Visit(int l, bool mayDescend, const SDPoint3& r, int x, int y, int z, SDColor& sum)
    {
        const Cell_& c = At(l, x, y, z);
        if (!c.mask) return;
        const float dx = r.x - c.position.x, dy = r.y - c.position.y, dz = r.z - c.position.z;
        const float d2 = dx * dx + dy * dy + dz * dz;
        // A near cell is replaced by its up to eight children. Children descend again only from
        // level 2 up, so level-1 cells always contribute through the table.
        if (mayDescend && d2 < r2_[l]) {
            for (int ix = 2 * x; ix < std::min(2 * x + 2, size_[l - 1][0]); ++ix)
                for (int iy = 2 * y; iy < std::min(2 * y + 2, size_[l - 1][1]); ++iy)
                    for (int iz = 2 * z; iz < std::min(2 * z + 2, size_[l - 1][2]); ++iz)
                        Visit(l - 1, l - 1 >= 2, r, ix, iy, iz, sum);
            return;
        }
        // A NaN or infinite distance contributes nothing. t is truncated to an index and clamped
        // to the last entry.
        const float t = std::sqrt(d2) * 30.0f;
        if (!std::isfinite(t)) return;
        const size_t last = table_.size() - 1;
        const size_t idx = t >= static_cast<float>(last) ? last : static_cast<size_t>(t);
        sum.r += table_[idx] * c.color.r;
        sum.g += table_[idx] * c.color.g;
        sum.b += table_[idx] * c.color.b;
    }

    SmokeDynamicsMem& o_;
    FakeShader& shader_;
    GatherSettings s_;
    int n_[3];
    int lo_[3] = {};
    // Ten slots, the most levels the clamp allows.
    int size_[10][3] = {};
    float r2_[10] = {};
    int levels_ = 0;
    std::vector<float> table_;
    std::vector<Cell_> cells_[10];
};

/// A scene of n^3 voxels: a fixed-seed 5% scatter of emitters and one 6^3 cluster, a
/// few solid and empty voxels, colour and velocity, and a lit map.
void MakeScene(SmokeDynamicsMem& o, int n, uint32_t seed = 1234)
{
    MakeGrid(o, n, n, n, 1.0f);
    // The fixed seed and the fixed order of draws per voxel make two calls with the same n build
    // identical scenes, which the oracle comparison needs.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    float* fire = Field(o, FIELD_OUT_FIRE);
    float* smoke = Field(o, FIELD_OUT_SMOKE);
    auto* red = static_cast<uint16_t*>(o.fieldData[FIELD_COLOR_R]);
    uint16_t* flags = Flags(o);
    for (int64_t i = 0; i < o.cellCount; ++i) {
        if (u(rng) < 0.05f) fire[i] = 0.5f + u(rng) * 1.5f;
        smoke[i] = 0.0f;
        red[i] = static_cast<uint16_t>(u(rng) * 65535.0f);
        const float f = u(rng);
        // About 2% obstacle, 2% empty and 1% wall voxels.
        flags[i] = f < 0.02f ? VOXEL_OBSTACLE : (f < 0.04f ? VOXEL_EMPTY : (f < 0.05f ? VOXEL_WALL : 0));
    }
    // A dense 6^3 cluster of fire 3 at n/3, so that some pyramid cells have all their children
    // emitting.
    const int c0 = n / 3;
    for (int x = c0; x < c0 + 6; ++x)
        for (int y = c0; y < c0 + 6; ++y)
            for (int z = c0; z < c0 + 6; ++z) fire[(int64_t{x} * n + y) * n + z] = 3.0f;
    FieldLights lights(1, MonotoneField());
    FakeShader shader;
    // One light pass on one thread lights the map that the gather then reads.
    ASSERT_EQ(o.BeginIllumMap(&shader, nullptr), 1);
    ASSERT_EQ(o.IllumMapPassThread(0, 1, 0, &lights), 1);
}

void Configure(SmokeDynamicsMem& o, const GatherSettings& s, int threads)
{
    // A thread count of 0 asks for the default number of threads.
    o.illumGatherOn = true;
    o.illumEmissionGain = s.emissionGain;
    o.illumScatterGain = s.scatterGain;
    o.illumFalloff = s.falloff;
    o.illumLevelLimit = s.levelLimit;
    o.illumGatherThreads = threads;
}

/// The gather of an n^3 scene at each falloff and level limit, on 1, 5 and the
/// default number of threads, against the oracle.
void CompareWithOracle(int n, std::initializer_list<int> limits)
{
    for (float falloff : {1.0f, 20.0f}) {
        for (int limit : limits) {
            GatherSettings s;
            s.falloff = falloff;
            s.levelLimit = limit;
            SmokeDynamicsMem ref;
            MakeScene(ref, n);
            FakeShader oracleShader;
            // The oracle runs on a separate, identically built object with its own shader, so its
            // Emit calls do not count toward the shader checked below.
            const MapCopy expected = Oracle(ref, oracleShader, s).Run();
            EXPECT_FALSE(expected == MapCopy(ref)) << "the gather added light";
            // Each thread count must match the oracle bit for bit.
            for (int threads : {1, 5, 0}) {
                SmokeDynamicsMem o;
                MakeScene(o, n);
                Configure(o, s, threads);
                FakeShader shader;
                o.FinishIllumMap(&shader, 0);
                EXPECT_EQ(o.illumInProgress, 0);
                EXPECT_FALSE(o.illumGatherFailed);
                EXPECT_EQ(shader.overlaps.load(), 0) << "Emit entered twice at once";
                EXPECT_GT(shader.emits.load(), 0);
                ASSERT_TRUE(MapCopy(o) == expected)
                    << n << "^3 falloff " << falloff << " limit " << limit << " threads " << threads;
            }
        }
    }
}

TEST(IllumGatherThread, EqualsTheOracleOn24Cubed)
{
    RunBounded([] { CompareWithOracle(24, {2, 4, 7}); }, std::chrono::seconds(240));
}

// Level limit 2 on 48^3 compares every receiver with 24^3 top cells: too slow for a
// sanitizer build, and the 24^3 grid covers that limit.
TEST(IllumGatherThread, EqualsTheOracleOn48CubedAtLimit4)
{
    RunBounded([] { CompareWithOracle(48, {4}); }, std::chrono::seconds(240));
}

TEST(IllumGatherThread, EqualsTheOracleOn48CubedAtLimit7)
{
    RunBounded([] { CompareWithOracle(48, {7}); }, std::chrono::seconds(240));
}

TEST(IllumGatherThread, NoEmitterOrAThinBoxLeavesTheMapAsLit)
{
    RunBounded([] {
        for (int variant = 0; variant < 3; ++variant) {
            SmokeDynamicsMem o;
            MakeGrid(o, 16, 16, 16);
            float* fire = Field(o, FIELD_OUT_FIRE);
            // Indices 0..255 are the 16 * 16 voxels at x = 0, so the box is x 0..1, too thin to
            // gather.
            if (variant == 1)  // one plane of emitters at x = 0: the box spans x 0..1
                for (int k = 0; k < 256; ++k) fire[k] = 1.0f;
            if (variant == 2) fire[(5 * 16 + 5) * 16 + 15] = 1.0f;  // at the z face: box z 14..15
            FieldLights lights(1, LinearField());
            FakeShader shader;
            ASSERT_EQ(o.BeginIllumMap(&shader, nullptr), 1);
            o.IllumMapPassThread(0, 1, 0, &lights);
            const MapCopy lit(o);
            Configure(o, GatherSettings{}, 4);
            o.FinishIllumMap(&shader, 0);
            EXPECT_TRUE(MapCopy(o) == lit) << variant;
            EXPECT_FALSE(o.illumGatherFailed);
            EXPECT_EQ(o.illumInProgress, 0);
        }
    });
}

TEST(IllumGatherThread, LevelLimitsAreClampedToTwoAndTen)
{
    RunBounded([] {
        // Each given limit must give the same map as its clamped value.
        for (auto [given, used] : {std::pair{1, 2}, std::pair{-5, 2}, std::pair{11, 10}, std::pair{1000, 10}}) {
            MapCopy results[2] = {MapCopy(SmokeDynamicsMem()), MapCopy(SmokeDynamicsMem())};
            for (int k = 0; k < 2; ++k) {
                SmokeDynamicsMem o;
                MakeScene(o, 24);
                GatherSettings s;
                s.levelLimit = k == 0 ? given : used;
                Configure(o, s, 3);
                FakeShader shader;
                o.FinishIllumMap(&shader, 0);
                results[k] = MapCopy(o);
            }
            EXPECT_TRUE(results[0] == results[1]) << given;
        }
    });
}

TEST(IllumGatherThread, NegativeAndZeroWeightEmissionsStayFinite)
{
    RunBounded([] {
        SmokeDynamicsMem o;
        MakeScene(o, 24);
        FakeShader shader;
        // Colours whose weights cancel (w = 0) or are negative: once a NaN position.
        shader.color = [](const VoxelSample& s, float* rgb) {
            // kind picks colours whose mean weights are (1 - 1 + 0) / 3 = 0, (-1 - 2 + 0) / 3 = -1
            // or (-1 - 2 + 5) / 3 = 2/3. This gives pyramid cells with zero and negative weight
            // sums.
            const int kind = static_cast<int>(s.fuel * 1000.0f) % 3;
            rgb[0] = kind == 0 ? 1.0f : -1.0f;
            rgb[1] = kind == 0 ? -1.0f : -2.0f;
            rgb[2] = kind == 2 ? 5.0f : 0.0f;
        };
        GatherSettings s;
        // Without scatter, only these emissions reach the map.
        s.scatterGain = 0.0f;
        Configure(o, s, 4);
        o.FinishIllumMap(&shader, 0);
        ASSERT_NE(o.illumRed, nullptr);
        for (int64_t i = 0; i < o.cellCount; ++i)
            ASSERT_TRUE(std::isfinite(o.illumRed[i]) && std::isfinite(o.illumGreen[i]) &&
                        std::isfinite(o.illumBlue[i]))
                << i;
    });
}

TEST(IllumGatherThread, WithoutGainsOrSwitchNothingIsGathered)
{
    for (int variant = 0; variant < 2; ++variant) {
        SmokeDynamicsMem o;
        MakeScene(o, 16);
        const MapCopy lit(o);
        GatherSettings s;
        // Zero gains or the switch turned off must skip Emit entirely, not just add zero.
        if (variant == 0) s.emissionGain = s.scatterGain = 0.0f;
        Configure(o, s, 2);
        if (variant == 1) o.illumGatherOn = false;
        FakeShader shader;
        o.FinishIllumMap(&shader, 0);
        EXPECT_TRUE(MapCopy(o) == lit);
        EXPECT_EQ(shader.emits.load(), 0);
    }
}

TEST(IllumGatherThread, AnEmitThatThrowsEndsTheGatherCleanly)
{
    RunBounded([] {
        class Throwing : public FakeShader {
        public:
            int calls = 0;
            void Emit(VoxelSample* s, IllumEmission* e) override
            {
                // The 100th call throws, and FinishIllumMap must pass the exception on to its
                // caller.
                if (++calls == 100) throw std::runtime_error("host failure");
                FakeShader::Emit(s, e);
            }
        };
        SmokeDynamicsMem o;
        MakeScene(o, 16);
        Configure(o, GatherSettings{}, 4);
        Throwing shader;
        EXPECT_THROW(o.FinishIllumMap(&shader, 0), std::runtime_error);
        EXPECT_TRUE(o.illumGatherFailed);
        EXPECT_EQ(o.illumRed, nullptr) << "a failed gather frees the map";
        EXPECT_EQ(o.illumInProgress, 0);
        SDPoint3 out(1, 1, 1);
        // A lookup after a failed gather overwrites its output with zero light.
        o.LookupIllumMap(&out, SDPoint3());
        EXPECT_EQ(out, SDPoint3());

        // The object's gather team is free again.
        FieldLights lights(1, LinearField());
        FakeShader good;
        ASSERT_EQ(o.BeginIllumMap(&good, nullptr), 1);
        o.IllumMapPassThread(0, 1, 0, &lights);
        o.FinishIllumMap(&good, 0);
        EXPECT_FALSE(o.illumGatherFailed);
        EXPECT_NE(o.illumRed, nullptr);
    });
}

// Memory that cannot be had for the falloff table or any pyramid level (the first,
// or one after others were built) ends the gather: the gather-failed flag is set and
// the map freed, nothing of the pyramid is left behind, and the object gathers again.
TEST(IllumGatherThread, AllocationFailureEndsTheGatherAndFreesTheMap)
{
    RunBounded([] {
        // refused is static, so the captureless lambda below can read it.
        static int refused = -1;
        struct Row {
            const char* what;
            int which;
        } rows[] = {{"falloff table", 0}, {"level 1", 1}, {"level 3, after levels 1 and 2", 3}, {"top level", 6}};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            SmokeDynamicsMem o;
            MakeScene(o, 16);
            Configure(o, GatherSettings{}, 4);
            FakeShader shader;
            refused = row.which;
            SetIllumGatherAllocationSeam([](int which) { return which == refused; });
            o.FinishIllumMap(&shader, 0);
            // The seam is cleared before the rebuild below, so that rebuild allocates normally.
            SetIllumGatherAllocationSeam(nullptr);
            EXPECT_TRUE(o.illumGatherFailed);
            EXPECT_EQ(o.illumRed, nullptr) << "a failed gather frees the map";
            EXPECT_EQ(o.illumInProgress, 0);
            SDPoint3 out(1, 1, 1);
            o.LookupIllumMap(&out, SDPoint3());
            EXPECT_EQ(out, SDPoint3());

            FieldLights lights(1, LinearField());
            ASSERT_EQ(o.BeginIllumMap(&shader, nullptr), 1);
            o.IllumMapPassThread(0, 1, 0, &lights);
            o.FinishIllumMap(&shader, 0);
            EXPECT_FALSE(o.illumGatherFailed);
            EXPECT_NE(o.illumRed, nullptr);
        }
    });
}

}  // namespace KVR_UNITY_ID
