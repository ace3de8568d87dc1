// Every writer of the system, with a named pipe or a character device where its file
// goes (named directly, through a link beside it, through a link into another folder):
// the save fails and the entry stays what it was. The programs are driven as a user
// runs them (kvrconvert for the three frame formats, kvrprocess, kvrkernel); the
// writers without a program of their own (snapshots, illumination maps, images and
// movies) are called directly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "preview/AviWriter.h"
#include "preview/BitmapTypes.h"
#include "preview/IllumFixture.h"
#include "preview/KvrImage.h"
#include "support/RecordingHost.h"
#include "support/RunCapped.h"
#include "support/RunProgram.h"
#include "support/NonRegularFiles.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

using nonregular::Kind;

const std::string kConverter = KVRCONVERT_PATH;
const std::string kTools = KVR_TOOLS_DIR;

/// What a save reported: 0 when it succeeded, and what it said.
struct Outcome {
    // 0 means the save succeeded. Refused saves report 1, as the converter and tools exit with and
    // as every in-process helper maps a failed call to. A helper reports -1 when its setup failed
    // before any save, so a broken setup never matches a Writer's failCode.
    int exitCode = 0;
    std::string said;
};

// Joins stdout and stderr so a Writer's explains text is found on whichever stream the program
// printed it.
Outcome FromRun(const RunResult& r) { return {r.exitCode, r.out + r.err}; }

// Turns the messages the snapshot save sent to its host into one line each; these lines stand in
// for what the save said.
std::string LogsOf(const RecordingHost& host)
{
    std::string text;
    for (const auto& l : host.Logs()) text += NarrowPath(l.text) + "\n";
    return text;
}

/// A writer: the file name it writes in its folder, and the save itself.
struct Writer {
    const char* name;
    const char* fileName;
    int failCode;          // the exit code of a refused save (1 for every library call)
    const char* explains;  // what it says when it refuses (empty: nothing to check)
    // Gets the folder the file goes into and the path of the generated single frame. The
    // in-process writers ignore the frame.
    std::function<Outcome(const fs::path& folder, const std::string& input)> save;
};

// The output name out_0001.<ext> is the fileName the three kvrconvert rows expect. For example,
// ext "vdb" gives out_0001.vdb.
Outcome Convert(const fs::path& folder, const std::string& input, const char* ext)
{
    return FromRun(RunCapped(kConverter, {"-i", input, "-o", (folder / "out_0001.").string() + ext}));
}

// Builds an 8x8x8 simulation whose axes span 2.0 with cell size 0.25 (8 × 0.25 = 2.0) and saves it
// as state.kvs. The result is 0 only when SaveSim returns 1.
Outcome SaveSnapshot(const fs::path& folder)
{
    RecordingHost host;
    // The host's queued answer is Cancel, so any question the save puts to the user is declined
    // rather than left waiting.
    host.messageAnswers = {HostButton::Cancel};
    SmokeDynamicsMem sim;
    sim.SetHost(&host);
    sim.adaptiveFirstFrame = 0;
    for (int a = 0; a < 3; ++a) {
        sim.gridCells[a].Nmax = 8;
        sim.gridAxis[a].Lmax = 2.0f;
    }
    EXPECT_TRUE(sim.AllocateSimulationFields(8, 8, 8, 2.0f, 2.0f, 2.0f, 0.25f, false, true, 0));
    sim.GetGeometry(sim.previousGeometry);
    const int saved = sim.SaveSim(FromPath(folder / "state.kvs").c_str(), nullptr, 1);
    return {saved == 1 ? 0 : 1, LogsOf(host)};
}

// Sets each cell's three colour channels to i % 5 so the map holds non-zero data; for example cell
// 7 gets 2. A failed BeginIllumMap gives -1, which is never the expected failCode.
Outcome SaveIllumination(const fs::path& folder)
{
    SmokeDynamicsMem o;
    illumtest::MakeGrid(o, 6, 6, 7);
    illumtest::FakeShader shader;
    if (o.BeginIllumMap(&shader, nullptr) != 1) return {-1, "no map"};
    for (int64_t i = 0; i < o.cellCount; ++i) o.illumRed[i] = o.illumGreen[i] = o.illumBlue[i] = float(i % 5);
    o.illumMapPath = (folder / "light.kvl").string();
    return {o.SaveIllumMap() ? 0 : 1, {}};
}

