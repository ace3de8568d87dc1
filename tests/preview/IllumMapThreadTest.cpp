// The illumination map's light passes on host threads: full resolution on 1 and N
// threads and in turn on one thread, half resolution against full, the multiplier and
// the file, loaded maps, passes stopped early, and the classification's dilation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "IllumFixture.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace illumtest;

// OneThread calls each pass once as index 0 of 1; HostThreads runs the indices at the same time;
// InTurn calls every index's pass on this thread before any refinement.
enum class Drive { OneThread, HostThreads, InTurn };

/// Begin, the passes driven as asked, Finish.
void ComputeMap(SmokeDynamicsMem& o, ShadeLights& lights, int threads, Drive drive, IllumShader* shader = nullptr,
                const char* path = nullptr, bool finish = true)
{
    FakeShader fallback;
    if (!shader) shader = &fallback;
    ASSERT_EQ(o.BeginIllumMap(shader, path), 1);
    // A map loaded from the file has nothing to compute, so both passes must return 0.
    if (o.illumLoaded) {
        EXPECT_EQ(o.IllumMapPassThread(0, 1, 0, &lights), 0);
        EXPECT_EQ(o.IllumMapRefineThread(0, 1, 0, &lights), 0);
    } else if (drive == Drive::OneThread) {
        EXPECT_EQ(o.IllumMapPassThread(0, 1, 0, &lights), 1);
        EXPECT_EQ(o.IllumMapRefineThread(0, 1, 0, &lights), 1);
    } else if (drive == Drive::HostThreads) {
        // Each host thread runs its pass and then its refinement, without meeting.
        OnHostThreads(threads, [&](int i, int n) {
            EXPECT_EQ(o.IllumMapPassThread(i, n, 0, &lights), 1);
            EXPECT_EQ(o.IllumMapRefineThread(i, n, 0, &lights), 1);
        });
    } else {
        // Every index's pass runs before any refinement, so the refinement starts from the
        // finished first pass.
        for (int i = 0; i < threads; ++i) EXPECT_EQ(o.IllumMapPassThread(i, threads, 0, &lights), 1);
        // In reverse, so that pass 5 of odd planes runs in calls of other indices.
        for (int i = threads - 1; i >= 0; --i) EXPECT_EQ(o.IllumMapRefineThread(i, threads, 0, &lights), 1);
    }
    // With finish false the map stays in progress, so a test can still read illumRefineMarks,
    // which FinishIllumMap frees.
    if (finish) o.FinishIllumMap(shader, 0);
}

TEST(IllumMapThread, FullResolutionIsTheLightAtEveryCentre)
{
    RunBounded([] {
        SmokeDynamicsMem o;
        MakeGrid(o, 13, 10, 9, 0.5f);
        // The container's offset and the z origin move every centre, so the lookup must use the
        // real centres, not plain indices.
        o.halfLmax.x += 0.75f;  // an adaptive-like offset of the container
        o.gridAxis[2].origin = 1.5f;
        Flags(o)[5] = VOXEL_EMPTY;  // an empty voxel with class 0 is not lit
        FieldLights lights(2, MonotoneField());
        ComputeMap(o, lights, 1, Drive::OneThread);
        const MapCopy one(o);
        EXPECT_EQ(o.illumInProgress, 0);
        for (int x = 0; x < 13; ++x)
            for (int y = 0; y < 10; ++y)
                for (int z = 0; z < 9; ++z) {
                    // Cells are laid out as (x × ny + y) × nz + z; here ny = 10 and nz = 9.
                    const size_t i = static_cast<size_t>((x * 10 + y) * 9 + z);
                    SDColor want;
                    // Cell 5 is empty, so it keeps its zero; any other cell expects the sum of
                    // both lights at its centre, with negative channels clamped to 0.
                    if (i != 5) want = lights.f(Centre(o, x, y, z), 0, 0) + lights.f(Centre(o, x, y, z), 1, 0);
                    ASSERT_EQ(one.r[i], std::max(want.r, 0.0f)) << x << " " << y << " " << z;
                    ASSERT_EQ(one.b[i], std::max(want.b, 0.0f));
                }
        for (int threads : {2, 3, 7, 16}) {
            for (Drive d : {Drive::HostThreads, Drive::InTurn}) {
                SmokeDynamicsMem p;
                MakeGrid(p, 13, 10, 9, 0.5f);
                p.halfLmax.x += 0.75f;
                p.gridAxis[2].origin = 1.5f;
                Flags(p)[5] = VOXEL_EMPTY;
                ComputeMap(p, lights, threads, d);
                // Every thread count and drive must give the one-thread map bit for bit.
                EXPECT_TRUE(MapCopy(p) == one) << threads << " threads";
            }
        }
    });
}

