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
// Saved OpenVDB files carry a random 36-character identifier (bytes 21-56), masked before
// comparing or hashing. Field3D files hold no time stamp: one frame converted twice,
// seconds apart, is the same bytes, and nothing of them is masked.
//
// To record the digests of another build's converter, run the digest test with
// KVR_DIGEST_CONVERTER=<path of that kvrconvert>: it prints the table instead of
// comparing (the inputs still come from this build's kvrgen).
#include <gtest/gtest.h>

#include <sched.h>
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

namespace {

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

/// A file's bytes with what differs from save to save blanked: the identifier every
/// OpenVDB file gets at random (36 characters after the 21-byte file header).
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
    cpu_set_t old;
    sched_getaffinity(0, sizeof old, &old);
    if (oneCpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &old)) {
                CPU_SET(c, &one);
                break;
            }
        sched_setaffinity(0, sizeof one, &one);
    }
    RunResult r = RunProgram("/usr/bin/timeout", bounded);
    if (oneCpu) sched_setaffinity(0, sizeof old, &old);
    return r;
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
struct Digest {
    const char* from;
    const char* to;
    const char* options;
    const char* sha256;
};

const std::vector<Digest> kInputDigests = {
    {"kvc", "", "1", "e84b66861ce3c5a3e9a4aa437db89f161d931960a1215811f475731fd7bfbb4f"},
    {"kvc", "", "2", "297baf35fac13e72138a9d8429e8186a982f5e4df662919e1e9a679616f0d791"},
    {"kvc", "", "3", "c6788f45286188aab20ac160931ae6aec5db438e84fe5269da9fdd3999d46f3d"},
    {"f3d", "", "1", "11bcafa49d5b9b8f28b1b94eb0fcce0c4e752872c2aa4fffbd4caaf5a8692699"},
    {"f3d", "", "2", "55eddf5ba87d58b27a334e67ef611ee031f68f6f1e01c4e1870882720c2f3a34"},
    {"f3d", "", "3", "724e08346aa1e05c72b94521e02241f60c628930f8f63e1e1bcc9d1d0780eeaa"},
    {"vdb", "", "1", "661942d16b7b6ca419536bad9314522c955c9bac61a7ea31be79f38858bed7d7"},
    {"vdb", "", "2", "2af3e2e787314e47e5d443e9a913898093c6a2fa59e6d733133fd3724080fc06"},
    {"vdb", "", "3", "1ff43018f7548b9a0121573adc2204f6687d3f3a6deb7709b929f28a111c9216"},
    {"fvdb", "", "1", "cd9e67f1e53c3bae2c227255d51f8d00f40257f5d3df74cdf5cb9e77bdef3314"},
    {"fvdb", "", "2", "087100fd1cb1ef8645f409be16cbea7f6701d0106ca8adf23e18f1e6b405409d"},
    {"fvdb", "", "3", "469d9054d481a137088628a25514575a45ad67d43c20c3fe4e6b069b2fcfa365"},
};
const std::vector<Digest> kOutputDigests = {
    {"kvc", "kvc", "none", "037118369bfa7181179a6fe14fb925d6ac420ea436e110682a8042d9e85b8447"},
    {"kvc", "kvc", "-m", "c0aae2012be711cc1f411423ecc2c3cbe0966f77d5a439148695d087050da65b"},
    {"kvc", "kvc", "-x vel", "a176c282b42a9a996a43e05c11b2b4c94da15d0d5cc82151d14a8a35b750c142"},
    {"kvc", "f3d", "none", "e8678de5a0cb6fe3a789b44401871f466ab6719d01582e1822b4785a12bc9b06"},
    {"kvc", "f3d", "-m", "3c9190164addb6229cb6e875d52555ed76633cc42eabdbe95ee3934702206ec6"},
    {"kvc", "f3d", "-x vel", "25ab213d1bfa4c81bb836f9653ba3c0fbde68d3fb60fa108065b91e7a452f48d"},
    {"kvc", "vdb", "none", "13863a05d90571ea18ee48dd7e6b2fae44f68c8b434ee2cbdc3fbb284dbf5595"},
    {"kvc", "vdb", "-m", "db2aaec62fa5d83d39536b0084e5c457682752106b4ae9e190bb619e9b6997d5"},
    {"kvc", "vdb", "-x vel", "746905f47cda98fa57460fa43e81be8a632cd34b059bac5a2e3217a0dcaf396a"},
    {"f3d", "kvc", "none", "f300ca76caf0b097e44d9611a5c3a1b02bc70043fe657278cd4c09ea3f430d28"},
    {"f3d", "kvc", "-m", "efcb1f33c47fd9b8ec39b9fde3697c32c76c08370372012ba71aa7578e4b640f"},
    {"f3d", "kvc", "-x vel", "44eaefaf1fc92a7b26ac05e8a3dc6459df3e1722e4a8c1cf50267b370cacaf76"},
    {"f3d", "f3d", "none", "9a5ddaf4a635fadd4f507d72dd9f39fa8972970c062d1f497f5e5a4df48cebcd"},
    {"f3d", "f3d", "-m", "6adee0e17ef2ef8eb1fa695ebc7d7b62e47e93fbf6d4cbc592a62b7bd988f005"},
    {"f3d", "f3d", "-x vel", "b3a39d84e922fe59265f30fcdc49cba7ffbce4468e36d045fd0d6034d8cf586f"},
    {"f3d", "vdb", "none", "4b56a7a47a050f2810f3b9148e11297a65a8930ec6fc89cf7d4ff4f46f3277f7"},
    {"f3d", "vdb", "-m", "cbfa9e566bcc87230e76b84e611b0766782037ede1ec310b3407bb1e402284bd"},
    {"f3d", "vdb", "-x vel", "247e9753f509d7178dbdc5e67b75ccda47d734937f9e6727a325fcd0df695243"},
    {"vdb", "kvc", "none", "b9fe12fb8215983e164f77a0647218a32352893ca8ada657bfb65988ec6c220e"},
    {"vdb", "kvc", "-m", "14b75fb89a2f5f6a494913a935076beaf1dc52336c0ffa764b1cb5d136d29274"},
    {"vdb", "kvc", "-x vel", "658497fd89860fcf8c31fc0821fcaf49f0eeb9aa97ff4150708530adfe1f4b06"},
    {"vdb", "f3d", "none", "5d182748218769f8caf349bbfd8605f2dc72a17abb54a46f0735028531db8ef7"},
    {"vdb", "f3d", "-m", "3b8cbe4e19b7ede785835ffd51672f8f246ee04735255f12fad4e27bfe0e52ad"},
    {"vdb", "f3d", "-x vel", "28b650c076322d71eb469422dac04c89a988df5a8091efa683b447cecd793055"},
    {"vdb", "vdb", "none", "d8a781c45a0b47e92c41c454bfbcdfe77ad42e093a01a0c1873c9ef943b45c70"},
    {"vdb", "vdb", "-m", "30be133aee5f11c5602403275273dd7002e8cb8c0d4c677dd4473f8d6b89f252"},
    {"vdb", "vdb", "-x vel", "a216696d7a182db99e24b7fbe930f0cb0dcb777f5cac8de25e2bd7546dc5c434"},
    {"fvdb", "kvc", "none", "b9fe12fb8215983e164f77a0647218a32352893ca8ada657bfb65988ec6c220e"},
    {"fvdb", "kvc", "-m", "14b75fb89a2f5f6a494913a935076beaf1dc52336c0ffa764b1cb5d136d29274"},
    {"fvdb", "kvc", "-x vel", "658497fd89860fcf8c31fc0821fcaf49f0eeb9aa97ff4150708530adfe1f4b06"},
    {"fvdb", "f3d", "none", "5d182748218769f8caf349bbfd8605f2dc72a17abb54a46f0735028531db8ef7"},
    {"fvdb", "f3d", "-m", "3b8cbe4e19b7ede785835ffd51672f8f246ee04735255f12fad4e27bfe0e52ad"},
    {"fvdb", "f3d", "-x vel", "28b650c076322d71eb469422dac04c89a988df5a8091efa683b447cecd793055"},
    {"fvdb", "vdb", "none", "d8a781c45a0b47e92c41c454bfbcdfe77ad42e093a01a0c1873c9ef943b45c70"},
    {"fvdb", "vdb", "-m", "30be133aee5f11c5602403275273dd7002e8cb8c0d4c677dd4473f8d6b89f252"},
    {"fvdb", "vdb", "-x vel", "a216696d7a182db99e24b7fbe930f0cb0dcb777f5cac8de25e2bd7546dc5c434"},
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

}  // namespace
