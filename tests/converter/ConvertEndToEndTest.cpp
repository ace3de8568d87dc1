// The real kvrconvert program on series written by the real kvrgen: what it prints,
// its exit codes, and what it writes, read back through the voxel-flow object.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// The path of the built converter program, which RunProgram starts as a separate process so that
// its output, exit codes and files are those of the real program.
const std::string kConverter = KVRCONVERT_PATH;
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

// AfterBanner checks that the printed output starts with this text; the banner's next line is free
// text and is skipped, so only what follows it is compared exactly.
constexpr const char* kBannerLine = "\nKavora 4.0 cache converter v.0.2.3\n";
// The trailing space matters: a frame line is built as "[ " + this + "]", which gives "[ smoke
// temp oxy col tex vel fire ]".
constexpr const char* kAllChannels = "smoke temp oxy col tex vel fire ";
// The user id passed to RunProgram when the converter must run without the test's own permissions,
// as in UnwritableOutputFolderIsASaveError.
constexpr uid_t kNobody = 65534;

/// A fresh folder, readable by everyone (a test may run the converter as another user).
class TempDir {
public:
    // mkdtemp creates the folder with owner-only access, so the chmod to 0755 is what lets a
    // converter running as another user reach files inside it. If mkdtemp fails, path_ stays
    // empty.
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-e2e-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
        chmod(path_.c_str(), 0755);
    }
    // Owner permissions are added back before removal so that a folder a test made read-only
    // (0555) can still be emptied. The error_code overloads keep a failed cleanup from throwing
    // inside the destructor.
    ~TempDir()
    {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    /// A path inside the folder, as bytes.
    std::string operator/(const std::string& name) const { return path_.string() + "/" + name; }
    // Creates the folder, with any missing parents, and opens it to everyone like the top folder,
    // then returns its path as bytes for use on command lines.
    std::string Make(const std::string& name) const
    {
        const std::string p = *this / name;
        fs::create_directories(p);
        chmod(p.c_str(), 0755);
        return p;
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Four-digit zero-padded frame numbers: FrameName("plume_", 3) gives "plume_0003.kvc". Larger
// numbers simply take more digits, and the 16-byte buffer holds any int.
std::string FrameName(const std::string& base, int frame, const std::string& ext = "kvc")
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return base + digits + "." + ext;
}

// The names are sorted so that tests can compare them with a literal vector without depending on
// the order the directory is listed in.
std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// A frame read back by the object (no empty-voxel marking unless asked for).
struct Frame {
    // Each Frame owns its own object, so several frames of one file (plain and marked) can be held
    // side by side.
    std::unique_ptr<SmokeDynamicsMem> object = std::make_unique<SmokeDynamicsMem>();
    int loadResult = 0;

    explicit Frame(const std::string& path, int emptySelector = 0)
    {
        vfFrameIOInfo info;
        // The path bytes are widened for the object's loader. The tests treat a loadResult of 1 as
        // a successful load; emptySelector 0xFFFFF is what they pass to get the marked reference.
        loadResult = object->LoadOutput(WidenBytes(path).c_str(), &info, emptySelector, 0xFFFFF, 0);
    }
    // N is the grid's cell count along axis a, and N0 is the grid's first cell within the
    // container; crops are compared through N0.
    int N(int a) const { return object->gridCells[a].N; }
    int N0(int a) const { return object->gridCells[a].N0; }
    const float* F(FieldId id) const { return static_cast<const float*>(object->fieldData[id]); }
    const uint16_t* U(FieldId id) const { return static_cast<const uint16_t*>(object->fieldData[id]); }
    // Row-major index with z fastest. For N = (4, 5, 6), At(1, 2, 3) = (1*5 + 2)*6 + 3 = 45. The
    // arithmetic is done in int64_t so large grids cannot overflow int.
    int64_t At(int x, int y, int z) const { return (int64_t{x} * N(1) + y) * N(2) + z; }
};

// The float fields ExpectSameFrame compares with a quantisation tolerance; colour and flags are
// compared exactly in a separate loop.
const FieldId kFloatChannels[] = {FIELD_OUT_SMOKE,      FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE,
                                  FIELD_OUT_OXYGEN,     FIELD_OUT_VELOCITY_X,  FIELD_OUT_VELOCITY_Y,
                                  FIELD_OUT_VELOCITY_Z, FIELD_OUT_TEXTURE_X,   FIELD_OUT_TEXTURE_Y,
                                  FIELD_OUT_TEXTURE_Z,  FIELD_OUT_TEXTURE_BX,  FIELD_OUT_TEXTURE_BY,
                                  FIELD_OUT_TEXTURE_BZ};

// Returns 0 for an empty or all-zero field, which makes the derived step 0, so only exact equality
// then passes.
float MaxAbs(const float* v, int64_t n)
{
    float m = 0.0f;
    for (int64_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

/// Every channel of `out` equals `in` at the same container cell (out's grid may be a
/// crop of in's). Values went through the 16-bit quantisation once more, so they may
/// move by one code step of the input's scale; colour is stored raw and must match.
/// The flags must equal `marked`: the input's flags after the converter's load marked
/// its empty voxels.
void ExpectSameFrame(const Frame& in, const Frame& marked, const Frame& out, bool expectVelocity = true)
{
    // off is where out's grid starts inside in's grid. For in.N0 = 2, in.N = 10 and out.N0 = 5,
    // out.N = 4, off = 3 and 3 + 4 = 7 ≤ 10, so the crop lies inside the input. The container size
    // (Nmax) must not change.
    int off[3];
    for (int a = 0; a < 3; ++a) {
        off[a] = out.N0(a) - in.N0(a);
        ASSERT_GE(off[a], 0);
        ASSERT_LE(off[a] + out.N(a), in.N(a));
        ASSERT_EQ(out.object->gridCells[a].Nmax, in.object->gridCells[a].Nmax);
        EXPECT_EQ(out.object->gridAxis[a].Lmax, in.object->gridAxis[a].Lmax);
    }
    EXPECT_EQ(out.object->voxelSize, in.object->voxelSize);
    EXPECT_EQ(out.object->adaptive, in.object->adaptive);
    EXPECT_EQ(out.object->frame, in.object->frame);
    // The nested-simulation records travel with the frame.
    ASSERT_EQ(out.object->bridges.size(), in.object->bridges.size());
    // Bridges are compared in order, one by one, after their counts are checked equal.
    for (size_t i = 0; i < in.object->bridges.size(); ++i) {
        const renderNSimBridge& a = *in.object->bridges[i];
        const renderNSimBridge& b = *out.object->bridges[i];
        EXPECT_EQ(b.axis, a.axis);
        EXPECT_EQ(b.inverted, a.inverted);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(b.PMin[k], a.PMin[k]);
            EXPECT_EQ(b.PMax[k], a.PMax[k]);
        }
    }

    for (FieldId id : kFloatChannels) {
        // Velocity is recognised by id value, taking every id from FIELD_OUT_VELOCITY_X to
        // FIELD_OUT_VELOCITY_Z. When it was excluded, its field must be absent rather than present
        // and compared.
        const bool isVelocity = id >= FIELD_OUT_VELOCITY_X && id <= FIELD_OUT_VELOCITY_Z;
        if (isVelocity && !expectVelocity) {
            EXPECT_EQ(out.F(id), nullptr) << "field " << id;
            continue;
        }
        ASSERT_NE(in.F(id), nullptr) << "field " << id;
        ASSERT_NE(out.F(id), nullptr) << "field " << id;
        // The tolerance comes from the input's largest magnitude over its whole grid. If smoke
        // peaks at 2.0, step = 2.0 / 65534 ≈ 3.05e-5; other fields divide by 32766, so their step
        // is about twice as large for the same peak.
        const float step = MaxAbs(in.F(id), in.object->cellCount) / (id == FIELD_OUT_SMOKE ? 65534.0f : 32766.0f);
        int mismatches = 0;
        for (int x = 0; x < out.N(0); ++x)
            for (int y = 0; y < out.N(1); ++y)
                for (int z = 0; z < out.N(2); ++z) {
                    const float a = in.F(id)[in.At(x + off[0], y + off[1], z + off[2])];
                    const float b = out.F(id)[out.At(x, y, z)];
                    // Every mismatch is counted, but only the first three are reported, so a
                    // broken field does not flood the log.
                    if (std::fabs(a - b) > 1.01f * step && ++mismatches <= 3)
                        ADD_FAILURE() << "field " << id << " cell " << x << "," << y << "," << z << ": " << a
                                      << " became " << b;
                }
        EXPECT_EQ(mismatches, 0) << "field " << id;
    }
    for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B, FIELD_FLAGS}) {
        // Flags are checked against the marked load, because the converter marks empty voxels when
        // it loads; colour is checked against the plain load.
        const Frame& reference = id == FIELD_FLAGS ? marked : in;
        ASSERT_NE(reference.U(id), nullptr);
        ASSERT_NE(out.U(id), nullptr);
        int mismatches = 0;
        for (int x = 0; x < out.N(0); ++x)
            for (int y = 0; y < out.N(1); ++y)
                for (int z = 0; z < out.N(2); ++z)
                    mismatches += reference.U(id)[reference.At(x + off[0], y + off[1], z + off[2])] !=
                                  out.U(id)[out.At(x, y, z)];
        EXPECT_EQ(mismatches, 0) << "field " << id;
    }
}