TEST(IllumMapThread, NegativeLightIsClampedAndTheParameterIsBitOne)
{
    SmokeDynamicsMem o;
    MakeGrid(o, 8, 8, 8);
    // A smoke value of 2 gives cell 0 classification bit 1, which then spreads to its neighbours.
    Field(o, FIELD_OUT_SMOKE)[0] = 2.0f;  // classification bit 1 at cell 0 (and spread to its neighbours)
    FieldLights lights(1, [](const SDPoint3&, int, uint32_t parameter) {
        return parameter ? SDColor(1, -1, 2) : SDColor(3, 3, 3);
    });
    // The parameter selects (1, -1, 2) for cells with bit 1 and (3, 3, 3) for the others, so green
    // -1 must come back as 0.
    ComputeMap(o, lights, 1, Drive::OneThread);
    const MapCopy m(o);
    EXPECT_EQ(m.r[0], 1.0f);
    EXPECT_EQ(m.g[0], 0.0f);
    EXPECT_EQ(m.r[1], 1.0f);                    // a neighbour took bit 1
    // Cell (2, 2, 2) is index 146, outside the one-cell neighbourhood of cell 0, so it keeps
    // parameter 0 and gets 3.
    EXPECT_EQ(m.r[(2 * 8 + 2) * 8 + 2], 3.0f);  // out of reach
}

/// Half resolution against full on the same field: largest difference per channel.
float HalfAgainstFull(int nx, int ny, int nz, FieldLights::Function field, float threshold, int threads, Drive drive,
                      int64_t* halfCalls = nullptr, int64_t* fullCalls = nullptr)
{
    // Full is always computed on one thread; only the half-resolution map uses the asked threads
    // and drive. Separate FieldLights keep the two call counts apart.
    SmokeDynamicsMem full, half;
    MakeGrid(full, nx, ny, nz);
    MakeGrid(half, nx, ny, nz);
    FieldLights a(2, field), b(2, field);
    ComputeMap(full, a, 1, Drive::OneThread);
    half.illumHalfRes = true;
    half.illumRefineThreshold = threshold;
    ComputeMap(half, b, threads, drive);
    // A half-resolution map is complete only after both its pass and its refinement have run.
    EXPECT_TRUE(half.IllumPassesComplete());
    const MapCopy f(full), h(half);
    float worst = 0.0f;
    for (size_t i = 0; i < f.r.size(); ++i) {
        worst = std::max({worst, std::fabs(f.r[i] - h.r[i]), std::fabs(f.g[i] - h.g[i]), std::fabs(f.b[i] - h.b[i])});
    }
    if (halfCalls) *halfCalls = b.calls.load();
    if (fullCalls) *fullCalls = a.calls.load();
    return worst;
}

TEST(IllumMapThread, HalfResolutionMatchesALinearField)
{
    RunBounded([] {
        // n, n + 1 and n + 2 give each grid a mix of even and odd counts, so last planes of both
        // parities are exercised.
        for (int n : {16, 9, 13}) {
            for (int threads : {1, 4}) {
                for (Drive d : {Drive::HostThreads, Drive::InTurn}) {
                    int64_t halfCalls = 0, fullCalls = 0;
                    // A threshold of 1e6 refines nothing beyond what is always lit, and on a
                    // linear field the interpolated values must still match full resolution within
                    // 1e-4.
                    const float worst = HalfAgainstFull(n, n + 1, n + 2, LinearField(), 1e6f, threads, d, &halfCalls,
                                                        &fullCalls);
                    EXPECT_LT(worst, 1e-4f) << n << " " << threads;
                    // Only the lattice and the last voxels of the refined axes were lit.
                    EXPECT_LT(halfCalls, fullCalls / 2) << n;
                }
            }
        }
    });
}

TEST(IllumMapThread, HalfResolutionStaysWithinThresholdsOnAMonotoneField)
{
    RunBounded([] {
        for (float threshold : {0.02f, 0.1f, 0.5f}) {
            for (int n : {16, 11}) {
                const float worst = HalfAgainstFull(n, n, n + 3, MonotoneField(), threshold, 3, Drive::HostThreads);
                // On a monotone field the error may exceed the threshold, but it must stay within
                // 3.5 times it.
                EXPECT_LE(worst, 3.5f * threshold) << threshold << " " << n;
            }
        }
        // Threshold 0: every voxel is lit, so the map is the full one.
        EXPECT_EQ(HalfAgainstFull(10, 9, 8, MonotoneField(), 0.0f, 2, Drive::InTurn), 0.0f);
    });
}