// Makes an 8x6 image, as PNG or BMP depending on png, and saves it under the given name.
Outcome SaveImage(const fs::path& folder, const char* name, bool png)
{
    KVRIMG img;
    if (!(png ? img.InitPNG(8, 6) : img.InitBMP(8, 6))) return {-1, "no image"};
    const std::wstring path = FromPath(folder / name);
    return {(png ? img.SaveToPNGFile(path.c_str()) : img.SaveToBMPFile(path.c_str())) ? 0 : 1, {}};
}

// Holds 8 × 6 × 3 = 144 bytes of 24-bit pixels, each byte 0x7F, matching the header's width,
// height and bit count.
Outcome SaveDib(const fs::path& folder)
{
    std::vector<uint8_t> bits(8 * 6 * 3, 0x7F);
    BITMAPINFOHEADER h;
    h.biWidth = 8;
    h.biHeight = 6;
    h.biBitCount = 24;
    return {WriteDIBToImgFile(bits.data(), h, FromPath(folder / "dib.png").c_str(), 0, true) ? 0 : 1, {}};
}

// Uses a 16x16 image. If the movie file cannot be opened, the result counts as a refused save (1),
// not a setup failure.
Outcome SaveMovie(const fs::path& folder)
{
    BitmapIO_AVI avi;
    KVRIMG img;
    if (!img.Init(4, true, 16, 16, true)) return {-1, "no image"};
    if (!img.OpenMovieFile(FromPath(folder / "movie.avi").c_str(), 0, 25, &avi)) return {1, {}};
    const bool written = img.WriteMovieFrame(&avi, 0);
    // The rename happens at Close: a movie is made only when Close says so.
    const bool closed = avi.Close(0) == 1;
    return {written && closed ? 0 : 1, {}};
}

/// The preview tool on the generated frame: its illumination grid or a one-frame movie.
Outcome Preview(const fs::path& folder, const std::string& input, bool movie)
{
    const std::string base = input.substr(0, input.size() - 8) + ".kvc";  // in_0001.kvc -> in_.kvc
    // The movie command reads the series base with frames 1 to 1. The illum command reads the
    // single frame file directly.
    return FromRun(RunCapped(kTools + "/kvrpreview",
                             movie ? std::vector<std::string>{"movie", "--in", base, "--frames", "1", "1", "--size",
                                                              "16x16", "--fps", "1", "--out",
                                                              (folder / "movie.avi").string()}
                                   : std::vector<std::string>{"illum", "--in", input, "--out",
                                                              (folder / "light.raw").string()}));
}

