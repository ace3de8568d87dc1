// The real kvrconvert on series of the real kvrgen: KVC to Field3D and back keeps every
// channel within the two codecs' quantisation, with channel exclusion and grid
// minimizing, HFenergy frames and flags-only frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "cache/KvcFrameFixture.h"
#include "core/SmokeDynamicsMem.h"
#include "F3DTestSupport.h"

namespace KVR_UNITY_ID {

using namespace f3dtest;

const std::string kConverter = KVRCONVERT_PATH;
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

std::unique_ptr<SmokeDynamicsMem> LoadFrame(const std::string& path)
{
    auto o = kvctest::NewObject();
    vfFrameIOInfo info;
    EXPECT_EQ(o->LoadOutput(WidenBytes(path).c_str(), &info, 0, 0xFFFFF, 0), 1) << path;
    return o;
}

/// Compares field id of b against a cell by cell in container coordinates, over b's grid:
/// values within the two codecs' quantisation of a's
/// largest magnitude (or largestOfSet, when a set shares one scale) over `range`.
void ExpectSameInContainer(SmokeDynamicsMem& a, SmokeDynamicsMem& b, FieldId id, float range, const char* what,
                           float largestOfSet = 0.0f)
{
    SCOPED_TRACE(what);
    const bool u16 = FieldElementSize(id) == 2;
    ASSERT_NE(a.fieldData[id], nullptr);
    ASSERT_NE(b.fieldData[id], nullptr);
    float largest = 0.0f;
    if (!u16) largest = std::max(largestOfSet, MaxAbs(static_cast<const float*>(a.fieldData[id]), a.cellCount));
    // Half a step of our filter on the way there and up to a whole native step (the native
    // encoder truncates) on the way back.
    const float tolerance = largest / range * 1.51f;
    int bad = 0;
    for (int x = 0; x < a.Nx(); ++x)
        for (int y = 0; y < a.Ny(); ++y)
            for (int z = 0; z < a.Nz(); ++z) {
                const int64_t ia = (int64_t{x} * a.Ny() + y) * a.Nz() + z;
                const int bx = x + a.gridCells[0].N0 - b.gridCells[0].N0;
                const int by = y + a.gridCells[1].N0 - b.gridCells[1].N0;
                const int bz = z + a.gridCells[2].N0 - b.gridCells[2].N0;
                const bool inside = bx >= 0 && by >= 0 && bz >= 0 && bx < b.Nx() && by < b.Ny() && bz < b.Nz();
                if (!inside) continue;  // minimizing drops what lies outside the data
                const int64_t ib = (int64_t{bx} * b.Ny() + by) * b.Nz() + bz;
                float va, vb;
                if (u16) {
                    va = static_cast<const uint16_t*>(a.fieldData[id])[ia];
                    vb = inside ? static_cast<const uint16_t*>(b.fieldData[id])[ib] : 0.0f;
                } else {
                    va = static_cast<const float*>(a.fieldData[id])[ia];
                    vb = inside ? static_cast<const float*>(b.fieldData[id])[ib] : 0.0f;
                }
                if (std::fabs(va - vb) > tolerance && bad++ < 5)
                    ADD_FAILURE() << "cell " << x << "," << y << "," << z << ": " << va << " vs " << vb;
            }
}

TEST(F3DConvertEndToEndTest, KvcToField3DAndBackKeepsEveryChannel)
{
    TempDir dir;
    const RunResult gen = RunProgram(kGenerator, {"--out", dir / "in_.kvc", "--frames", "1", "2", "--size", "24"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    struct Row {
        std::vector<std::string> options;
        bool minimize;
    };
    const Row rows[] = {{{}, false}, {{"-x", "tex", "-m"}, true}};
    for (const Row& row : rows) {
        const std::string tag = row.minimize ? "m" : "p";
        std::vector<std::string> there = {"-i", dir / "in_.kvc", "-o", dir / (tag + "_.f3d"), "-r", "1", "2", "1"};
        there.insert(there.end(), row.options.begin(), row.options.end());
        const RunResult a = RunProgram(kConverter, there);
        ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
        const RunResult b = RunProgram(kConverter, {"-i", dir / (tag + "_.f3d"), "-o", dir / (tag + "_back_.kvc"), "-r",
                                                    "1", "2", "1"});
        ASSERT_EQ(b.exitCode, 0) << b.out << b.err;
        EXPECT_NE(b.out.find("_0002.f3d --> "), std::string::npos) << b.out;
        for (const char* frame : {"0001", "0002"}) {
            auto in = LoadFrame(dir / (std::string("in_") + frame + ".kvc"));
            auto back = LoadFrame(dir / (tag + "_back_" + frame + ".kvc"));
            ExpectSameInContainer(*in, *back, FIELD_OUT_SMOKE, 65534.0f, "smoke");
            ExpectSameInContainer(*in, *back, FIELD_OUT_FIRE, 32766.0f, "fuel");
            ExpectSameInContainer(*in, *back, FIELD_OUT_TEMPERATURE, 32766.0f, "temperature");
            ExpectSameInContainer(*in, *back, FIELD_OUT_OXYGEN, 32766.0f, "oxygen");
            // The native file has one velocity scale for the three components.
            float speed = 0.0f;
            for (int c = 0; c < 3; ++c)
                speed = std::max(speed, MaxAbs(static_cast<const float*>(in->fieldData[FIELD_OUT_VELOCITY_X + c]),
                                               in->cellCount));
            for (int c = 0; c < 3; ++c) {
                ExpectSameInContainer(*in, *back, FieldId(FIELD_OUT_VELOCITY_X + c), 32766.0f, "velocity", speed);
                ExpectSameInContainer(*in, *back, FieldId(FIELD_COLOR_R + c), 1.0f, "colour");
                if (!row.minimize) {
                    ExpectSameInContainer(*in, *back, FieldId(FIELD_OUT_TEXTURE_X + c), 32766.0f, "texture");
                    ExpectSameInContainer(*in, *back, FieldId(FIELD_OUT_TEXTURE_BX + c), 32766.0f, "texture B");
                }
            }
            EXPECT_EQ(back->fieldData[FIELD_OUT_TEXTURE_X] != nullptr, !row.minimize);
            EXPECT_EQ(in->gridCells[2].Nmax, back->gridCells[2].Nmax);
            EXPECT_EQ(in->frame, back->frame);
            EXPECT_EQ(in->bridges.size(), back->bridges.size());
            if (row.minimize) { EXPECT_LE(back->cellCount, in->cellCount); }
        }
    }
}

TEST(F3DConvertEndToEndTest, HFenergyAndFlagsOnlyFramesConvert)
{
    TempDir dir;
    // A frame carrying HFenergy in place of the second texture set, as a loaded frame has it.
    auto src = kvctest::NewObject();
    kvctest::FillFrame(*src, CHANNEL_SMOKE | CHANNEL_TEX | CHANNEL_HFENERGY, kvctest::Dims{10, 9, 12});
    vfFrameIOInfo info;
    ASSERT_EQ(src->SaveOutput(dir.W("hf.kvc").c_str(), CHANNEL_SMOKE | CHANNEL_TEX, &info, 2), 1);
    ASSERT_EQ(RunProgram(kConverter, {"-i", dir / "hf.kvc", "-o", dir / "hf.f3d"}).exitCode, 0);
    ASSERT_EQ(RunProgram(kConverter, {"-i", dir / "hf.f3d", "-o", dir / "hf_back.kvc"}).exitCode, 0);
    auto in = LoadFrame(dir / "hf.kvc");
    auto back = LoadFrame(dir / "hf_back.kvc");
    ASSERT_NE(in->fieldData[FIELD_HFENERGY], nullptr);
    ExpectSameInContainer(*in, *back, FIELD_HFENERGY, 32766.0f, "HFenergy");
    EXPECT_TRUE(back->channelMask & CHANNEL_HFENERGY);

    // All seven channels excluded: only the flags travel, and the frame converts back to
    // what a native conversion with the same exclusions writes (the load marks empty voxels).
    const std::vector<std::string> none = {"-x", "smoke", "-x", "fire", "-x", "temp", "-x", "col",
                                           "-x", "oxy",   "-x", "tex",  "-x", "vel"};
    auto convert = [&](const std::string& from, const std::string& to, bool exclude) {
        std::vector<std::string> args = {"-i", dir / from, "-o", dir / to};
        if (exclude) args.insert(args.end(), none.begin(), none.end());
        const RunResult r = RunProgram(kConverter, args);
        EXPECT_EQ(r.exitCode, 0) << r.out;
    };
    convert("hf.kvc", "flags.f3d", true);
    convert("flags.f3d", "flags.kvc", false);
    convert("hf.kvc", "reference.kvc", true);
    auto flags = LoadFrame(dir / "flags.kvc");
    auto reference = LoadFrame(dir / "reference.kvc");
    ASSERT_NE(flags->fieldData[FIELD_FLAGS], nullptr);
    ASSERT_EQ(flags->cellCount, reference->cellCount);
    EXPECT_EQ(std::memcmp(flags->fieldData[FIELD_FLAGS], reference->fieldData[FIELD_FLAGS],
                          size_t(reference->cellCount) * 2),
              0);
    EXPECT_EQ(flags->fieldData[FIELD_OUT_SMOKE], nullptr);
}

}  // namespace KVR_UNITY_ID
