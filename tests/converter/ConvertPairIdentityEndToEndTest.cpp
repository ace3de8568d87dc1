// The real kvrconvert on generated series in every pair of cache formats that reads or
// writes Field3D or OpenVDB (native to native has suites of its own), and from OpenVDB
// files of our layout rewritten the way other writers leave them: inactive voxels and
// inactive tiles holding non-zero values, which a reader must take as empty.
//
// Three properties catch a change of the converter's speed paths that alters bytes:
// - a series converted in one run, growing and then shrinking, gives each frame as that
//   frame converted alone (storage kept from a larger or smaller frame leaks nothing);
// - one processor and every processor give the same bytes;
// - the outputs of a fixed set of generated inputs hash to digests recorded from the
//   converter before its threaded and leaf-copying paths were built.
//
// Saved OpenVDB files carry a 36-character identifier (bytes 21-56), masked before
// comparing or hashing: the writer the digests were first recorded from drew it at
// random. Field3D files hold no time stamp: one frame converted twice, seconds apart, is
// the same bytes, and nothing of them is masked.
//
// To record the digests of another build's converter, run the digest test with
// KVR_DIGEST_CONVERTER=<path of that kvrconvert>: it prints the table instead of
// comparing (the inputs still come from this build's kvrgen).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>

#include "support/RunProgram.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kConverter = KVRCONVERT_PATH;
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

/// Far above a normal run on a busy machine: only a hang reaches it (exit 137).
constexpr int kRunSeconds = 900;

/// Source kinds: the three formats as kvrgen writes them, and `fvdb`, our OpenVDB
/// files rewritten with inactive non-zero values (the file name ends in `.vdb`).
const char* const kSources[] = {"kvc", "f3d", "vdb", "fvdb"};
const char* const kTargets[] = {"kvc", "f3d", "vdb"};

std::string Ext(const std::string& kind) { return kind == "fvdb" ? "vdb" : kind; }

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Numbered(const std::string& base, int frame, const std::string& ext)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return base + digits + "." + ext;
}

/// A file's bytes with the identifier of an OpenVDB file blanked (36 characters after
/// the 21-byte file header), which the recorded digests leave out.
std::string Comparable(const std::string& path)
{
    std::string bytes = ReadBytes(path);
    const size_t n = path.size();
    if (n > 4 && path.compare(n - 4, 4, ".vdb") == 0 && bytes.size() >= 57) bytes.replace(21, 36, 36, '-');
    return bytes;
}

