// kvrconvert -m through the real program, on frames written by the object's own save:
// which frames are cropped, that the crop keeps every cell that holds data (colour by
// any component), that HFenergy and colour travel with the grid, and that the kept
// cells load back at the same container cells with the same values.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/CacheRecords.h"
#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "platform/WideString.h"
#include "support/RunProgram.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

/// Runs the converter with these arguments; everything it printed (both streams) and
/// its exit code.
RunResult RunConverter(const std::vector<std::string>& args)
{
    RunResult r = RunProgram(KVRCONVERT_PATH, args);
    r.out += r.err;
    return r;
}

class Folder {
public:
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-minimize-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

struct Int3 {
    int32_t v[3];
    int32_t operator[](int a) const { return v[a]; }
};

/// What a test frame holds.
struct FrameRecipe {
    bool adaptive = true;
    ChannelMask mask = 0;
    Int3 n{{40, 32, 48}}, n0{{6, 3, 9}}, nmax{{64, 64, 64}};
    float dataLevel = 1.0f;  ///< scale of the smoke, temperature and fire data
    bool smokeHalo = false;  ///< smoke also in a slab at x 2..6, away from the ball
};

constexpr float kVoxel = 0.2f;

/// Writes one frame through the object's own save: smoke, temperature and fire in a
/// ball, red and green in the ball, blue alone in a slab beside it, texture coordinates
/// and HFenergy everywhere, velocity in the ball.
void WriteFrame(const std::string& path, const FrameRecipe& s, int frame)
{
    SmokeDynamicsMem o;
    vfCacheHeader h;
    h.frame = frame;
    h.adaptive = s.adaptive ? 1 : 0;
    h.voxelSize = kVoxel;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = s.n[a];
        h.N0[a] = s.adaptive ? s.n0[a] : 0;
        h.Nmax[a] = s.adaptive ? s.nmax[a] : s.n[a];
        h.L[a] = static_cast<float>(s.n[a]) * kVoxel;
        h.Lmax[a] = static_cast<float>(h.Nmax[a]) * kVoxel;
    }
    o.SetGeometry(h);
    o.invVoxelSize = 1.0f / kVoxel;
    o.AllocateChannelFields(s.n[0], s.n[1], s.n[2], h.L[0], h.L[1], h.L[2], kVoxel, s.mask);
    auto f = [&](FieldId id) { return static_cast<float*>(o.fieldData[id]); };
    auto u = [&](FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); };
    for (int32_t x = 0; x < s.n[0]; ++x)
        for (int32_t y = 0; y < s.n[1]; ++y)
            for (int32_t z = 0; z < s.n[2]; ++z) {
                const int64_t i = (int64_t{x} * s.n[1] + y) * s.n[2] + z;
                const float r2 = static_cast<float>((x - 18) * (x - 18) + (y - 14) * (y - 14) + (z - 24) * (z - 24));
                const bool ball = r2 <= 36.0f;
                const float shade = ball ? s.dataLevel * (1.0f - r2 / 40.0f) : 0.0f;
                const bool halo = s.smokeHalo && x >= 2 && x <= 6 && y >= 8 && y <= 20 && z >= 18 && z <= 30;
                if (f(FIELD_OUT_SMOKE)) f(FIELD_OUT_SMOKE)[i] = halo ? 0.5f : shade;
                if (f(FIELD_OUT_TEMPERATURE)) f(FIELD_OUT_TEMPERATURE)[i] = 50.0f * shade;
                if (f(FIELD_OUT_FIRE)) f(FIELD_OUT_FIRE)[i] = -shade;
                for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
                    if (f(id)) f(id)[i] = ball ? 0.5f * static_cast<float>(id - FIELD_OUT_VELOCITY_Y) : 0.0f;
                for (FieldId id : {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_HFENERGY})
                    if (f(id)) f(id)[i] = 0.01f * static_cast<float>(x + 2 * y + 3 * z + id);
                if (u(FIELD_COLOR_R)) {
                    u(FIELD_COLOR_R)[i] = ball ? 40000 : 0;
                    u(FIELD_COLOR_G)[i] = ball ? 20000 : 0;
                    // Blue alone, past the ball on x: only the blue component holds it.
                    const bool slab = x >= 26 && x <= 30 && y >= 10 && y <= 18 && z >= 20 && z <= 28;
                    u(FIELD_COLOR_B)[i] = slab ? 9000 : 0;
                }
                u(FIELD_FLAGS)[i] = static_cast<uint16_t>((x + y + z) % 3 == 0 ? VOXEL_SOURCE : 0);
            }
    vfFrameIOInfo info;
    ASSERT_EQ(o.SaveOutput(WidenBytes(path).c_str(), s.mask, &info, 2), 1) << path;
}