// Built once on first call and shared by all three tests. An empty explains always passes the
// later find check, since find("") returns 0.
const std::vector<Writer>& Writers()
{
    static const std::vector<Writer> writers = {
        {"kvrconvert, native frame", "out_0001.kvc", 1, "error on cache save",
         [](const fs::path& f, const std::string& in) { return Convert(f, in, "kvc"); }},
        {"kvrconvert, Field3D frame", "out_0001.f3d", 1, "error on cache save",
         [](const fs::path& f, const std::string& in) { return Convert(f, in, "f3d"); }},
        {"kvrconvert, OpenVDB frame", "out_0001.vdb", 1, "error on cache save",
         [](const fs::path& f, const std::string& in) { return Convert(f, in, "vdb"); }},
        {"kvrprocess", "out_0001.kvc", 1, "not a regular file",
         [](const fs::path& f, const std::string& in) {
             // Takes the series base and frames 1 to 1, so out_.kvc becomes out_0001.kvc, the
             // row's fileName.
             return FromRun(RunCapped(kTools + "/kvrprocess",
                                      {"--in", in.substr(0, in.size() - 8) + ".kvc", "--out",
                                       (f / "out_.kvc").string(), "--frames", "1", "1"}));
         }},
        {"kvrkernel --save", "saved.kvc", 1, "not a regular file",
         [](const fs::path& f, const std::string& in) {
             // Runs one step of the step kernel with forces skipped, then saves the state to
             // saved.kvc in the folder.
             return FromRun(RunCapped(kTools + "/kvrkernel", {"--in", in, "--kernel", "step", "--steps", "1",
                                                              "--skip", "forces", "--save", (f / "saved.kvc").string()}));
         }},
        {"kvrkernel --write", "field.npy", 1, "not a regular file",
         [](const fs::path& f, const std::string& in) {
             // The --write value is "0=" followed by the file path. The row expects field.npy at
             // that path.
             return FromRun(RunCapped(kTools + "/kvrkernel", {"--in", in, "--kernel", "project", "--write",
                                                              "0=" + (f / "field.npy").string()}));
         }},
        {"snapshot", "state.kvs", 1, "not a regular file",
         [](const fs::path& f, const std::string&) { return SaveSnapshot(f); }},
        {"illumination map", "light.kvl", 1, "",
         [](const fs::path& f, const std::string&) { return SaveIllumination(f); }},
        {"PNG image", "image.png", 1, "",
         [](const fs::path& f, const std::string&) { return SaveImage(f, "image.png", true); }},
        {"BMP image", "image.bmp", 1, "",
         [](const fs::path& f, const std::string&) { return SaveImage(f, "image.bmp", false); }},
        {"bitmap as PNG", "dib.png", 1, "", [](const fs::path& f, const std::string&) { return SaveDib(f); }},
        {"AVI movie", "movie.avi", 1, "", [](const fs::path& f, const std::string&) { return SaveMovie(f); }},
        {"kvrpreview illum", "light.raw", 1, "not a regular file",
         [](const fs::path& f, const std::string& in) { return Preview(f, in, false); }},
        {"kvrpreview movie", "movie.avi", 1, "not a regular file",
         [](const fs::path& f, const std::string& in) { return Preview(f, in, true); }},
    };
    return writers;
}

/// Where the entry stands and how the writer's file name reaches it.
enum class Route { Direct, LinkBeside, LinkIntoOtherFolder };

// Names a route in trace messages. "?" is returned only for a value outside the three enumerators.
const char* RouteName(Route r)
{
    switch (r) {
    case Route::Direct: return "named directly";
    case Route::LinkBeside: return "through a link beside it";
    case Route::LinkIntoOtherFolder: return "through a link into another folder";
    }
    return "?";
}

// Lists the entries of one folder without recursing. A link counts under its own name and is not
// followed.
std::set<std::string> NamesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

class NonRegularTarget : public ::testing::Test {
protected:
    // Generates one 16-cell frame for the whole suite. A generator failure is kept in generated_,
    // so each test fails in SetUp instead of running writers on a missing input.
    static void SetUpTestSuite()
    {
        folder_ = new nonregular::PrivateFolder("kvr-nonregular-in");
        const std::string base = (folder_->Path() / "in_.kvc").string();
        const RunResult g = RunProgram(kTools + "/kvrgen", {"--out", base, "--frames", "1", "1", "--size", "16"});
        generated_ = g.exitCode == 0;
        input_ = (folder_->Path() / "in_0001.kvc").string();
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(generated_); }

    static nonregular::PrivateFolder* folder_;
    static bool generated_;
    static std::string input_;
};

nonregular::PrivateFolder* NonRegularTarget::folder_ = nullptr;
bool NonRegularTarget::generated_ = false;
std::string NonRegularTarget::input_;