/// SHA-256 of bytes, by the system's own tool (an independent implementation).
std::string Sha256(const std::string& bytes, const fs::path& scratch)
{
    const std::string file = (scratch / "digest.bin").string();
    WriteBytes(file, bytes);
    const RunResult r = RunProgram("/usr/bin/sha256sum", {file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.substr(0, 64);
}

/// A run of a program bounded by `timeout`, so a hang fails the test with 137. With
/// oneCpu the child (which inherits the caller's affinity) may use only the first
/// processor this process may use.
RunResult RunTool(const std::string& program, const std::vector<std::string>& args, bool oneCpu = false)
{
    std::vector<std::string> bounded = {"-s", "KILL", std::to_string(kRunSeconds), program};
    bounded.insert(bounded.end(), args.begin(), args.end());
    RunControl control;
    control.firstCpuOnly = oneCpu;
    return RunProgram("/usr/bin/timeout", bounded, control);
}

/// A small deterministic generator, so the rewritten files are the same every run.
struct Lcg {
    uint64_t s;
    uint32_t Next()
    {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(s >> 33);
    }
};

/// A non-zero value as another writer may leave it in an inactive voxel: small,
/// large, negative.
float InactiveValue(Lcg& r)
{
    static const float kValues[] = {0.75f, -2.5f, 1e-5f, 300.0f, -0.125f, 4.0f, 65000.0f, 0.5f};
    return kValues[r.Next() % 8];
}

/// Rewrites one of our OpenVDB frames as a writer that keeps inactive values leaves it:
/// every inactive voxel of every leaf holds a non-zero value, leaves without an active
/// voxel become inactive non-zero tiles, and one more such tile lies beyond the active
/// box. The file's metadata stays, so the converter still reads it as its own; what is
/// active is unchanged.
void RewriteWithInactiveValues(const std::string& from, const std::string& to, uint64_t seed)
{
    openvdb::initialize();
    openvdb::io::File in(from);
    in.open(false);
    openvdb::GridPtrVecPtr grids = in.getGrids();
    openvdb::MetaMap::Ptr meta = in.getMetadata();
    in.close();
    Lcg r{seed};
    for (openvdb::GridBase::Ptr& base : *grids) {
        const openvdb::CoordBBox box = base->evalActiveVoxelBoundingBox();
        auto spoil = [&](auto& tree, auto value) {
            // Leaves without an active voxel become inactive non-zero tiles of their size,
            // and one such tile lies beyond the active box.
            std::vector<openvdb::Coord> bare;
            for (auto leaf = tree.cbeginLeaf(); leaf; ++leaf)
                if (leaf->isEmpty()) bare.push_back(leaf->origin());
            for (const openvdb::Coord& c : bare) tree.addTile(1, c, value(r), false);
            if (!box.empty()) tree.addTile(1, (box.max() + openvdb::Coord(9)) & ~7, value(r), false);
            for (auto leaf = tree.beginLeaf(); leaf; ++leaf)
                for (auto v = leaf->beginValueOff(); v; ++v) v.setValue(value(r));
        };
        if (auto f = openvdb::gridPtrCast<openvdb::FloatGrid>(base))
            spoil(f->tree(), [](Lcg& g) { return InactiveValue(g); });
        else if (auto i = openvdb::gridPtrCast<openvdb::Int32Grid>(base))
            spoil(i->tree(), [](Lcg& g) { return static_cast<int32_t>(1 + g.Next() % 1000); });
    }
    openvdb::io::File out(to);
    out.write(*grids, *meta);
    out.close();
}

/// Inactive voxels with non-zero values and inactive non-zero tiles in the float grids
/// of an OpenVDB file, as the library reads them back.
std::pair<int64_t, int64_t> InactiveNonZero(const std::string& path)
{
    openvdb::io::File in(path);
    in.open(false);
    openvdb::GridPtrVecPtr grids = in.getGrids();
    in.close();
    int64_t voxels = 0, tiles = 0;
    for (const openvdb::GridBase::Ptr& base : *grids)
        if (auto f = openvdb::gridPtrCast<openvdb::FloatGrid>(base))
            for (auto v = f->tree().cbeginValueOff(); v; ++v) {
                if (*v == 0.0f) continue;
                if (v.isVoxelValue()) ++voxels;
                else ++tiles;
            }
    return {voxels, tiles};
}

/// A fresh folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-pairs-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

/// Writes generated frames first..last of every source kind into `dir`: frame k of
/// kind K is gen-K/g_000k.<ext>. An empty string when it worked, else what failed.
std::string GenerateSources(const ScratchDir& dir, int size, int first, int last)
{
    for (const char* kind : {"kvc", "f3d", "vdb"}) {
        fs::create_directories(dir.Path() / (std::string("gen-") + kind));
        const RunResult g = RunTool(kGenerator, {"--out", dir / (std::string("gen-") + kind + "/g_." + kind), "--frames",
                                             std::to_string(first), std::to_string(last), "--size", std::to_string(size)});
        if (g.exitCode != 0) return std::string("kvrgen ") + kind + ": " + g.out + g.err;
    }
    fs::create_directories(dir.Path() / "gen-fvdb");
    for (int f = first; f <= last; ++f) {
        const std::string to = Numbered(dir / "gen-fvdb/g_", f, "vdb");
        RewriteWithInactiveValues(Numbered(dir / "gen-vdb/g_", f, "vdb"), to, 1000 + f);
        // The file really holds what a reader must pass over.
        const auto [voxels, tiles] = InactiveNonZero(to);
        if (voxels < 1000 || tiles < 1)
            return to + ": " + std::to_string(voxels) + " inactive non-zero voxels and " + std::to_string(tiles) +
                   " such tiles";
    }
    return "";
}

/// Converter options of the rows: none, the grid shrunk to its data, a channel left out.
const std::vector<std::vector<std::string>> kOptions = {{}, {"-m"}, {"-x", "vel"}};

std::string OptionName(const std::vector<std::string>& o)
{
    std::string s;
    for (const std::string& w : o) s += (s.empty() ? "" : " ") + w;
    return s.empty() ? "none" : s;
}

/// A series that grows and then shrinks back to its smallest frame: series frame j is
/// generated frame kOrder[j - 1].
const std::vector<int> kOrder = {1, 2, 3, 2, 1};
constexpr int kGenerated = 3;

/// Conversions of the suite's small series, made once and shared by its tests.
class ConvertPairIdentity : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new ScratchDir;
        problem_ = GenerateSources(*dir_, 24, 1, kGenerated);
        if (!problem_.empty()) return;
        for (const char* kind : kSources) {
            fs::create_directories(dir_->Path() / (std::string("series-") + kind));
            for (size_t j = 0; j < kOrder.size(); ++j)
                fs::copy_file(Numbered(*dir_ / (std::string("gen-") + kind + "/g_"), kOrder[j], Ext(kind)),
                              Numbered(*dir_ / (std::string("series-") + kind + "/s_"), static_cast<int>(j + 1), Ext(kind)),
                              fs::copy_options::overwrite_existing);
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

    /// The series of `from` converted in one run to `to` by `converter`: each output
    /// frame's comparable bytes, or a failure.
    struct Outputs {
        RunResult run;
        std::vector<std::string> frames;
    };
    static const Outputs& SeriesRun(const std::string& converter, const std::string& from, const std::string& to,
                                    const std::vector<std::string>& extra)
    {
        const std::string key = converter + "|" + from + "|" + to + "|" + OptionName(extra);
        auto found = runs_.find(key);
        if (found != runs_.end()) return found->second;
        Outputs& o = runs_[key];
        const std::string out = "run-" + std::to_string(runs_.size());
        fs::create_directories(dir_->Path() / out);
        std::vector<std::string> args = {"-i", *dir_ / ("series-" + from + "/s_." + Ext(from)), "-o",
                                         *dir_ / (out + "/o_." + to), "-r", "1", std::to_string(kOrder.size()), "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        o.run = RunTool(converter, args);
        if (o.run.exitCode == 0)
            for (size_t j = 1; j <= kOrder.size(); ++j)
                o.frames.push_back(Comparable(Numbered(*dir_ / (out + "/o_"), static_cast<int>(j), to)));
        return o;
    }

    static ScratchDir* dir_;
    static std::string problem_;
    static std::map<std::string, Outputs> runs_;
};

ScratchDir* ConvertPairIdentity::dir_ = nullptr;
std::string ConvertPairIdentity::problem_;
std::map<std::string, ConvertPairIdentity::Outputs> ConvertPairIdentity::runs_;

TEST_F(ConvertPairIdentity, EachFrameOfAGrowingAndShrinkingSeriesIsTheFrameConvertedAlone)
{
    for (const char* from : kSources)
        for (const char* to : kTargets) {
            if (std::string(from) == "kvc" && std::string(to) == "kvc") continue;  // its own suites
            for (const auto& extra : kOptions) {
                SCOPED_TRACE(std::string(from) + " to " + to + ", options " + OptionName(extra));
                const Outputs& series = SeriesRun(kConverter, from, to, extra);
                ASSERT_EQ(series.run.exitCode, 0) << series.run.out << series.run.err;
                EXPECT_EQ(series.run.err, "");
                const std::string alone = std::string("alone-") + from + "-" + to + "-" + std::to_string(&extra - &kOptions[0]);
                fs::create_directories(dir_->Path() / alone);
                for (int k = 1; k <= kGenerated; ++k) {
                    std::vector<std::string> args = {"-i", Numbered(*dir_ / (std::string("gen-") + from + "/g_"), k, Ext(from)),
                                                     "-o", Numbered(*dir_ / (alone + "/o_"), k, to)};
                    args.insert(args.end(), extra.begin(), extra.end());
                    const RunResult a = RunTool(kConverter, args);
                    ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
                    const std::string one = Comparable(Numbered(*dir_ / (alone + "/o_"), k, to));
                    ASSERT_FALSE(one.empty()) << "generated frame " << k;
                    for (size_t j = 0; j < kOrder.size(); ++j) {
                        if (kOrder[j] != k) continue;
                        EXPECT_TRUE(series.frames[j] == one) << "series frame " << j + 1 << " (generated frame " << k
                                                             << ")";
                    }
                }
            }
        }
}

/// Digests of the inputs the recorded outputs were made from (kvrgen --size 24
/// --frames 1 3; the OpenVDB file's identifier masked), and of each run's output frames
/// 1-5 in order, masked alike, recorded with the converter of commit 7c1ce19 (before
/// the helper pool, the inline short runs, the series sizing and the leaf copies).
/// When kvrgen's flame became burning (positive) fuel the inputs changed; both tables
/// were recorded again from them, the outputs still with the converter of 7c1ce19 (whose
/// outputs of the earlier inputs were the same bytes as the recorded ones). When own
/// Field3D files began to list their layers in their metadata, the rows of Field3D files
/// written (kvrgen's inputs and every output to Field3D) were recorded again, with the
/// converter that writes the list; every other row came out as recorded.
struct Digest {
    const char* from;
    const char* to;
    const char* options;
    const char* sha256;
};

const std::vector<Digest> kInputDigests = {
    {"kvc", "", "1", "dc3f2d8799cbda7685f8c83390910254ba0dd64ca7a6e08fab51044183238092"},
    {"kvc", "", "2", "24e9e62baca0f945773f648f6d82a3b4b023d6506f841d9a6b27010cf02793b6"},
    {"kvc", "", "3", "be235fecfd9d30c76531a3dfbbfbcabb8cdc8cc0201d8af2d3d1d0e0bd2a56b9"},
    {"f3d", "", "1", "cbe9945fade81e3c17d0ed09bc4862aee3a8c3b73323e2f062fe479f8c9e3710"},
    {"f3d", "", "2", "a8fa56a06180ad3565d9d00cb159a5f44225a7f1cbbb9fda58cc6d0e40801335"},
    {"f3d", "", "3", "4c77d1a24b251ec653df489f295554c7cd20123bc2b04d7b2cc6eeb2085da641"},
    {"vdb", "", "1", "c6121f6c380831e558450ad291c7c3dbcfe448ec36ba56661958c3c8ef72aada"},
    {"vdb", "", "2", "c7cfaed399686b73c93a37c59ace32c3486b5957025c4866756619e7bd91539a"},
    {"vdb", "", "3", "62c92ed1c485bd8208cf379fce82f14ae837e6bee70c11708ce68aa3b5d4fcd1"},
    {"fvdb", "", "1", "cda5267adca9d7b35ef639e52e50415834ba1851d16ed0179968b36c8cb78a0a"},
    {"fvdb", "", "2", "239fedbbc131e49ba010ef7c147d4fc8cac0579eedb2f467678ceb627ad3a79f"},
    {"fvdb", "", "3", "6081c1a930fc305a04e17e4e87133e2f6f7135653d9f112565508dfa16ae4a5a"},
};
const std::vector<Digest> kOutputDigests = {
    {"kvc", "kvc", "none", "0f9f727782154b29674d9577a412a5f92621cc37df1708ece0da9924e9534300"},
    {"kvc", "kvc", "-m", "7b23919250bc147d7367c3368bda16190edf519057a40fdeb01c82480228cb77"},
    {"kvc", "kvc", "-x vel", "38ba890ee39a1874751e886a1216b82be96b79bd967cdc11c0dfe7f846fcd97f"},
    {"kvc", "f3d", "none", "c518a00c74684fc6a770dd1d92dd40a616a328e1ec1ca1f6773a98b7984e15cd"},
    {"kvc", "f3d", "-m", "c14eb835f7baaae0553b0b60667d3db67dbfa9ae744455118f15a107b7798940"},
    {"kvc", "f3d", "-x vel", "36fc13f6edbec11b52fe5420545427b8a82d4476451ae6ad6f893c660c7c71d4"},
    {"kvc", "vdb", "none", "3032ee26e9e716e870ccc7fbfe6bdf16729bbffe2a72a7e7dfee063ee2d5e2b9"},
    {"kvc", "vdb", "-m", "4c10900988905a5f7679b064856da2941fc2bfb280bb143b22004edc2ae2d99a"},
    {"kvc", "vdb", "-x vel", "3ed568f0d40692123f7a272c2974bf671c9120d1f13ea507ad837a54008374a1"},
    {"f3d", "kvc", "none", "6d181a60e69dcc202b786e2441305fe79a3a6dc196e2f3862777c9f6702c419f"},
    {"f3d", "kvc", "-m", "44fe01d896b9de5bc2c4c8d2c160d0a3bfbae4a0377a31de76e1a8c8842b2640"},
    {"f3d", "kvc", "-x vel", "400f97a403f787b469dc6ca63b1aea6568547d22213f39ddff97e906f21778b9"},
    {"f3d", "f3d", "none", "d783ce5805e76d6389a212bd60c106b584a3671953bbd80e96b9f3dc94f0c652"},
    {"f3d", "f3d", "-m", "4231f101d588cd421051c6e65839f230df752da3b83dba4f88b22d06b1b5f407"},
    {"f3d", "f3d", "-x vel", "154eeaedcaaa0f0ef3590694dedc2fdcbfa5732402abafd9d516a9afa591c630"},
    {"f3d", "vdb", "none", "7a5312d0d63c62b30f0d7e9b32f96920416831add56813e77037f01eddef31d6"},
    {"f3d", "vdb", "-m", "fc8d1c6de1f18e8083f27ad8ca9f99274cc6fac829ad7571e4336c4be4867210"},
    {"f3d", "vdb", "-x vel", "38d952594cf703633949807a51c5c91abe0a02de298b808953700b2524edf919"},
    {"vdb", "kvc", "none", "0f466ef878772847b5bc12aed0cefe90bda65a39f20d4a82ccac12256f625db9"},
    {"vdb", "kvc", "-m", "57405e70008f4c7492133b66feacfebc663ffa79d7bd71755e9d86a5276c17cf"},
    {"vdb", "kvc", "-x vel", "036a3564ce165a6525ecce99a81c9f3428485fd86249142d9b524786214c9f03"},
    {"vdb", "f3d", "none", "e61bb1a4c07cf4b3e716b24388240102e7ef0b619957eaf5db1288703d92ac62"},
    {"vdb", "f3d", "-m", "d7e94670b8212233c8213861cf408dd535cc2a75e2f489fb6a57f2d222b45e0a"},
    {"vdb", "f3d", "-x vel", "54d918386687d48f812bef1da1b5ebb62e83a728de0e4c779ea8e9c5d8cae67b"},
    {"vdb", "vdb", "none", "fc11d809631ea1d3641e286d2f1c4d2963b82ad9938c21ff08f55995e7629035"},
    {"vdb", "vdb", "-m", "1e1d229b27edf89b962cca05a2dca6b393adad09b2a4d1d36a8a68cef857e3e1"},
    {"vdb", "vdb", "-x vel", "097a2244e040de8ad91f4763bd179048ed95149814bf1555cd41f8d4723f5112"},
    {"fvdb", "kvc", "none", "0f466ef878772847b5bc12aed0cefe90bda65a39f20d4a82ccac12256f625db9"},
    {"fvdb", "kvc", "-m", "57405e70008f4c7492133b66feacfebc663ffa79d7bd71755e9d86a5276c17cf"},
    {"fvdb", "kvc", "-x vel", "036a3564ce165a6525ecce99a81c9f3428485fd86249142d9b524786214c9f03"},
    {"fvdb", "f3d", "none", "e61bb1a4c07cf4b3e716b24388240102e7ef0b619957eaf5db1288703d92ac62"},
    {"fvdb", "f3d", "-m", "d7e94670b8212233c8213861cf408dd535cc2a75e2f489fb6a57f2d222b45e0a"},
    {"fvdb", "f3d", "-x vel", "54d918386687d48f812bef1da1b5ebb62e83a728de0e4c779ea8e9c5d8cae67b"},
    {"fvdb", "vdb", "none", "fc11d809631ea1d3641e286d2f1c4d2963b82ad9938c21ff08f55995e7629035"},
    {"fvdb", "vdb", "-m", "1e1d229b27edf89b962cca05a2dca6b393adad09b2a4d1d36a8a68cef857e3e1"},
    {"fvdb", "vdb", "-x vel", "097a2244e040de8ad91f4763bd179048ed95149814bf1555cd41f8d4723f5112"},
};

TEST_F(ConvertPairIdentity, OutputsHashToTheRecordedDigests)
{
    const char* other = std::getenv("KVR_DIGEST_CONVERTER");
    const std::string converter = other && *other ? other : kConverter;
    const bool record = converter != kConverter;

    std::string inputs, outputs;
    for (const char* kind : kSources)
        for (int k = 1; k <= kGenerated; ++k) {
            const std::string d =
                Sha256(Comparable(Numbered(*dir_ / (std::string("gen-") + kind + "/g_"), k, Ext(kind))), dir_->Path());
            inputs += std::string("    {\"") + kind + "\", \"\", \"" + std::to_string(k) + "\", \"" + d + "\"},\n";
            if (record) continue;
            bool listed = false;
            for (const Digest& e : kInputDigests)
                if (kind == std::string(e.from) && std::to_string(k) == e.options) {
                    listed = true;
                    EXPECT_EQ(d, e.sha256) << "generated " << kind << " frame " << k
                                           << " changed: the recorded output digests no longer apply to it";
                }
            EXPECT_TRUE(listed) << kind << " frame " << k;
        }
    for (const char* from : kSources)
        for (const char* to : kTargets)
            for (const auto& extra : kOptions) {
                SCOPED_TRACE(std::string(from) + " to " + to + ", options " + OptionName(extra));
                const Outputs& series = SeriesRun(converter, from, to, extra);
                ASSERT_EQ(series.run.exitCode, 0) << series.run.out << series.run.err;
                std::string all;
                for (const std::string& f : series.frames) {
                    ASSERT_FALSE(f.empty());
                    all += f;
                }
                const std::string d = Sha256(all, dir_->Path());
                outputs += std::string("    {\"") + from + "\", \"" + to + "\", \"" + OptionName(extra) + "\", \"" + d +
                           "\"},\n";
                if (record) continue;
                bool listed = false;
                for (const Digest& e : kOutputDigests)
                    if (from == std::string(e.from) && to == std::string(e.to) && OptionName(extra) == e.options) {
                        listed = true;
                        EXPECT_EQ(d, e.sha256);
                    }
                EXPECT_TRUE(listed);
            }
    if (record)
        std::printf("// inputs\n%s// outputs of %s\n%s", inputs.c_str(), converter.c_str(), outputs.c_str());
}

/// A frame large enough that the load decodes on helper threads, the OpenVDB save builds
/// its grids side by side and the native save encodes in windows (72 across, twice as
/// tall: over 700 000 cells). One frame keeps the sanitized runs short.
TEST(ConvertPairThreadCount, OneProcessorAndEveryProcessorWriteTheSameBytes)
{
    ScratchDir dir;
    const std::string problem = GenerateSources(dir, 72, 3, 3);
    ASSERT_TRUE(problem.empty()) << problem;
    for (const char* from : kSources)
        for (const char* to : kTargets) {
            if (std::string(from) == "kvc" && std::string(to) == "kvc") continue;  // its own suite
            for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"-m"}}) {
                SCOPED_TRACE(std::string(from) + " to " + to + ", options " + OptionName(extra));
                std::string frames[2];
                for (int one = 0; one < 2; ++one) {
                    const std::string out = std::string(one ? "one-" : "all-") + from + "-" + to + "-" + OptionName(extra);
                    fs::create_directories(dir.Path() / out);
                    std::vector<std::string> args = {"-i", dir / (std::string("gen-") + from + "/g_." + Ext(from)), "-o",
                                                     dir / (out + "/o_." + to), "-r", "3", "3", "1"};
                    args.insert(args.end(), extra.begin(), extra.end());
                    const RunResult r = RunTool(kConverter, args, one == 1);
                    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
                    frames[one] = Comparable(Numbered(dir / (out + "/o_"), 3, to));
                }
                ASSERT_FALSE(frames[0].empty());
                EXPECT_TRUE(frames[0] == frames[1]);
            }
        }
}

}  // namespace KVR_UNITY_ID
