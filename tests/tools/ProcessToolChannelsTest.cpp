// kvrprocess over real caches of four kinds: a kvrsim frame (a fixed grid with oxygen),
// a kvrgen frame (an adaptive grid with colour), an Extra Detail frame and a frame of the
// low-detail run under it (HFenergy in place of the second texture set). Every path runs
// on each: a copy, --exclude of each channel, --minimize once and again over its own
// output, and --retime by the single-pass blend and channel by channel. Each output is
// read back by the object's reader and by the tests' own parse of the file; it holds
// every channel of the input but the excluded, each within the codec's step of the
// input's values in the input's interior (processing leaves a grid's outer cells
// empty): a retimed frame at fraction 0 is its source frame, and a minimized one holds
// them in the cells it kept, having dropped none that held data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/KvcTestFile.h"
#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "platform/WideString.h"
#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using kvctest::ParsedChannel;
using kvctest::ParsedFrame;

const std::string kProcess = std::string(KVR_TOOLS_DIR) + "/kvrprocess";
const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";
const std::string kGen = std::string(KVR_TOOLS_DIR) + "/kvrgen";

std::string FrameName(const std::string& base, int frame)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return base.substr(0, base.size() - 4) + digits + ".kvc";
}

/// One frame's channels as the tests' parse decodes them: code times scale for the
/// quantised channels (signed where the format stores them signed), the words of colour
/// and flags.
struct Decoded {
    ParsedFrame f;
    size_t fileSize = 0;
    std::map<int, std::vector<float>> floats;
    std::map<int, float> scales;  ///< the codec's step of each float field
    std::map<int, std::vector<uint16_t>> words;

    int64_t Index(int x, int y, int z) const { return (int64_t{x} * f.N[1] + y) * f.N[2] + z; }
};

Decoded Decode(const std::string& path)
{
    Decoded d;
    const kvctest::Bytes bytes = kvctest::ReadFileBytes(path);
    d.fileSize = bytes.size();
    d.f = kvctest::ParseFrame(bytes);
    const uint64_t cells = uint64_t(d.f.N[0]) * uint64_t(d.f.N[1]) * uint64_t(d.f.N[2]);
    auto take = [&](int id, const ParsedChannel& c, bool isSigned) {
        if (!c.present) return;
        std::vector<float>& v = d.floats[id];
        v.assign(cells, 0.0f);
        for (size_t i = 0; i < c.codes.size() && i < cells; ++i)
            v[i] = static_cast<float>(isSigned ? int32_t{static_cast<int16_t>(c.codes[i])} : int32_t{c.codes[i]}) *
                   c.scale;
        d.scales[id] = std::fabs(c.scale);
    };
    take(FIELD_OUT_FIRE, d.f.fuel, true);
    take(FIELD_OUT_SMOKE, d.f.smoke, false);
    take(FIELD_OUT_TEMPERATURE, d.f.temperature, true);
    take(FIELD_OUT_OXYGEN, d.f.oxygen, false);
    for (int c = 0; c < 3; ++c) {
        take(FIELD_OUT_VELOCITY_X + c, d.f.velocity[c], true);
        take(FIELD_OUT_TEXTURE_X + c, d.f.texture[c], true);
        take(FIELD_OUT_TEXTURE_BX + c, d.f.textureB[c], true);
        if (d.f.color) d.words[FIELD_COLOR_R + c] = d.f.colorCodes[c];
    }
    take(FIELD_HFENERGY, d.f.hfEnergy, true);
    d.words[FIELD_FLAGS] = d.f.flags;
    return d;
}

/// Where a fixed grid may lie in its container, as the format describes it: filling it
/// from the origin (its size the container's), or a crop inside the container's whole
/// cells whose size is its cells times the voxel size. An adaptive grid's size is its
/// cells times the voxel size.
bool GeometryHolds(const ParsedFrame& f)
{
    for (int a = 0; a < 3; ++a) {
        const double cellsSize = double(f.N[a]) * f.voxelSize;
        const bool sized = std::fabs(double(f.L[a]) - cellsSize) <= cellsSize * 1e-6;
        if (f.adaptive) {
            if (!sized) return false;
            continue;
        }
        if (f.N0[a] == 0 && f.Lmax[a] == f.L[a]) continue;
        const double wholeCells = std::max(8.0, std::floor(double(f.Lmax[a]) / f.voxelSize + 0.5));
        if (!(sized && f.N0[a] >= 0 && f.N0[a] + f.N[a] <= wholeCells)) return false;
    }
    return true;
}