TEST_F(NonRegularTarget, EveryWriterLeavesAPipeOrADeviceAsItWasAndFails)
{
    // A writer that opened a pipe for writing would block with no reader, so the whole loop runs
    // under a 900-second bound.
    RunBounded(
        [] {
            // Runs 14 writers × 2 kinds × 3 routes = 84 cases. Each case uses a fresh private
            // folder, so no case sees another's leftovers.
            for (const Writer& w : Writers()) {
                for (const Kind kind : {Kind::Fifo, Kind::CharDevice}) {
                    for (const Route route : {Route::Direct, Route::LinkBeside, Route::LinkIntoOtherFolder}) {
                        SCOPED_TRACE(std::string(w.name) + ", " + nonregular::Name(kind) + ", " + RouteName(route));
                        nonregular::PrivateFolder dir;
                        ASSERT_TRUE(dir.Made());
                        const fs::path out = dir / "out";
                        const fs::path other = dir / "other";
                        fs::create_directories(out);
                        fs::create_directories(other);
                        fs::path node;
                        switch (route) {
                        // Direct puts the node at the writer's own name. Otherwise the node is
                        // named "node", either in out or in other, and a link at the writer's name
                        // leads to it.
                        case Route::Direct: node = out / w.fileName; break;
                        case Route::LinkBeside: node = out / "node"; break;
                        case Route::LinkIntoOtherFolder: node = other / "node"; break;
                        }
                        // Only making a character device may be refused. Such a case is skipped,
                        // while a failed pipe fails the test.
                        if (!nonregular::Make(kind, node)) {
                            ASSERT_EQ(kind, Kind::CharDevice) << "only making a device may be refused";
                            continue;
                        }
                        // A relative target "node" resolves inside out. The other-folder link gets
                        // the node's full path.
                        if (route == Route::LinkBeside) fs::create_symlink("node", out / w.fileName);
                        if (route == Route::LinkIntoOtherFolder) fs::create_symlink(node, out / w.fileName);
                        // Records the node's identity and both folders' names before the save, so
                        // any replacement or leftover shows up afterwards.
                        const nonregular::Identity before = nonregular::Look(node);
                        const std::set<std::string> outNames = NamesIn(out), otherNames = NamesIn(other);

                        const Outcome o = w.save(out, input_);

                        EXPECT_EQ(o.exitCode, w.failCode) << o.said;
                        EXPECT_NE(o.said.find(w.explains), std::string::npos) << o.said;
                        // "runtime error" in the output would mean the run hit a sanitizer report
                        // even though it exited with the expected code.
                        EXPECT_EQ(o.said.find("runtime error"), std::string::npos) << o.said;
                        EXPECT_EQ(nonregular::Look(node), before) << "the entry stays what it was";
                        // On a link route the link itself must still be a link, not overwritten by
                        // a regular file.
                        if (route != Route::Direct) {
                            EXPECT_TRUE(fs::is_symlink(out / w.fileName));
                        }
                        // An extra name in out would be a temporary the refused save left behind.
                        EXPECT_EQ(NamesIn(out), outNames) << "no temporary is left";
                        EXPECT_EQ(NamesIn(other), otherNames);
                    }
                }
            }
        },
        std::chrono::seconds(900));
}

// The same writers on a regular file at the same names succeed: the refusal above is
// the entry's kind, not the way the rows call the writers.
TEST_F(NonRegularTarget, EveryWriterReplacesARegularFileNamedTheSameWays)
{
    // Runs 14 writers × 3 routes = 42 cases, with a regular file where the node stood in the test
    // above.
    RunBounded(
        [] {
            for (const Writer& w : Writers()) {
                for (const Route route : {Route::Direct, Route::LinkBeside, Route::LinkIntoOtherFolder}) {
                    SCOPED_TRACE(std::string(w.name) + ", " + RouteName(route));
                    nonregular::PrivateFolder dir;
                    ASSERT_TRUE(dir.Made());
                    const fs::path out = dir / "out";
                    const fs::path other = dir / "other";
                    fs::create_directories(out);
                    fs::create_directories(other);
                    // file is the real regular file. On link routes the writer's name only points
                    // at it.
                    const fs::path file = route == Route::Direct       ? out / w.fileName
                                          : route == Route::LinkBeside ? out / "node"
                                                                       : other / "node";
                    { std::ofstream(file) << "old"; }
                    // Same link layout as the failing test, so only the entry's kind differs
                    // between the two tests.
                    if (route == Route::LinkBeside) fs::create_symlink("node", out / w.fileName);
                    if (route == Route::LinkIntoOtherFolder) fs::create_symlink(file, out / w.fileName);

                    const Outcome o = w.save(out, input_);

                    EXPECT_EQ(o.exitCode, 0) << o.said;
                    // symlink_status checks file itself, so a link left in its place would fail.
                    // The size must exceed the 3 bytes of "old", which shows new contents went in.
                    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
                    EXPECT_GT(fs::file_size(file), 3u) << "the new contents are there";
                    // The writer wrote through the link and kept it as a link.
                    if (route != Route::Direct) {
                        EXPECT_TRUE(fs::is_symlink(out / w.fileName));
                    }
                }
            }
        },
        std::chrono::seconds(900));
}