std::string FramePath(const std::string& base, int frame)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return base + digits + ".kvc";
}

/// A frame loaded back by the object (no empty-voxel marking).
struct Loaded {
    std::unique_ptr<SmokeDynamicsMem> o = std::make_unique<SmokeDynamicsMem>();
    int result = 0;
    explicit Loaded(const std::string& path)
    {
        vfFrameIOInfo info;
        result = o->LoadOutput(WidenBytes(path).c_str(), &info, 0, 0xFFFFF, 0);
    }
    int N(int a) const { return o->gridCells[a].N; }
    int N0(int a) const { return o->gridCells[a].N0; }
    int64_t At(int x, int y, int z) const { return (int64_t{x} * N(1) + y) * N(2) + z; }
    const float* F(int id) const { return static_cast<const float*>(o->fieldData[id]); }
    const uint16_t* U(int id) const { return static_cast<const uint16_t*>(o->fieldData[id]); }
};

float MaxAbs(const float* v, int64_t n)
{
    float m = 0.0f;
    for (int64_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

/// Every kept cell of `out` holds the value `in` holds at the same container cell:
/// within one code step for quantised channels, exactly for colour and the flags (but
/// for the empty-voxel mark the converter's load adds).
void ExpectKeptCellsMatch(const Loaded& in, const Loaded& out, const std::vector<int>& fields)
{
    int off[3];
    for (int a = 0; a < 3; ++a) {
        off[a] = out.N0(a) - in.N0(a);
        ASSERT_GE(off[a], 0);
        ASSERT_LE(off[a] + out.N(a), in.N(a));
        EXPECT_EQ(out.o->gridAxis[a].origin, static_cast<float>(out.N0(a)) * kVoxel);
    }
    for (int id : fields) {
        SCOPED_TRACE("field " + std::to_string(id));
        ASSERT_TRUE(in.o->fieldData[id]);
        ASSERT_TRUE(out.o->fieldData[id]);
        const bool isFloat = IsFloatField(id);
        const float step = isFloat ? MaxAbs(in.F(id), in.o->cellCount) / (id == FIELD_OUT_SMOKE ? 65534.0f : 32766.0f)
                                   : 0.0f;
        int64_t bad = 0;
        for (int x = 0; x < out.N(0); ++x)
            for (int y = 0; y < out.N(1); ++y)
                for (int z = 0; z < out.N(2); ++z) {
                    const int64_t i = out.At(x, y, z), j = in.At(x + off[0], y + off[1], z + off[2]);
                    if (isFloat) {
                        bad += !(std::fabs(out.F(id)[i] - in.F(id)[j]) <= 1.01f * step);
                    } else {
                        const uint16_t keep = id == FIELD_FLAGS ? static_cast<uint16_t>(~VOXEL_EMPTY) : 0xFFFF;
                        bad += (out.U(id)[i] & keep) != (in.U(id)[j] & keep);
                    }
                }
        EXPECT_EQ(bad, 0);
    }
}

/// Whether every cell of `in` where `id` is not zero lies inside `out`'s grid.
bool AllInside(const Loaded& in, const Loaded& out, int id)
{
    for (int x = 0; x < in.N(0); ++x)
        for (int y = 0; y < in.N(1); ++y)
            for (int z = 0; z < in.N(2); ++z) {
                const int64_t j = in.At(x, y, z);
                const bool data = IsFloatField(id) ? in.F(id)[j] != 0.0f : in.U(id)[j] != 0;
                const int c[3] = {x, y, z};
                bool inside = true;
                for (int a = 0; a < 3; ++a)
                    inside &= c[a] >= out.N0(a) - in.N0(a) && c[a] < out.N0(a) - in.N0(a) + out.N(a);
                if (data && !inside) return false;
            }
    return true;
}

const ChannelMask kRich = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_VEL | CHANNEL_COL | CHANNEL_TEX |
                          CHANNEL_HFENERGY;

TEST(ConvertMinimizeEndToEnd, CropsAdaptiveFramesKeepingColourAndHFenergyInPlace)
{
    Folder dir;
    const std::string in = dir / "in_", out = dir / "out_";
    WriteFrame(FramePath(in, 1), FrameRecipe{true, kRich}, 1);
    // Frame 2 has no colour: the ball alone decides its crop.
    WriteFrame(FramePath(in, 2), FrameRecipe{true, kRich & ~CHANNEL_COL}, 2);

    const RunResult r = RunConverter({"-i", in + ".kvc", "-o", out + ".kvc", "-r", "1", "2", "1", "-m"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find(" minimize:  on\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;

    for (int frame = 1; frame <= 2; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const Loaded before(FramePath(in, frame)), after(FramePath(out, frame));
        ASSERT_EQ(before.result, 1);
        ASSERT_EQ(after.result, 1);
        // The ball spans x 12..24 and the blue slab 26..30: x crops to 11..31 with
        // colour, to 11..25 without.
        EXPECT_EQ(after.N(0), frame == 1 ? 21 : 15);
        EXPECT_EQ(after.N0(0), before.N0(0) + 11);
        EXPECT_EQ(after.N(1), 15);  // y 7..21 either way
        EXPECT_LT(after.o->cellCount, before.o->cellCount);
        EXPECT_TRUE(after.o->ioChannelMask & CHANNEL_HFENERGY);
        EXPECT_TRUE(AllInside(before, after, FIELD_OUT_SMOKE));
        std::vector<int> fields = {FIELD_OUT_SMOKE,      FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE,
                                   FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,  FIELD_OUT_VELOCITY_Z,
                                   FIELD_OUT_TEXTURE_X,  FIELD_OUT_TEXTURE_Y,   FIELD_OUT_TEXTURE_Z,
                                   FIELD_HFENERGY,       FIELD_FLAGS};
        if (frame == 1) {
            EXPECT_TRUE(AllInside(before, after, FIELD_COLOR_B));
            fields.insert(fields.end(), {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B});
        }
        ExpectKeptCellsMatch(before, after, fields);
        EXPECT_LT(fs::file_size(FramePath(out, frame)), fs::file_size(FramePath(in, frame)));
    }
}

struct UncroppedRow {
    const char* name;
    FrameRecipe recipe;
    std::vector<std::string> extra;  // further converter arguments
};

// Frames that -m saves with their whole grid: no data above the threshold, or every
// channel excluded (the kept mask is 0).
const UncroppedRow kUncroppedRows[] = {
    {"BelowThreshold", FrameRecipe{true, CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE, {{40, 32, 48}}, {{6, 3, 9}},
                                 {{64, 64, 64}}, 0.0099f / 50.0f},
     {}},
    {"EveryChannelExcluded", FrameRecipe{true, CHANNEL_SMOKE}, {"-x", "smoke"}},
};

class ConvertMinimizeUncropped : public ::testing::TestWithParam<UncroppedRow> {};

TEST_P(ConvertMinimizeUncropped, KeepsTheWholeGrid)
{
    const UncroppedRow& row = GetParam();
    Folder dir;
    const std::string in = dir / "in_0001.kvc", out = dir / "out_0001.kvc";
    WriteFrame(in, row.recipe, 1);
    std::vector<std::string> args = {"-i", in, "-o", out, "-m"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const RunResult r = RunProgram(KVRCONVERT_PATH, args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const Loaded before(in), after(out);
    ASSERT_EQ(before.result, 1);
    ASSERT_EQ(after.result, 1) << r.out;
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(after.N(a), before.N(a));
        EXPECT_EQ(after.N0(a), before.N0(a));
    }
    ExpectKeptCellsMatch(before, after, {FIELD_FLAGS});
}

INSTANTIATE_TEST_SUITE_P(Rows, ConvertMinimizeUncropped, ::testing::ValuesIn(kUncroppedRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A fixed grid is cropped as an adaptive one is, to a crop inside its container that
// keeps the container; -m over the minimized frames again gives readable frames of the
// same cells and values (nothing is left to crop).
TEST(ConvertMinimizeEndToEnd, CropsFixedGridsInsideTheirContainerAndAgainChangesNothing)
{
    Folder dir;
    const std::string fixed = dir / "fixed_", mixed = dir / "mixed_";
    for (int frame = 1; frame <= 3; ++frame) {
        WriteFrame(FramePath(fixed, frame), FrameRecipe{false, CHANNEL_SMOKE | CHANNEL_TEMP}, frame);
        WriteFrame(FramePath(mixed, frame), FrameRecipe{frame == 1, CHANNEL_SMOKE | CHANNEL_TEMP}, frame);
    }
    for (const std::string& in : {fixed, mixed}) {
        SCOPED_TRACE(in);
        const std::string once = dir / "once_", twice = dir / "twice_";
        for (const auto& [from, to] : {std::pair{in, once}, std::pair{once, twice}}) {
            const RunResult r =
                RunProgram(KVRCONVERT_PATH, {"-i", from + ".kvc", "-o", to + ".kvc", "-r", "1", "3", "1", "-m"});
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_EQ(r.err, "");
        }
        for (int frame = 1; frame <= 3; ++frame) {
            SCOPED_TRACE(frame);
            const Loaded before(FramePath(in, frame)), first(FramePath(once, frame)), second(FramePath(twice, frame));
            ASSERT_EQ(first.result, 1);
            ASSERT_EQ(second.result, 1);
            EXPECT_LT(first.o->cellCount, before.o->cellCount);
            EXPECT_EQ(first.o->adaptive, before.o->adaptive);
            // The ball spans x 12..24: x crops to 11..25 in either kind of grid.
            EXPECT_EQ(first.N(0), 15);
            EXPECT_EQ(first.N0(0), before.N0(0) + 11);
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(first.o->gridAxis[a].Lmax, before.o->gridAxis[a].Lmax);
                EXPECT_EQ(second.o->gridAxis[a].Lmax, before.o->gridAxis[a].Lmax);
                EXPECT_EQ(second.N(a), first.N(a));
                EXPECT_EQ(second.N0(a), first.N0(a));
            }
            EXPECT_TRUE(AllInside(before, first, FIELD_OUT_SMOKE));
            ExpectKeptCellsMatch(before, first, {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_FLAGS});
            ExpectKeptCellsMatch(first, second, {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_FLAGS});
        }
    }
}

TEST(ConvertMinimizeEndToEnd, ExcludedChannelsDoNotDecideTheCrop)
{
    // Smoke also fills a slab away from the ball; temperature only the ball. With the
    // smoke excluded the crop follows the temperature alone.
    Folder dir;
    const std::string in = dir / "in_0001.kvc", all = dir / "all_0001.kvc", some = dir / "some_0001.kvc";
    FrameRecipe recipe{true, CHANNEL_SMOKE | CHANNEL_TEMP};
    recipe.smokeHalo = true;
    WriteFrame(in, recipe, 1);
    ASSERT_EQ(RunConverter({"-i", in, "-o", all, "-m"}).exitCode, 0);
    const RunResult r = RunConverter({"-i", in, "-o", some, "-m", "-x", "smoke"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const Loaded before(in), withSmoke(all), withoutSmoke(some);
    ASSERT_EQ(withSmoke.result, 1);
    ASSERT_EQ(withoutSmoke.result, 1);
    EXPECT_FALSE(withoutSmoke.o->fieldData[FIELD_OUT_SMOKE]);
    EXPECT_EQ(withSmoke.N(0), 25);  // x 1..25: slab 2..6 and ball 12..24
    EXPECT_EQ(withoutSmoke.N(0), 15);  // x 11..25: the ball
    EXPECT_TRUE(AllInside(before, withSmoke, FIELD_OUT_SMOKE));
    EXPECT_TRUE(AllInside(before, withoutSmoke, FIELD_OUT_TEMPERATURE));
    ExpectKeptCellsMatch(before, withSmoke, {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_FLAGS});
    ExpectKeptCellsMatch(before, withoutSmoke, {FIELD_OUT_TEMPERATURE, FIELD_FLAGS});
}

}  // namespace KVR_UNITY_ID