/// The channel bits of each --exclude name.
ChannelMask BitsOf(const std::string& name)
{
    if (name == "vel") return CHANNEL_VEL;
    if (name == "smoke") return CHANNEL_SMOKE;
    if (name == "fire") return CHANNEL_FIRE;
    if (name == "temp") return CHANNEL_TEMP;
    if (name == "oxy") return CHANNEL_OXY;
    if (name == "col") return CHANNEL_COL;
    if (name == "tex") return CHANNEL_TEX | CHANNEL_HFENERGY;  // HFenergy is the texture's second set
    return 0;
}

/// The output fields that a channel bit stands for.
std::vector<int> FieldsOf(ChannelMask bit)
{
    switch (bit) {
    case CHANNEL_FIRE: return {FIELD_OUT_FIRE};
    case CHANNEL_TEMP: return {FIELD_OUT_TEMPERATURE};
    case CHANNEL_SMOKE: return {FIELD_OUT_SMOKE};
    case CHANNEL_OXY: return {FIELD_OUT_OXYGEN};
    case CHANNEL_VEL: return {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z};
    case CHANNEL_COL: return {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B};
    case CHANNEL_TEX: return {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z};
    case CHANNEL_HFENERGY: return {FIELD_HFENERGY};
    default: return {};
    }
}

enum class Action { Copy, Exclude, MinimizeOnce, MinimizeTwice, RetimeBlend, RetimeChannel };

struct Row {
    std::string source;  ///< "sim", "gen", "detail" or "eig"
    Action action;
    std::string exclude;  ///< with Action::Exclude
};

std::string RowName(const Row& r)
{
    static const char* const kNames[] = {"Copy", "Exclude", "MinimizeOnce", "MinimizeTwice", "RetimeBlend",
                                         "RetimeChannel"};
    return r.source + kNames[static_cast<int>(r.action)] + (r.exclude.empty() ? "" : "_" + r.exclude);
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    for (const char* source : {"sim", "gen", "detail", "eig"}) {
        rows.push_back({source, Action::Copy, ""});
        for (const char* name : {"vel", "smoke", "fire", "temp", "oxy", "col", "tex"})
            rows.push_back({source, Action::Exclude, name});
        for (Action a : {Action::MinimizeOnce, Action::MinimizeTwice, Action::RetimeBlend, Action::RetimeChannel})
            rows.push_back({source, a, ""});
    }
    return rows;
}

/// The input caches, made once for the table: two frames of each kind, on grids of at
/// most 16 cells a side.
struct Inputs {
    kvctest::TempDir dir;
    std::map<std::string, std::string> base;  ///< base name by source
    std::map<std::string, int> first;         ///< first of the two frames
    std::string failure;
};

Inputs* MakeInputs()
{
    auto* in = new Inputs;
    auto run = [&](const std::string& program, const std::vector<std::string>& args) {
        if (!in->failure.empty()) return;
        const RunResult r = RunProgram(program, args);
        if (r.exitCode != 0) in->failure = program + " failed: " + r.out + r.err;
    };
    const fs::path d = in->dir.path();
    in->base["sim"] = (d / "sim" / "p_.kvc").string();
    in->first["sim"] = 1;
    run(kSim, {"--out", in->base["sim"], "--frames", "1", "2", "--size", "12", "12", "16", "--threads", "1"});
    in->base["gen"] = (d / "g_.kvc").string();
    in->first["gen"] = 1;
    run(kGen, {"--out", in->base["gen"], "--frames", "1", "2", "--size", "12"});
    // The Extra Detail frames of a low-detail run with eigMode, at twice its resolution.
    const std::string low = (d / "low" / "l_.kvc").string();
    in->base["detail"] = (d / "fine" / "d_.kvc").string();
    in->first["detail"] = 2;
    const std::vector<std::string> scene = {"--size", "8", "8", "8", "--threads", "1", "--skip", "burn"};
    std::vector<std::string> lowArgs = {"--out", low, "--frames", "1", "3", "--set", "eigMode=1"};
    lowArgs.insert(lowArgs.end(), scene.begin(), scene.end());
    run(kSim, lowArgs);
    // The low-detail frames themselves hold HFenergy in place of the second texture set.
    in->base["eig"] = low;
    in->first["eig"] = 1;
    std::vector<std::string> detailArgs = {"--out", low, "--detail-out", in->base["detail"], "--mode", "detail",
                                           "--factor", "2", "--frames", "2", "3"};
    detailArgs.insert(detailArgs.end(), scene.begin(), scene.end());
    run(kSim, detailArgs);
    return in;
}