TEST(IllumMapThread, HalfResolutionLightsOnlyTheLatticeAndTheMarkedVoxels)
{
    for (float threshold : {0.05f, 0.5f, 1e6f}) {
        SmokeDynamicsMem o;
        MakeGrid(o, 16, 14, 12);
        o.illumHalfRes = true;
        o.illumRefineThreshold = threshold;
        FieldLights lights(2, MonotoneField());
        // The map is left unfinished so the marks can be counted before FinishIllumMap frees them.
        ComputeMap(o, lights, 3, Drive::InTurn, nullptr, nullptr, false);
        int64_t lit = 0;
        // A mark of 2 or more is a voxel that was lit; each lit voxel calls both lights once,
        // hence 2 × lit calls.
        for (int64_t i = 0; i < o.cellCount; ++i) lit += o.illumRefineMarks[i] >= 2;
        EXPECT_EQ(lights.calls.load(), 2 * lit) << threshold;
        // At most the lattice (1/8) plus the refined share.
        const int64_t lattice = 8 * 7 * 6;
        EXPECT_GE(lit, lattice);
        if (threshold > 1e5f) {
            EXPECT_LT(lit, o.cellCount / 4);
        }
        o.FinishIllumMap(nullptr, 0);
        // Finishing frees the refinement marks and nulls the pointer.
        EXPECT_EQ(o.illumRefineMarks, nullptr);
    }
}

TEST(IllumMapThread, HalfResolutionDoesNotDependOnTheOrderOfCalls)
{
    RunBounded([] {
        SmokeDynamicsMem ref;
        MakeGrid(ref, 15, 12, 11);
        ref.illumHalfRes = true;
        ref.illumRefineThreshold = 0.3f;
        FieldLights lights(2, MonotoneField());
        ComputeMap(ref, lights, 1, Drive::OneThread);
        const MapCopy one(ref);
        for (int threads : {2, 5, 8}) {
            for (Drive d : {Drive::HostThreads, Drive::InTurn}) {
                // Three repeats per thread count and drive, each bit-equal to the one-thread map,
                // so a varying call order cannot change the result.
                for (int repeat = 0; repeat < 3; ++repeat) {
                    SmokeDynamicsMem o;
                    MakeGrid(o, 15, 12, 11);
                    o.illumHalfRes = true;
                    o.illumRefineThreshold = 0.3f;
                    ComputeMap(o, lights, threads, d);
                    ASSERT_TRUE(MapCopy(o) == one) << threads;
                }
            }
        }
    });
}

TEST(IllumMapThread, LastPlaneOfAnOddCountIsLitNotInterpolated)
{
    // 10 planes: plane 9 is odd and last, so pass 5 lights it; with a huge threshold
    // every other odd plane is interpolated.
    SmokeDynamicsMem full, half;
    MakeGrid(full, 10, 8, 8);
    MakeGrid(half, 10, 8, 8);
    FieldLights a(1, MonotoneField()), b(1, MonotoneField());
    ComputeMap(full, a, 1, Drive::OneThread);
    half.illumHalfRes = true;
    half.illumRefineThreshold = 1e6f;
    ComputeMap(half, b, 3, Drive::InTurn);
    const MapCopy f(full), h(half);
    for (int k = 0; k < 64; ++k) {
        // Plane 9 holds cells 9 × 64 to 9 × 64 + 63, since each x plane of an 8 x 8 grid is 64
        // cells.
        const size_t i = static_cast<size_t>(9 * 64 + k);
        EXPECT_EQ(h.r[i], f.r[i]) << k;
    }
    // Cell 7 × 64 + 9 is (7, 1, 1), an interpolated odd plane, so it differs from the lit full
    // value.
    EXPECT_NE(h.r[7 * 64 + 9], f.r[7 * 64 + 9]);  // plane 7, interpolated
}

// The counter and the process id give each instance its own folder, and the destructor removes the
// whole tree.
struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        path = std::filesystem::temp_directory_path() /
               ("kvr_illum_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string File(const char* name) const { return (path / name).string(); }
    static inline int counter = 0;
};