// A folder where a writer's file goes is never replaced: the save fails, the folder
// keeps what it holds and no temporary is left behind unannounced. Names a writer of old used beside its file (a "<file>.part"
// planted as a link to another file, or as a named pipe nobody reads) and a hidden name
// shaped like a temporary are left alone: the save succeeds without waiting, writes
// only its own file and changes none of them.
TEST_F(NonRegularTarget, EveryWriterRefusesAFolderAndLeavesPlantedNamesAlone)
{
    // Two setups per writer: a folder at the file's name, then a planted .part name and a hidden
    // temporary-like name.
    RunBounded(
        [] {
            for (const Writer& w : Writers()) {
                SCOPED_TRACE(w.name);
                {
                    SCOPED_TRACE("a folder");
                    nonregular::PrivateFolder dir;
                    ASSERT_TRUE(dir.Made());
                    const fs::path out = dir / "out";
                    // The folder holds one file "kept", and it must still hold exactly that one
                    // name after the refused save.
                    fs::create_directories(out / w.fileName);
                    { std::ofstream(out / w.fileName / "kept") << "kept"; }
                    const Outcome o = w.save(out, input_);
                    EXPECT_EQ(o.exitCode, w.failCode) << o.said;
                    EXPECT_EQ(o.said.find("runtime error"), std::string::npos) << o.said;
                    EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / w.fileName)));
                    EXPECT_EQ(NamesIn(out / w.fileName), std::set<std::string>{"kept"});
                    // A writer may keep its complete data for the user when only the
                    // rename failed (a snapshot does), but then it says where.
                    for (const std::string& name : NamesIn(out)) {
                        if (name == w.fileName) continue;
                        EXPECT_NE(o.said.find(name), std::string::npos) << "a temporary left unnamed: " << name;
                    }
                }
                // The .part name is planted first as a link to the victim file, then as a named
                // pipe nobody reads.
                for (const bool pipe : {false, true}) {
                    SCOPED_TRACE(pipe ? "a pipe planted at .part" : "a link planted at .part");
                    nonregular::PrivateFolder dir;
                    ASSERT_TRUE(dir.Made());
                    const fs::path out = dir / "out";
                    const fs::path other = dir / "other";
                    fs::create_directories(out);
                    fs::create_directories(other);
                    { std::ofstream(other / "victim") << "victim"; }
                    // For example, fileName "state.kvs" gives "state.kvs.part".
                    const fs::path part = out / (std::string(w.fileName) + ".part");
                    if (pipe) {
                        ASSERT_TRUE(nonregular::Make(Kind::Fifo, part));
                    } else {
                        fs::create_symlink(other / "victim", part);
                    }
                    // For example, "state.kvs" gives ".state.kvs.tmp-planted", which is also made
                    // a link to the victim.
                    std::string hiddenName = ".";
                    hiddenName += w.fileName;
                    hiddenName += ".tmp-planted";
                    const fs::path hidden = out / hiddenName;
                    fs::create_symlink(other / "victim", hidden);
                    // The identities of the planted .part entry and the victim are compared after
                    // the save to show neither was touched.
                    const nonregular::Identity partBefore = nonregular::Look(part);
                    const nonregular::Identity victimBefore = nonregular::Look(other / "victim");

                    const Outcome o = w.save(out, input_);

                    EXPECT_EQ(o.exitCode, 0) << o.said;
                    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / w.fileName)));
                    EXPECT_EQ(nonregular::Look(part), partBefore);
                    EXPECT_TRUE(fs::is_symlink(hidden));
                    EXPECT_EQ(nonregular::Look(other / "victim"), victimBefore);
                    // Reads the first word of the victim file; it must still be "victim", so
                    // nothing was written through either planted link.
                    std::ifstream victim(other / "victim");
                    std::string text;
                    victim >> text;
                    EXPECT_EQ(text, "victim");
                    // Exactly three names must remain: the writer's file plus the two planted
                    // ones.
                    EXPECT_EQ(NamesIn(out), (std::set<std::string>{w.fileName, part.filename().string(),
                                                                   hidden.filename().string()}))
                        << "only the writer's own file is new";
                }
            }
        },
        std::chrono::seconds(900));
}

}  // namespace KVR_UNITY_ID