/// The inputs of every test here, made by the first that needs them.
Inputs& SharedInputs()
{
    static const std::unique_ptr<Inputs> inputs(MakeInputs());
    return *inputs;
}

class ProcessToolChannels : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override { ASSERT_EQ(inputs_->failure, ""); }

    Inputs* inputs_ = &SharedInputs();
    kvctest::TempDir out_;
};

/// The object's own reading of a frame: loaded, and every field the same values as the
/// tests' parse decodes.
void ExpectTheReaderAgrees(const std::string& path, const Decoded& parsed)
{
    SmokeDynamicsMem o;
    vfFrameIOInfo info;
    ASSERT_EQ(o.LoadOutput(WidenBytes(path).c_str(), &info, 0, CHANNEL_ALL, 0), 1) << path;
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(o.gridCells[a].N, parsed.f.N[a]);
        EXPECT_EQ(o.gridCells[a].N0, parsed.f.N0[a]);
        // A fixed grid's crop keeps the container it was cut from.
        EXPECT_EQ(o.gridAxis[a].Lmax, parsed.f.Lmax[a]);
    }
    EXPECT_EQ(o.channelMask, parsed.f.mask);
    for (const auto& [id, values] : parsed.floats) {
        const auto* loaded = static_cast<const float*>(o.fieldData[id]);
        ASSERT_NE(loaded, nullptr) << "field " << id;
        int64_t differ = 0;
        for (size_t i = 0; i < values.size(); ++i) differ += !(loaded[i] == values[i]);
        EXPECT_EQ(differ, 0) << "field " << id;
    }
    for (const auto& [id, values] : parsed.words) {
        const auto* loaded = static_cast<const uint16_t*>(o.fieldData[id]);
        ASSERT_NE(loaded, nullptr) << "field " << id;
        int64_t differ = 0;
        for (size_t i = 0; i < values.size(); ++i) differ += loaded[i] != values[i];
        EXPECT_EQ(differ, 0) << "field " << id;
    }
}

/// How closely an output frame follows its input.
struct Compare {
    bool flags = true;        ///< flags equal (a retiming marks cells of its own)
    bool velocity = true;     ///< the blend gives the next frame's velocity at fraction 0
    bool nearColour = false;  ///< colour within a word and a thousandth rather than exact
};