TEST(IllumMapThread, MultiplierAppliesAfterTheSave)
{
    TempDir dir;
    const std::string file = dir.File("map_0001.kvl");
    FieldLights lights(2, MonotoneField());
    SmokeDynamicsMem plain;
    MakeGrid(plain, 8, 9, 10);
    ComputeMap(plain, lights, 1, Drive::OneThread);
    const MapCopy reference(plain);

    // With multiplier 1 the saved map must equal the reference exactly; the file is then removed
    // so the next map writes a fresh one.
    SmokeDynamicsMem one;  // multiplier 1: the arrays are untouched
    MakeGrid(one, 8, 9, 10);
    ComputeMap(one, lights, 2, Drive::HostThreads, nullptr, file.c_str());
    EXPECT_TRUE(MapCopy(one) == reference);
    ASSERT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove(file);

    SmokeDynamicsMem two;
    MakeGrid(two, 8, 9, 10);
    two.illumMultiplier = 2.0f;
    ComputeMap(two, lights, 2, Drive::HostThreads, nullptr, file.c_str());
    const MapCopy doubled(two);
    // Multiplier 2 must double every red value exactly.
    for (size_t i = 0; i < reference.r.size(); ++i) ASSERT_EQ(doubled.r[i], 2.0f * reference.r[i]);

    // The file holds the unscaled map.
    RecordingHost host;
    SmokeDynamicsMem reader;
    reader.SetHost(&host);
    MakeGrid(reader, 8, 9, 10);
    // Reads the file that multiplier 2 wrote; matching the undoubled reference shows the
    // multiplier is applied after the save.
    ComputeMap(reader, lights, 1, Drive::OneThread, nullptr, file.c_str());
    ASSERT_EQ(reader.illumLoaded, 1);
    const MapCopy loaded(reader);
    // The quantum is the largest red value over 32767, as the codec scales each channel by its own
    // largest magnitude.
    const float quantum = *std::max_element(reference.r.begin(), reference.r.end()) / 32767.0f;
    // One quantum, plus the rounding of the two float products of the codec.
    for (size_t i = 0; i < reference.r.size(); ++i)
        ASSERT_NEAR(loaded.r[i], reference.r[i], quantum * 1.001f + 4e-7f * reference.r[i]);
    EXPECT_TRUE(host.HasLog(L"[Kavora] Loading Illumination Map!"));
    EXPECT_FALSE(host.HasLog(L"[Kavora] Saving Illumination Map!")) << "a loaded map is not saved again";
}