/// A series written by kvrgen, shared by the tests that only read it.
class ConvertEndToEnd : public ::testing::Test {
protected:
    // The series is generated once for the whole suite. Its result is checked in SetUp rather than
    // here, so a generator failure makes each test fail with the generator's own output.
    static void SetUpTestSuite()
    {
        // Allocated with new so the shared folder lives until TearDownTestSuite deletes it, after
        // every test of the suite has run.
        dir_ = new TempDir;
        input_ = dir_->Make("in") + "/plume_.kvc";
        generated_ = RunProgram(kGenerator, {"--out", input_, "--frames", "1", "4", "--size", "24"});
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Each test stops here if the shared series was not written, before it reads any of it.
    void SetUp() override
    {
        ASSERT_EQ(generated_.exitCode, 0) << generated_.out << generated_.err;
    }

    // Drops the last four bytes (".kvc") of input_ to get the base, so InputFrame(2) turns
    // ".../plume_.kvc" into ".../plume_0002.kvc".
    static std::string InputFrame(int frame) { return FrameName(input_.substr(0, input_.size() - 4), frame); }

    static TempDir* dir_;
    static std::string input_;
    static RunResult generated_;
    // Each test gets a fresh scratch folder, removed with the fixture, so tests that write cannot
    // see each other's files.
    TempDir scratch_;  // each test writes here
};

TempDir* ConvertEndToEnd::dir_ = nullptr;
std::string ConvertEndToEnd::input_;
RunResult ConvertEndToEnd::generated_;

// Builds the settings block the converter prints before "converting...": the excluding line
// appears only when channels are excluded, and a blank line always ends the block.
std::string Summary(const std::string& in, const std::string& out, const std::string& range, bool minimize,
                    const std::string& excluding = "")
{
    std::string s = " input:     " + in + "\n output:    " + out + "\n range:     " + range + "\n minimize:  " +
                    (minimize ? "on" : "off") + "\n";
    if (!excluding.empty()) s += " excluding: " + excluding + "\n";
    return s + "\n";
}

/// What follows the banner (whose second line is free text).
std::string AfterBanner(const std::string& out)
{
    // rfind with position 0 can only match at the start, so this checks that the output begins
    // with the banner.
    EXPECT_EQ(out.rfind(kBannerLine, 0), 0u) << out;
    // The search starts just past the banner's first line, which ends with a newline, so it finds
    // the end of the free-text second line. If there is no such newline, nothing follows the
    // banner.
    const size_t second = out.find('\n', std::string(kBannerLine).size());
    return second == std::string::npos ? std::string() : out.substr(second + 1);
}

// Checks that the generated input has the traits the conversion tests rely on: every channel
// present, one bridge, a grid smaller than its container, and both dense and empty cells.
TEST_F(ConvertEndToEnd, GeneratorWritesARealisticSeries)
{
    EXPECT_NE(generated_.out.find("wrote 4 frames\n"), std::string::npos) << generated_.out;
    for (int f = 1; f <= 4; ++f) {
        EXPECT_NE(generated_.out.find(InputFrame(f)), std::string::npos);
        Frame frame(InputFrame(f));
        ASSERT_EQ(frame.loadResult, 1) << InputFrame(f);
        EXPECT_EQ(frame.object->frame, f);
        EXPECT_EQ(frame.object->adaptive, 1);
        EXPECT_EQ(frame.object->ioChannelMask, CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_SMOKE | CHANNEL_TEX |
                                                    CHANNEL_VEL | CHANNEL_FLAGS | CHANNEL_COL | CHANNEL_OXY);
        ASSERT_EQ(frame.object->bridges.size(), 1u);
        EXPECT_EQ(frame.object->bridges[0]->axis, 2);
        // The bridge's inverted value alternates with the frame number: 1 for odd frames and 0 for
        // even ones.
        EXPECT_EQ(frame.object->bridges[0]->inverted, f % 2);
        // The grid is a part of the container with empty margins to crop.
        for (int a = 0; a < 3; ++a) EXPECT_LT(frame.N(a), frame.object->gridCells[a].Nmax) << "axis " << a;
        const float* smoke = frame.F(FIELD_OUT_SMOKE);
        const int64_t cells = frame.object->cellCount;
        EXPECT_GT(std::count_if(smoke, smoke + cells, [](float v) { return v > 0.1f; }), 0);
        // More than a quarter of the cells must hold exactly zero smoke, so there is empty space
        // for marking and cropping to act on.
        EXPECT_GT(std::count(smoke, smoke + cells, 0.0f), cells / 4);
        // The flame is burning fuel, which the files store positive; nothing is unburnt.
        const float* fuel = frame.F(FIELD_OUT_FIRE);
        EXPECT_GT(*std::max_element(fuel, fuel + cells), 0.5f);
        EXPECT_GE(*std::min_element(fuel, fuel + cells), 0.0f);
        const uint16_t* flags = frame.U(FIELD_FLAGS);
        EXPECT_GT(std::count_if(flags, flags + cells, [](uint16_t v) { return (v & VOXEL_SOURCE) != 0; }), 0);
    }
    // The plume rises: later frames are taller.
    EXPECT_LT(Frame(InputFrame(1)).N(2), Frame(InputFrame(4)).N(2));
}

// A full range with no options: the printed text must match line for line, and every frame must
// read back with the same grid and channels.
TEST_F(ConvertEndToEnd, ConvertsASeriesAndKeepsEveryChannel)
{
    const std::string out = scratch_.Make("out") + "/plume_.kvc";
    const RunResult r = RunProgram(kConverter, {"-i", input_, "-o", out, "-r", "1", "4", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string expected = Summary(input_, out, "1-4 step 1", false) + "converting...\n";
    for (int f = 1; f <= 4; ++f)
        expected += " frame " + std::to_string(f) + " | [ " + kAllChannels + "] | " + InputFrame(f) + " --> " +
                    FrameName(out.substr(0, out.size() - 4), f) + "\n";
    EXPECT_EQ(AfterBanner(r.out), expected);

    for (int f = 1; f <= 4; ++f) {
        Frame in(InputFrame(f));
        Frame marked(InputFrame(f), 0xFFFFF);
        Frame converted(FrameName(out.substr(0, out.size() - 4), f));
        ASSERT_EQ(in.loadResult, 1);
        ASSERT_EQ(converted.loadResult, 1);
        EXPECT_EQ(converted.object->ioChannelMask, in.object->ioChannelMask);
        // Without minimize the grid keeps its size on every axis.
        for (int a = 0; a < 3; ++a) EXPECT_EQ(converted.N(a), in.N(a));
        ExpectSameFrame(in, marked, converted);
        // The converter marked empty voxels on load, and they went out with the flags.
        const uint16_t* flags = converted.U(FIELD_FLAGS);
        EXPECT_GT(std::count_if(flags, flags + converted.object->cellCount,
                                [](uint16_t v) { return (v & VOXEL_EMPTY) != 0; }),
                  0);
    }
}

// Excluding vel shows the channel list before and after the arrow, and writes only the two frames
// of the range 2 to 3.
TEST_F(ConvertEndToEnd, ExcludingVelocityDropsOnlyVelocity)
{
    const std::string out = scratch_.Make("out") + "/novel_.kvc";
    const RunResult r = RunProgram(kConverter, {"-i", input_, "-o", out, "-r", "2", "3", "1", "-x", "vel"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string expected = Summary(input_, out, "2-3 step 1", false, "vel ") + "converting...\n";
    for (int f = 2; f <= 3; ++f)
        expected += " frame " + std::to_string(f) + " | [ " + kAllChannels + "]->[ smoke temp oxy col tex fire ] | " +
                    InputFrame(f) + " --> " + FrameName(out.substr(0, out.size() - 4), f) + "\n";
    EXPECT_EQ(AfterBanner(r.out), expected);
    // Only the range's frames are written, and no other file, such as a temporary, is left in the
    // folder.
    EXPECT_EQ(FilesIn(scratch_ / "out"), (std::vector<std::string>{"novel_0002.kvc", "novel_0003.kvc"}));

    for (int f = 2; f <= 3; ++f) {
        Frame in(InputFrame(f));
        Frame marked(InputFrame(f), 0xFFFFF);
        Frame converted(FrameName(out.substr(0, out.size() - 4), f));
        ASSERT_EQ(converted.loadResult, 1);
        EXPECT_EQ(converted.object->ioChannelMask, in.object->ioChannelMask & ~CHANNEL_VEL);
        ExpectSameFrame(in, marked, converted, /*expectVelocity=*/false);
    }
}

// With -m the output grid may shrink to the cells holding data, but each kept cell must stay at
// the same container position.
TEST_F(ConvertEndToEnd, MinimizeCropsToTheDataAndKeepsItInPlace)
{
    const std::string out = scratch_.Make("out") + "/small_.kvc";
    const RunResult r = RunProgram(kConverter, {"-i", input_, "-o", out, "-r", "1", "4", "1", "-x", "tex", "-x", "vel", "-m"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" minimize:  on\n excluding: tex vel \n"), std::string::npos) << r.out;
    int croppedAxes = 0;
    for (int f = 1; f <= 4; ++f) {
        Frame in(InputFrame(f));
        Frame marked(InputFrame(f), 0xFFFFF);
        Frame converted(FrameName(out.substr(0, out.size() - 4), f));
        ASSERT_EQ(converted.loadResult, 1);
        // Counts every axis, over all four frames, that came out shorter than the input's; at
        // least one must have shrunk.
        for (int a = 0; a < 3; ++a) croppedAxes += converted.N(a) < in.N(a);
        EXPECT_LT(fs::file_size(FrameName(out.substr(0, out.size() - 4), f)), fs::file_size(InputFrame(f)));
        // The kept data sits at the same container cells; texture and velocity are gone.
        int off[3];
        for (int a = 0; a < 3; ++a) off[a] = converted.N0(a) - in.N0(a);
        for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE}) {
            // All three fields here use the 32766 divisor, smoke included, which gives a wider
            // tolerance than ExpectSameFrame's 65534 for smoke.
            const float step = MaxAbs(in.F(id), in.object->cellCount) / 32766.0f;
            for (int x = 0; x < converted.N(0); ++x)
                for (int y = 0; y < converted.N(1); ++y)
                    for (int z = 0; z < converted.N(2); ++z)
                        ASSERT_NEAR(converted.F(id)[converted.At(x, y, z)],
                                    in.F(id)[in.At(x + off[0], y + off[1], z + off[2])], 1.01f * step);
        }
        EXPECT_EQ(converted.F(FIELD_OUT_TEXTURE_X), nullptr);
        EXPECT_EQ(converted.F(FIELD_OUT_VELOCITY_X), nullptr);
        // Nothing that minimizing looks at was cut off.
        for (int x = 0; x < in.N(0); ++x)
            for (int y = 0; y < in.N(1); ++y)
                for (int z = 0; z < in.N(2); ++z) {
                    const bool kept = x >= off[0] && x < off[0] + converted.N(0) && y >= off[1] &&
                                      y < off[1] + converted.N(1) && z >= off[2] && z < off[2] + converted.N(2);
                    if (kept) continue;
                    const int64_t i = in.At(x, y, z);
                    ASSERT_LT(std::fabs(in.F(FIELD_OUT_SMOKE)[i]), 0.01f);
                    ASSERT_LT(std::fabs(in.F(FIELD_OUT_TEMPERATURE)[i]), 0.01f);
                    ASSERT_LT(std::fabs(in.F(FIELD_OUT_FIRE)[i]), 0.01f);
                    ASSERT_EQ(in.U(FIELD_COLOR_R)[i], 0);
                }
    }
    EXPECT_GT(croppedAxes, 0);
}

// Frame 3 of four is removed: the run prints frames 1 and 2, then the header load error, exits
// with 1, and leaves exactly the two earlier frames, each readable.
TEST_F(ConvertEndToEnd, MissingFrameMidRangeStopsWithFramesBeforeItWritten)
{
    const std::string in = scratch_.Make("in") + "/gap_.kvc";
    ASSERT_EQ(RunProgram(kGenerator, {"--out", in, "--frames", "1", "4", "--size", "16"}).exitCode, 0);
    const std::string inBase = in.substr(0, in.size() - 4);
    ASSERT_TRUE(fs::remove(FrameName(inBase, 3)));

    const std::string out = scratch_.Make("out") + "/gap_.kvc";
    const std::string outBase = out.substr(0, out.size() - 4);
    const RunResult r = RunProgram(kConverter, {"-i", in, "-o", out, "-r", "1", "4", "1"});
    EXPECT_EQ(r.exitCode, 1);
    std::string expected = Summary(in, out, "1-4 step 1", false) + "converting...\n";
    for (int f = 1; f <= 2; ++f)
        expected += " frame " + std::to_string(f) + " | [ " + kAllChannels + "] | " + FrameName(inBase, f) +
                    " --> " + FrameName(outBase, f) + "\n";
    expected += "Error on cache header load\n";
    EXPECT_EQ(AfterBanner(r.out), expected);
    EXPECT_EQ(FilesIn(scratch_ / "out"), (std::vector<std::string>{"gap_0001.kvc", "gap_0002.kvc"}));
    for (int f = 1; f <= 2; ++f) EXPECT_EQ(Frame(FrameName(outBase, f)).loadResult, 1);
}

// Each row gives arguments, the expected exit code and a text that must appear. Asking for usage
// exits 0; the others exit 2. No row may reach "converting...", and the output folder must stay
// empty.
TEST_F(ConvertEndToEnd, BadCommandLinesExitWith2AndConvertNothing)
{
    const std::string out = scratch_.Make("out") + "/x_.kvc";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* printed;
    };
    const std::vector<Row> rows = {
        {"no output", {"-i", input_}, 2, "Usage:\n"},
        {"no input", {"-o", out, "-r", "1", "4", "1"}, 2, "Usage:\n"},
        {"range with one number", {"-i", input_, "-o", out, "-r", "1"}, 2, "*range:    invalid\n"},
        {"range as the last word", {"-i", input_, "-o", out, "-r"}, 2, "*range:    invalid\n"},
        {"usage asked for", {"-i", input_, "-o", out, "-?"}, 0, "Usage:\n"},
    };
    for (const Row& row : rows) {
        const RunResult r = RunProgram(kConverter, row.args);
        EXPECT_EQ(r.exitCode, row.exitCode) << row.name;
        EXPECT_NE(r.out.find(row.printed), std::string::npos) << row.name << "\n" << r.out;
        EXPECT_EQ(r.out.find("converting..."), std::string::npos) << row.name;
    }
    EXPECT_TRUE(FilesIn(scratch_ / "out").empty());
}

// Both cases fail when frame 1 is saved: its line is printed, then the save error, and the run
// exits with 1 without trying frame 2.
TEST_F(ConvertEndToEnd, UnwritableOutputFolderIsASaveError)
{
    // A folder without write permission (the converter runs as an unprivileged user
    // when the tests run as root, whom permissions do not stop), and a "folder" that is
    // a plain file.
    const std::string readOnly = scratch_.Make("readonly");
    ASSERT_EQ(chmod(readOnly.c_str(), 0555), 0);
    const std::string notAFolder = scratch_ / "plainfile";
    { std::FILE* f = std::fopen(notAFolder.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }

    for (const std::string& outDir : {readOnly, notAFolder}) {
        const std::string out = outDir + "/plume_.kvc";
        const RunResult r = RunProgram(kConverter, {"-i", input_, "-o", out, "-r", "1", "2", "1"}, kNobody);
        EXPECT_EQ(r.exitCode, 1) << outDir << "\n" << r.out << r.err;
        const std::string expected = Summary(input_, out, "1-2 step 1", false) + "converting...\n frame 1 | [ " +
                                     kAllChannels + "] | " + InputFrame(1) + " --> " +
                                     FrameName(out.substr(0, out.size() - 4), 1) + "\nerror on cache save\n";
        EXPECT_EQ(AfterBanner(r.out), expected) << outDir;
    }
    // Only the read-only folder is listed; the plain-file case has no folder to list.
    EXPECT_TRUE(FilesIn(readOnly).empty()) << "no frame and no temporary may be left behind";
}

// The generator and the converter must both keep the upper-case extension in the names they write
// and print, rather than turning it into lower case.
TEST_F(ConvertEndToEnd, UpperCaseExtensionsKeepTheirSpelling)
{
    const std::string in = scratch_.Make("in") + "/upper_.KVC";
    const RunResult g = RunProgram(kGenerator, {"--out", in, "--frames", "5", "6", "--size", "16"});
    ASSERT_EQ(g.exitCode, 0) << g.err;
    EXPECT_EQ(FilesIn(scratch_ / "in"), (std::vector<std::string>{"upper_0005.KVC", "upper_0006.KVC"}));

    const std::string out = scratch_.Make("out") + "/out_.KVC";
    const RunResult r = RunProgram(kConverter, {"-i", in, "-o", out, "-r", "5", "6", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("upper_0005.KVC --> " + FrameName(out.substr(0, out.size() - 4), 5, "KVC") + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(FilesIn(scratch_ / "out"), (std::vector<std::string>{"out_0005.KVC", "out_0006.KVC"}));
    for (int f = 5; f <= 6; ++f) {
        Frame a(FrameName(in.substr(0, in.size() - 4), f, "KVC"));
        Frame marked(FrameName(in.substr(0, in.size() - 4), f, "KVC"), 0xFFFFF);
        Frame b(FrameName(out.substr(0, out.size() - 4), f, "KVC"));
        ASSERT_EQ(b.loadResult, 1);
        ExpectSameFrame(a, marked, b);
    }
}

// The paths are handled as raw bytes, so the generator, the converter's printed lines and the
// files on disk must all show the same bytes.
TEST_F(ConvertEndToEnd, PathWithBytesThatAreNotUtf8RoundTrips)
{
    // Latin-1 "café" and a lone 0xFF: neither is UTF-8.
    const std::string folder = scratch_.Make("caf\xe9-\xff");
    const std::string in = folder + "/p\xe9_.kvc";
    const RunResult g = RunProgram(kGenerator, {"--out", in, "--frames", "1", "2", "--size", "16"});
    ASSERT_EQ(g.exitCode, 0) << g.err;
    EXPECT_NE(g.out.find(FrameName(in.substr(0, in.size() - 4), 1)), std::string::npos);

    const std::string out = folder + "/o\xff_.kvc";
    const RunResult r = RunProgram(kConverter, {"-i", in, "-o", out, "-r", "1", "2", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The frame lines give the names back byte for byte.
    const std::string line = " frame 2 | [ " + std::string(kAllChannels) + "] | " +
                             FrameName(in.substr(0, in.size() - 4), 2) + " --> " +
                             FrameName(out.substr(0, out.size() - 4), 2) + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"o\xff_0001.kvc", "o\xff_0002.kvc", "p\xe9_0001.kvc",
                                                         "p\xe9_0002.kvc"}));
    for (int f = 1; f <= 2; ++f) {
        Frame a(FrameName(in.substr(0, in.size() - 4), f));
        Frame marked(FrameName(in.substr(0, in.size() - 4), f), 0xFFFFF);
        Frame b(FrameName(out.substr(0, out.size() - 4), f));
        ASSERT_EQ(b.loadResult, 1);
        ExpectSameFrame(a, marked, b);
    }
}

// Each argument list in this first loop is refused with exit code 2 before anything is written.
TEST_F(ConvertEndToEnd, GeneratorRefusesBadCommandLinesAndReportsWriteFailures)
{
    const std::string out = scratch_.Make("gen") + "/g_.kvc";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {},
             {"--out", out},
             {"--frames", "1", "2"},
             {"--out", out, "--frames", "3", "1"},
             {"--out", out, "--frames", "1", "x"},
             {"--out", out, "--frames", "1", "2", "--size", "4"},
             {"--out", out, "--frames", "1", "2", "--bogus"},
         }) {
        const RunResult r = RunProgram(kGenerator, args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
    }
    // A frame's header keeps its number, and the readers take only a run's numbers.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--out", out, "--frames", "-1", "2"},
             {"--out", out, "--frames", "9999999", "10000000"},
         }) {
        const RunResult r = RunProgram(kGenerator, args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "kvrgen: --frames must lie in 0 to 9999999\n");
    }
    // Names longer than the object makes for a frame are refused as such, before any
    // frame is written; the frame number counts.
    const std::string folder = scratch_ / "gen";
    // The base is sized so that frame 1's name is exactly 4095 bytes. With a 20-byte folder: 20 +
    // 1 + 4065 g's + 5 ("_.kvc") = 4091, and the four frame digits make 4095.
    const std::string longest = folder + "/" + std::string(4095 - 4 - folder.size() - 1 - 5, 'g') + "_.kvc";
    ASSERT_EQ(longest.size() + 4, 4095u);  // frame 1 is named within the object's 4095 bytes
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // One more g takes frame 1's name to 4096; frames up to 10000 need five digits, which also
    // gives 4096; the last base is already over the limit before any digits are added.
    const Case tooLong[] = {
        {{"--out", folder + "/g" + longest.substr(folder.size() + 1), "--frames", "1", "1"},
         "kvrgen: --out with its frame numbers is longer than 4095 bytes\n"},
        {{"--out", longest, "--frames", "1", "10000"}, "kvrgen: --out with its frame numbers is longer than 4095 bytes\n"},
        {{"--out", folder + "/" + std::string(4096, 'g'), "--frames", "1", "1"},
         "kvrgen: --out is longer than 4095 bytes\n"},
    };
    for (const Case& c : tooLong) {
        const RunResult r = RunProgram(kGenerator, c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Neither the range errors nor the over-long names may have written a file into the folder.
    EXPECT_TRUE(FilesIn(scratch_ / "gen").empty());

    const std::string plainFile = scratch_ / "plain";
    { std::FILE* f = std::fopen(plainFile.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    // The output folder is a plain file, so writing frame 1 fails: the exit code is 1, not the 2
    // of a refused command line, and the error names the frame.
    const RunResult r = RunProgram(kGenerator, {"--out", plainFile + "/g_.kvc", "--frames", "1", "2", "--size", "8"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot write frame 1"), std::string::npos) << r.err;
}

}  // namespace KVR_UNITY_ID