/// Every field of the output equals the input's at the same container cell, within the
/// codec's step of both frames, in the output's cells that lie inside the input's
/// interior (processing writes the interior; the outer shell of cells is not carried).
void ExpectSameValues(const Decoded& in, const Decoded& out, const Compare& how)
{
    int shift[3];
    for (int a = 0; a < 3; ++a) {
        shift[a] = out.f.N0[a] - in.f.N0[a];
        ASSERT_GE(shift[a], 0) << "the output reaches outside the input on axis " << a;
        ASSERT_LE(shift[a] + out.f.N[a], in.f.N[a]) << "the output reaches outside the input on axis " << a;
    }
    auto interior = [&](int x, int y, int z) {
        const int c[3] = {x + shift[0], y + shift[1], z + shift[2]};
        for (int a = 0; a < 3; ++a)
            if (c[a] < 1 || c[a] > in.f.N[a] - 2) return false;
        return true;
    };
    int64_t compared = 0;
    for (const auto& [id, outValues] : out.floats) {
        if (!how.velocity && id >= FIELD_OUT_VELOCITY_X && id <= FIELD_OUT_VELOCITY_Z) continue;
        ASSERT_TRUE(in.floats.count(id)) << "field " << id << " is in the output only";
        const std::vector<float>& inValues = in.floats.at(id);
        const float step = std::max(in.scales.at(id), out.scales.at(id));
        int64_t differ = 0;
        float worst = 0.0f;
        for (int x = 0; x < out.f.N[0]; ++x)
            for (int y = 0; y < out.f.N[1]; ++y)
                for (int z = 0; z < out.f.N[2]; ++z) {
                    if (!interior(x, y, z)) continue;
                    const float a = outValues[size_t(out.Index(x, y, z))];
                    const float b = inValues[size_t(in.Index(x + shift[0], y + shift[1], z + shift[2]))];
                    const float off = std::fabs(a - b);
                    worst = std::max(worst, off);
                    differ += !(off <= 1.01f * step + 1e-6f * std::fabs(b));
                    ++compared;
                }
        EXPECT_EQ(differ, 0) << "field " << id << ": worst " << worst << ", step " << step;
    }
    for (const auto& [id, outWords] : out.words) {
        if (id == FIELD_FLAGS && !how.flags) continue;
        ASSERT_TRUE(in.words.count(id)) << "field " << id << " is in the output only";
        const std::vector<uint16_t>& inWords = in.words.at(id);
        int64_t differ = 0;
        for (int x = 0; x < out.f.N[0]; ++x)
            for (int y = 0; y < out.f.N[1]; ++y)
                for (int z = 0; z < out.f.N[2]; ++z) {
                    if (!interior(x, y, z)) continue;
                    const int64_t j = in.Index(x + shift[0], y + shift[1], z + shift[2]);
                    const float a = outWords[size_t(out.Index(x, y, z))];
                    const float b = inWords[size_t(j)];
                    if (id == FIELD_FLAGS || !how.nearColour) {
                        differ += a != b;
                    } else {
                        // A retiming reads colour only where it is defined, every component at
                        // least 2 (elsewhere it takes the coloured cells around).
                        bool defined = true;
                        for (int c = FIELD_COLOR_R; c <= FIELD_COLOR_B; ++c) defined = defined && in.words.at(c)[size_t(j)] >= 2;
                        if (!defined) continue;
                        differ += !(a <= std::min(b * 1.001f, 65535.0f) + 1.0f && a >= b - 1.0f);
                    }
                    ++compared;
                }
        EXPECT_EQ(differ, 0) << "field " << id;
    }
    EXPECT_GT(compared, 0);
}

/// No cell of the input's interior that the crop left out holds data: smoke, temperature
/// or fire of 0.01 or more, or any colour.
void ExpectNothingCroppedAway(const Decoded& in, const Decoded& out)
{
    int64_t lost = 0;
    for (int x = 1; x < in.f.N[0] - 1; ++x)
        for (int y = 1; y < in.f.N[1] - 1; ++y)
            for (int z = 1; z < in.f.N[2] - 1; ++z) {
                const int c[3] = {x, y, z};
                bool inside = true;
                for (int a = 0; a < 3; ++a) {
                    const int k = c[a] + in.f.N0[a] - out.f.N0[a];
                    inside = inside && k >= 0 && k < out.f.N[a];
                }
                if (inside) continue;
                const int64_t i = in.Index(x, y, z);
                for (int id : {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE})
                    if (in.floats.count(id)) lost += std::fabs(in.floats.at(id)[size_t(i)]) >= 0.0101f;
                for (int id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B})
                    if (in.words.count(id)) lost += in.words.at(id)[size_t(i)] != 0;
            }
    EXPECT_EQ(lost, 0);
}