TEST(IllumMapThread, PassesStoppedEarlySaveNothing)
{
    TempDir dir;
    const std::string file = dir.File("early.kvl");
    FieldLights lights(1, LinearField());
    for (bool halfRes : {false, true}) {
        SmokeDynamicsMem o;
        MakeGrid(o, 12, 8, 8);
        o.illumHalfRes = halfRes;
        o.illumRefineThreshold = 1.0f;
        FakeShader shader;
        ASSERT_EQ(o.BeginIllumMap(&shader, file.c_str()), 1);
        // Index 2 of 3 never runs.
        for (int i = 0; i < 2; ++i) o.IllumMapPassThread(i, 3, 0, &lights);
        for (int i = 0; i < 2; ++i) o.IllumMapRefineThread(i, 3, 0, &lights);
        EXPECT_FALSE(o.IllumPassesComplete());
        o.FinishIllumMap(&shader, 0);
        EXPECT_FALSE(std::filesystem::exists(file)) << halfRes;
        EXPECT_EQ(o.illumInProgress, 0);
    }
    // Half resolution without its refinement is not complete either.
    SmokeDynamicsMem o;
    MakeGrid(o, 12, 8, 8);
    o.illumHalfRes = true;
    FakeShader shader;
    ASSERT_EQ(o.BeginIllumMap(&shader, file.c_str()), 1);
    o.IllumMapPassThread(0, 1, 0, &lights);
    o.FinishIllumMap(&shader, 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(IllumMapThread, NotReadyOrBadArgumentsDoNothing)
{
    FieldLights lights(1, LinearField());
    SmokeDynamicsMem o;  // no flags field
    FakeShader shader;
    // Without a flags field Begin returns 0, but still sets illumInProgress, and FinishIllumMap
    // must clear it.
    EXPECT_EQ(o.BeginIllumMap(&shader, nullptr), 0);
    EXPECT_EQ(o.illumInProgress, 1);
    EXPECT_EQ(o.IllumMapPassThread(0, 1, 0, &lights), 0);
    EXPECT_EQ(o.IllumMapRefineThread(0, 1, 0, &lights), 0);
    o.FinishIllumMap(&shader, 0);
    EXPECT_EQ(o.illumInProgress, 0) << "cleared on the early return too";

    SmokeDynamicsMem p;
    MakeGrid(p, 8, 8, 8);
    ASSERT_EQ(p.BeginIllumMap(&shader, nullptr), 1);
    // An index equal to the count, a count of 0 and a negative index each return 0 without calling
    // any light.
    EXPECT_EQ(p.IllumMapPassThread(3, 3, 0, &lights), 0);
    EXPECT_EQ(p.IllumMapPassThread(0, 0, 0, &lights), 0);
    EXPECT_EQ(p.IllumMapPassThread(-1, 2, 0, &lights), 0);
    EXPECT_EQ(lights.calls.load(), 0);
    // Null lights still return 1; nothing is added to the map.
    EXPECT_EQ(p.IllumMapPassThread(0, 1, 0, nullptr), 1);  // no lights: nothing added
}

/// The dilation written as the literal sweep: marks in bit 7, applied afterwards.
std::vector<uint8_t> LiteralDilation(std::vector<uint8_t> c, int nx, int ny, int nz)
{
    // Cells are indexed as (x × ny + y) × nz + z, the same layout as the map.
    const auto at = [&](int x, int y, int z) -> uint8_t& { return c[static_cast<size_t>((x * ny + y) * nz + z)]; };
    for (int x = 0; x < nx; ++x)
        for (int y = 0; y < ny; ++y)
            for (int z = 0; z < nz; ++z) {
                // Only cells with bit 0 and without bit 1 can gain bit 1, when any in-bounds cell
                // of their 3 x 3 x 3 neighbourhood has bit 1.
                if (!(at(x, y, z) & 1) || (at(x, y, z) & 2)) continue;
                bool any = false;
                for (int i = x - 1; i <= x + 1; ++i)
                    for (int j = y - 1; j <= y + 1; ++j)
                        for (int k = z - 1; k <= z + 1; ++k)
                            if (i >= 0 && j >= 0 && k >= 0 && i < nx && j < ny && k < nz && (at(i, j, k) & 2))
                                any = true;
                // The gain is held in bit 7 during the sweep, so cells that gain bit 1 do not
                // spread it further; the dilation is a single step.
                if (any) at(x, y, z) |= 0x80;
            }
    for (uint8_t& v : c)
        if (v & 0x80) v = static_cast<uint8_t>((v & ~0x80) | 2);
    return c;
}

TEST(IllumMapThread, DilationEqualsTheLiteralSweep)
{
    std::mt19937 rng(7);
    for (int shape = 0; shape < 6; ++shape) {
        // Six shapes mix even and odd counts on each axis.
        const int nx = 8 + shape % 3, ny = 8 + shape, nz = 9 + 2 * (shape % 2);
        SmokeDynamicsMem o;
        MakeGrid(o, nx, ny, nz);
        const size_t n = static_cast<size_t>(o.cellCount);
        std::vector<uint8_t> expected(n);
        std::uniform_int_distribution<int> byte(0, 255), coin(0, 3 + shape);
        for (size_t i = 0; i < n; ++i) {
            // Sparse bit 1 for some shapes, dense for others; all 8 bits random.
            uint8_t b = static_cast<uint8_t>(byte(rng));
            // Bit 1 survives with chance 1 / (4 + shape), so early shapes are dense and later ones
            // sparse; empty cells use the same chance.
            if (coin(rng) != 0) b &= static_cast<uint8_t>(~2);
            Field(o, FIELD_OUT_SMOKE)[i] = static_cast<float>(b);
            const bool empty = coin(rng) == 0;
            Flags(o)[i] = empty ? VOXEL_EMPTY : 0;
            // Expected class is the smoke byte, plus bit 0 for every cell that is not empty.
            expected[i] = static_cast<uint8_t>(b | (empty ? 0 : 1));
        }
        expected = LiteralDilation(expected, nx, ny, nz);
        FakeShader shader;
        ASSERT_EQ(o.BeginIllumMap(&shader, nullptr), 1);
        ASSERT_NE(o.illumClass, nullptr);
        // Begin must build exactly the literal sweep's class for every cell.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(o.illumClass[i], expected[i]) << shape << " cell " << i;
    }
}

}  // namespace KVR_UNITY_ID