/// Runs kvrprocess; its exit code is 0 and its channel line names what the output holds.
void Process(const std::vector<std::string>& args)
{
    const RunResult r = RunProgram(kProcess, args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_P(ProcessToolChannels, TheOutputHoldsEveryChannelKeptWithTheInputsValues)
{
    const Row& row = GetParam();
    const std::string in = inputs_->base.at(row.source);
    const int first = inputs_->first.at(row.source);
    const std::string out = (out_.path() / "o_.kvc").string();
    const std::string frame = std::to_string(first), next = std::to_string(first + 1);

    std::vector<std::string> args = {"--in", in, "--out", out, "--frames", frame, frame};
    ChannelMask excluded = 0;
    Compare how;
    switch (row.action) {
    case Action::Copy: break;
    case Action::Exclude:
        args.insert(args.end(), {"--exclude", row.exclude});
        excluded = BitsOf(row.exclude);
        break;
    case Action::MinimizeOnce:
    case Action::MinimizeTwice: args.push_back("--minimize"); break;
    case Action::RetimeBlend:
    case Action::RetimeChannel:
        // Frames first and first + 1 at step 1: one output frame at fraction 0.
        args = {"--in", in, "--out", out, "--frames", frame, next, "--retime", "--advection",
                row.action == Action::RetimeBlend ? "0" : "1"};
        how.flags = false;
        how.velocity = row.action == Action::RetimeChannel;
        how.nearColour = true;
        break;
    }
    ASSERT_NO_FATAL_FAILURE(Process(args));
    std::string read = FrameName(in, first), written = FrameName(out, first);
    if (row.action == Action::MinimizeTwice) {
        // Again over its own output, to a new name: the second output follows the first.
        const std::string again = (out_.path() / "a_.kvc").string();
        ASSERT_NO_FATAL_FAILURE(Process({"--in", out, "--out", again, "--frames", frame, frame, "--minimize"}));
        const Decoded once = Decode(written);
        read = written;
        written = FrameName(again, first);
        const Decoded twice = Decode(written);
        ASSERT_TRUE(twice.f.ok);
        // The crop of a crop stays inside it, in the same container.
        for (int a = 0; a < 3; ++a) {
            EXPECT_GE(twice.f.N0[a], once.f.N0[a]);
            EXPECT_LE(twice.f.N0[a] + twice.f.N[a], once.f.N0[a] + once.f.N[a]);
            EXPECT_EQ(twice.f.Lmax[a], once.f.Lmax[a]);
            EXPECT_EQ(twice.f.Nmax[a], once.f.Nmax[a]);
        }
    }

    const Decoded input = Decode(read);
    const Decoded output = Decode(written);
    ASSERT_TRUE(input.f.ok);
    // The tests' parse reads the whole file and finds a header every reader takes.
    ASSERT_TRUE(output.f.ok) << written;
    EXPECT_EQ(output.f.end, output.fileSize);
    EXPECT_TRUE(GeometryHolds(output.f));
    EXPECT_EQ(output.f.adaptive, input.f.adaptive);
    EXPECT_EQ(output.f.voxelSize, input.f.voxelSize);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(output.f.Lmax[a], input.f.Lmax[a]);
    ASSERT_NO_FATAL_FAILURE(ExpectTheReaderAgrees(written, output));

    // Every channel of the input but the excluded (the HFenergy bit names the form of
    // the texture's second set, and goes with it).
    ChannelMask expected = input.f.mask & ~excluded;
    if (!(expected & CHANNEL_TEX)) expected &= ~CHANNEL_HFENERGY;
    EXPECT_EQ(output.f.mask, expected);
    for (ChannelMask bit = 1; bit <= CHANNEL_OXY; bit <<= 1)
        for (int id : FieldsOf(bit)) {
            bool kept = (expected & bit) != 0;
            // The second texture set is stored as HFenergy or as three coordinates.
            if (bit == CHANNEL_HFENERGY) kept = kept && (expected & CHANNEL_TEX);
            EXPECT_EQ(output.floats.count(id) + output.words.count(id), kept ? 1u : 0u) << "field " << id;
        }
    if (expected & CHANNEL_TEX) {
        for (int id : {FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ})
            EXPECT_EQ(output.floats.count(id), (expected & CHANNEL_HFENERGY) ? 0u : 1u) << "field " << id;
    }
    ExpectSameValues(input, output, how);
    if (row.action == Action::MinimizeOnce || row.action == Action::MinimizeTwice) ExpectNothingCroppedAway(input, output);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProcessToolChannels, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return RowName(info.param); });

class ProcessToolMinimizeAgreement : public ::testing::TestWithParam<const char*> {};

// kvrconvert -m and kvrprocess --minimize both crop a fixed grid, to readable frames in
// the input's container; -m over its own output again gives a readable frame of the same
// grid, and so does the crop taken through Field3D or OpenVDB and back.
TEST_P(ProcessToolMinimizeAgreement, BothToolsCropTheFrameAndAgainChangeNothing)
{
    const Inputs& inputs = SharedInputs();
    ASSERT_EQ(inputs.failure, "");
    kvctest::TempDir dir;
    const std::string in = FrameName(inputs.base.at(GetParam()), inputs.first.at(GetParam()));
    const std::string processed = (dir / "p_0001.kvc").string(), converted = (dir / "c_0001.kvc").string(),
                      again = (dir / "a_0001.kvc").string();
    const std::string frame = std::to_string(inputs.first.at(GetParam()));
    ASSERT_NO_FATAL_FAILURE(Process({"--in", inputs.base.at(GetParam()), "--out", (dir / "p_.kvc").string(),
                                     "--frames", frame, frame, "--counter", "1", "--minimize"}));
    for (const auto& [from, to] : {std::pair{in, converted}, std::pair{converted, again}}) {
        const RunResult r = RunProgram(KVRCONVERT_PATH, {"-i", from, "-o", to, "-m"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }
    const Decoded input = Decode(in), byProcess = Decode(processed), byConvert = Decode(converted),
                  twice = Decode(again);
    for (const Decoded* d : {&byProcess, &byConvert, &twice}) {
        ASSERT_TRUE(d->f.ok);
        EXPECT_TRUE(GeometryHolds(d->f));
        EXPECT_LT(uint64_t(d->f.N[0]) * d->f.N[1] * d->f.N[2], uint64_t(input.f.N[0]) * input.f.N[1] * input.f.N[2]);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(d->f.Lmax[a], input.f.Lmax[a]);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTheReaderAgrees(converted, byConvert));
    ASSERT_NO_FATAL_FAILURE(ExpectTheReaderAgrees(again, twice));
    for (int a = 0; a < 3; ++a) {
        // kvrprocess empties the grid's outer cells before it crops: its crop lies
        // inside kvrconvert's.
        EXPECT_GE(byProcess.f.N0[a], byConvert.f.N0[a]);
        EXPECT_LE(byProcess.f.N0[a] + byProcess.f.N[a], byConvert.f.N0[a] + byConvert.f.N[a]);
        EXPECT_EQ(twice.f.N[a], byConvert.f.N[a]);
        EXPECT_EQ(twice.f.N0[a], byConvert.f.N0[a]);
    }
    ExpectNothingCroppedAway(input, byConvert);

    // The crop through the other formats and back: the same grid in the same container.
    for (const char* ext : {".f3d", ".vdb"}) {
        SCOPED_TRACE(ext);
        const std::string other = (dir / (std::string("f_0001") + ext)).string(),
                          back = (dir / (std::string("b") + (ext + 1) + "_0001.kvc")).string();
        for (const auto& [from, to] : {std::pair{in, other}, std::pair{other, back}}) {
            const RunResult r = RunProgram(KVRCONVERT_PATH, {"-i", from, "-o", to, "-m"});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        }
        const Decoded returned = Decode(back);
        ASSERT_TRUE(returned.f.ok);
        EXPECT_TRUE(GeometryHolds(returned.f));
        ASSERT_NO_FATAL_FAILURE(ExpectTheReaderAgrees(back, returned));
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(returned.f.N[a], byConvert.f.N[a]);
            EXPECT_EQ(returned.f.N0[a], byConvert.f.N0[a]);
            EXPECT_EQ(returned.f.Lmax[a], input.f.Lmax[a]);
        }
    }
}

// The fixed grids (the adaptive frames here are too small to crop; -m on adaptive grids
// has tests of its own).
INSTANTIATE_TEST_SUITE_P(Sources, ProcessToolMinimizeAgreement, ::testing::Values("sim", "detail"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace KVR_UNITY_ID
