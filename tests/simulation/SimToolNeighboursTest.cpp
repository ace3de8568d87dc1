// kvrsim in a shot folder that holds several caches side by side: names that read as
// another cache's frames (pyro20001.kvc is frame 1 of pyro2.kvc and frame 20001 of
// pyro.kvc), one snapshot name for p_.kvc, p_.vdb and p_.f3d, names whose writers'
// temporaries are cut alike, a detail cache over its base, two runs that want one
// snapshot at once, and a neighbour that is being simulated. Whatever a run does to its
// own cache (a new run, --yes, a resume, the cleanup after a killed run), every byte of
// its neighbours' files stays, and what it writes is what its own record lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "RunFixture.h"
#include "support/BackgroundRun.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::Frame;
using runtest::ReadBytes;
using runtest::TempFolder;

/// What a refusal for a file another run is writing now adds (exit 75: try again later).
const std::string kBusy = "; the same command can be given again once it has ended\n";
const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";

RunResult Sim(const std::vector<std::string>& args) { return RunProgram(kSim, args); }

// A small plume: every run here takes a fraction of a second.
const std::vector<std::string> kGrid = {"--size", "8", "8", "8", "--threads", "1"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// '@' in a command line or in a line kvrsim prints stands for the shot folder.
std::string At(const std::string& text, const fs::path& folder)
{
    std::string out;
    for (char c : text) out += c == '@' ? folder.string() + "/" : std::string(1, c);
    return out;
}

std::vector<std::string> At(const std::vector<std::string>& args, const fs::path& folder)
{
    std::vector<std::string> out;
    for (const std::string& a : args) out.push_back(At(a, folder));
    return out;
}

/// A cache's base file name cut at its ending ("pyro" and ".kvc"), and the names of its
/// files, spelled out here rather than by the program's naming so that a fault there shows.
struct CacheName {
    std::string stem, ending;
    explicit CacheName(const std::string& base)
        : stem(base.substr(0, base.rfind('.'))), ending(base.substr(base.rfind('.')))
    {
    }
    std::string FrameName(int frame) const { return fs::path(Frame(".", stem, frame, ending)).filename().string(); }
    std::string Snapshot() const { return stem + ".kvs"; }
};

/// The files of a folder by name, with their bytes, but those named in `leftOut`.
using Files = std::map<std::string, std::string>;

Files FilesOf(const fs::path& folder, const std::set<std::string>& leftOut = {})
{
    Files files;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (!leftOut.count(name)) files[name] = ReadBytes(e.path());
    }
    return files;
}

std::set<std::string> NamesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

uint32_t Crc(const std::string& bytes)
{
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(bytes.size())));
}

/// A file that a run record lists: its name beside the record, its frame, size and CRC-32.
struct Listed {
    std::string name;
    int frame = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    bool snapshot = false;
};

/// The frames and snapshot the record of `base` lists, read from its lines.
std::vector<Listed> ListedBy(const fs::path& folder, const std::string& base)
{
    std::vector<Listed> listed;
    const CacheName n(base);
    std::istringstream lines(ReadBytes(folder / (base + ".kvrun")));
    for (std::string line; std::getline(lines, line);) {
        char kind[16] = {};
        int frame = 0;
        unsigned long long size = 0;
        unsigned crc = 0;
        if (std::sscanf(line.c_str(), "%15s %d %llu %x", kind, &frame, &size, &crc) != 4) continue;
        if (std::string(kind) == "frame") listed.push_back({n.FrameName(frame), frame, size, crc, false});
        if (std::string(kind) == "snapshot") listed.push_back({n.Snapshot(), frame, size, crc, true});
    }
    return listed;
}

std::vector<int> ListedFrames(const fs::path& folder, const std::string& base)
{
    std::vector<int> frames;
    for (const Listed& l : ListedBy(folder, base))
        if (!l.snapshot) frames.push_back(l.frame);
    return frames;
}

/// Each file the record of `base` lists is on disk with the listed size and CRC.
void ExpectAsListed(const fs::path& folder, const std::string& base)
{
    const std::vector<Listed> listed = ListedBy(folder, base);
    EXPECT_FALSE(listed.empty()) << base << ".kvrun lists nothing";
    for (const Listed& l : listed) {
        if (!fs::exists(folder / l.name)) {
            ADD_FAILURE() << l.name << " is listed by " << base << ".kvrun but missing";
            continue;
        }
        const std::string bytes = ReadBytes(folder / l.name);
        EXPECT_EQ(bytes.size(), l.size) << l.name;
        EXPECT_EQ(Crc(bytes), l.crc) << l.name;
    }
}

/// Every file of `files` is still in `folder`, byte for byte.
void ExpectKept(const fs::path& folder, const Files& files)
{
    const Files now = FilesOf(folder);
    for (const auto& [name, bytes] : files) {
        const auto at = now.find(name);
        if (at == now.end()) {
            ADD_FAILURE() << name << " is gone";
        } else {
            EXPECT_TRUE(at->second == bytes) << name << " changed";
        }
    }
}

/// The command kvrsim printed after `marker`, as words without the program's name.
std::vector<std::string> PrintedCommand(const std::string& err, const std::string& marker)
{
    const size_t at = err.find(marker);
    if (at == std::string::npos) return {};
    std::istringstream line(err.substr(at + marker.size(), err.find('\n', at) - at - marker.size()));
    std::vector<std::string> words;
    for (std::string w; line >> w;) words.push_back(w);
    if (words.empty() || words.front() != "kvrsim") return {};
    words.erase(words.begin());
    return words;
}

// ---------------------------------------------------------------------------------------
// Shot folders, each made by real runs once, and copied for every case that acts in one.

/// A cache of a shot and the runs that act on it.
struct Cache {
    std::string base;                 ///< as --out (or --detail-out) names it
    int last = 3;                     ///< made over frames 1 to last
    std::vector<std::string> make;
    std::vector<std::string> yes;     ///< a --yes run over frames 1 to last - 1
    std::vector<std::string> resume;  ///< goes on after its last file, into frames no record lists yet
};

Cache Plume(const std::string& base, const std::vector<std::string>& settings = {}, bool snapshot = false,
            int last = 3)
{
    auto run = [&](int to) {
        return Join(Join({"--out", "@" + base, "--frames", "1", std::to_string(to)}, kGrid), settings);
    };
    const std::string next = std::to_string(last + 1);
    Cache c{base, last, run(last), Join(run(last - 1), {"--yes"}),
            {"--out", "@" + base, "--mode", "continue", "--from", "@" + CacheName(base).FrameName(last), "--frames",
             next, next}};
    if (snapshot) c.make = Join(c.make, {"--snapshot-at", "2"});
    return c;
}

/// The command line with its --frames beginning at frame 0: a new run over the cache's
/// frames that is not the command that made them (that one, given again, has nothing
/// to do).
std::vector<std::string> FromFrame0(std::vector<std::string> args)
{
    const auto frames = std::find(args.begin(), args.end(), "--frames");
    if (frames != args.end() && frames + 1 != args.end()) frames[1] = "0";
    return args;
}

/// p_.vdb writes the snapshot that p_.kvc and p_.f3d would share, and goes on from it.
Cache SnapshotsOwner()
{
    Cache c = Plume("p_.vdb", {}, true);
    c.resume = {"--out", "@p_.vdb", "--mode", "continue", "--frames", "3", "4"};
    return c;
}

/// d_.kvc, twice as fine, over frames 1 to 3 of the base b_.kvc beside it (which has a
/// frame 4 for the detail run to go on over); it goes on from its snapshot.
Cache DetailCache()
{
    const std::vector<std::string> names = {"--out", "@b_.kvc", "--detail-out", "@d_.kvc"};
    const std::vector<std::string> detail = Join(names, {"--mode", "detail", "--factor", "2", "--threads", "1"});
    return {"d_.kvc", 3, Join(detail, {"--frames", "1", "3", "--snapshot-at", "2"}),
            Join(detail, {"--frames", "1", "2", "--yes"}),
            Join(names, {"--mode", "detail-continue", "--frames", "3", "4"})};
}

// Frame and record names of 200 bytes and more: the temporaries of both caches' files
// hold the same first 200 bytes.
const std::string kLong(200, 'L');

struct Shot {
    std::string key;  ///< short: the folder's name, so that the long names stay within --out's 260 bytes
    std::vector<Cache> caches;  ///< made in this order
};

const std::vector<Shot>& Shots()
{
    static const std::vector<Shot> shots = {
        {"p", {Plume("pyro2.kvc"), Plume("pyro.kvc")}},
        {"s", {Plume("shot3.kvc", {}, true), Plume("shot.kvc", {}, true)}},
        {"f", {Plume("p_.kvc"), SnapshotsOwner(), Plume("p_.f3d")}},
        {"l", {Plume(kLong + "a_.kvc"), Plume(kLong + "b_.kvc")}},
        {"d", {Plume("b_.kvc", {"--set", "eigMode=1"}, false, 4), DetailCache()}},
    };
    return shots;
}

const Cache& CacheOf(const std::string& base)
{
    for (const Shot& s : Shots())
        for (const Cache& c : s.caches)
            if (c.base == base) return c;
    throw std::logic_error("no cache " + base);
}

/// A cache acted on in a shot, beside the others.
struct Neighbourhood {
    std::string name;
    std::string shot;
    std::string acting;
    /// Named as the neighbours' writers name their temporaries while they save: a
    /// neighbour's live save, or what a killed one left for its own next run.
    std::vector<std::string> theirTemporaries;
    /// A temporary of the acting cache's own that its resume's cleanup removes; "" none.
    std::string ownTemporary;
};

const std::vector<Neighbourhood>& Neighbourhoods()
{
    static const std::vector<Neighbourhood> rows = {
        {"pyro.kvc beside pyro2.kvc, whose frames are named as pyro's 20001 to 20003", "p", "pyro.kvc",
         {".pyro20002.kvc.tmp-Ab12Cd", ".pyro20004.kvc.tmp-Ab12Cd", ".pyro2.kvc.kvrun.tmp-Ab12Cd"},
         ".pyro0004.kvc.tmp-Ab12Cd"},
        {"shot.kvc beside shot3.kvc, each with a snapshot", "s", "shot.kvc",
         {".shot30001.kvc.tmp-Ab12Cd", ".shot3.kvs.tmp-Ab12Cd", ".shot3.kvc.kvrun.tmp-Ab12Cd"},
         ".shot.kvc.kvrun.tmp-Ab12Cd"},
        {"p_.kvc beside p_.vdb, whose snapshot p_.kvs is, and p_.f3d", "f", "p_.kvc",
         {".p_.kvs.tmp-Ab12Cd", ".p_0002.vdb.tmp-Ab12Cd", ".p_0004.f3d.tmp-Ab12Cd", ".p_.vdb.kvrun.tmp-Ab12Cd"},
         ".p_0004.kvc.tmp-Ab12Cd"},
        {"p_.vdb, whose snapshot p_.kvs is, beside p_.kvc and p_.f3d", "f", "p_.vdb",
         {".p_0003.kvc.tmp-Ab12Cd", ".p_0001.f3d.tmp-Ab12Cd", ".p_.f3d.kvrun.tmp-Ab12Cd"}, ".p_.kvs.tmp-Ab12Cd"},
        // A cut name is the start of both caches' names: nobody's to remove.
        {"two caches whose names share their first 200 bytes", "l", kLong + "a_.kvc", {"." + kLong + ".tmp-Ab12Cd"},
         ""},
        {"a detail cache beside its base", "d", "d_.kvc",
         {".b_0002.kvc.tmp-Ab12Cd", ".b_.kvc.kvrun.tmp-Ab12Cd", ".b_.kvs.tmp-Ab12Cd"}, ".d_.kvc.kvrun.tmp-Ab12Cd"},
        {"a base beside its detail cache", "d", "b_.kvc",
         {".d_0003.kvc.tmp-Ab12Cd", ".d_.kvs.tmp-Ab12Cd", ".d_.kvc.kvrun.tmp-Ab12Cd"}, ".b_0005.kvc.tmp-Ab12Cd"},
    };
    return rows;
}

class SimToolNeighbours : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new TempFolder;
        owned_ = new std::map<std::string, std::set<std::string>>;
        RunBounded(
            [] {
                for (const Shot& s : Shots()) {
                    const fs::path folder = Made(s.key);
                    fs::create_directories(folder);
                    for (const Cache& c : s.caches) {
                        const std::set<std::string> before = NamesIn(folder);
                        const RunResult r = Sim(At(c.make, folder));
                        ASSERT_EQ(r.exitCode, 0) << c.base << ": " << r.err;
                        // A cache's files are those its run made.
                        for (const std::string& name : NamesIn(folder))
                            if (!before.count(name)) (*owned_)[c.base].insert(name);
                    }
                }
                made_ = true;
            },
            std::chrono::seconds(900));
    }

    static void TearDownTestSuite()
    {
        delete owned_;
        delete root_;
        owned_ = nullptr;
        root_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(made_) << "the shot folders could not be made"; }

    static fs::path Made(const std::string& shot) { return root_->path / ("m" + shot); }

    /// A copy of the shot folder to act in.
    static fs::path CopyOf(const std::string& shot)
    {
        static int copies = 0;
        std::string name = "r";
        name += std::to_string(copies++);
        const fs::path to = root_->path / name;
        fs::copy(Made(shot), to, fs::copy_options::recursive);
        return to;
    }

    static const std::set<std::string>& Owned(const std::string& base) { return owned_->at(base); }

    /// Runs `args` in `folder` on the cache `acting`, whose files are named in `its`:
    /// every other file keeps its name and bytes, and what the run makes is only files
    /// that its record lists.
    static RunResult ActOn(const fs::path& folder, const std::string& acting, const std::set<std::string>& its,
                           const std::vector<std::string>& args)
    {
        const Files theirs = FilesOf(folder, its);
        const std::set<std::string> before = NamesIn(folder);
        const RunResult r = Sim(At(args, folder));
        ExpectKept(folder, theirs);
        std::set<std::string> listed = {acting + ".kvrun"};
        if (fs::exists(folder / (acting + ".kvrun")))
            for (const Listed& l : ListedBy(folder, acting)) listed.insert(l.name);
        for (const std::string& name : NamesIn(folder))
            EXPECT_TRUE(before.count(name) || listed.count(name))
                << name << " is new, and not a file that the record of " << acting << " lists";
        return r;
    }

    /// The acting cache's record lists what is on disk, and each file it lists that the
    /// cache had as made came out as it was made.
    static void ExpectOwnOutput(const fs::path& folder, const std::string& shot, const std::string& acting)
    {
        ExpectAsListed(folder, acting);
        for (const Listed& l : ListedBy(folder, acting)) {
            if (!Owned(acting).count(l.name)) continue;
            const std::string now = ReadBytes(folder / l.name), made = ReadBytes(Made(shot) / l.name);
            // Each write of that format carries an id of its own.
            if (CacheName(acting).ending == ".vdb") {
                EXPECT_EQ(now.size(), made.size()) << l.name;
            } else {
                EXPECT_TRUE(now == made) << l.name << " differs from the cache as made";
            }
        }
    }

    static inline TempFolder* root_ = nullptr;
    static inline std::map<std::string, std::set<std::string>>* owned_ = nullptr;
    static inline bool made_ = false;
};

TEST_F(SimToolNeighbours, ANewRunBesideTheNeighboursFilesIsNotRefusedForThem)
{
    RunBounded(
        [] {
            for (const Neighbourhood& row : Neighbourhoods()) {
                SCOPED_TRACE(row.name);
                const fs::path folder = CopyOf(row.shot);
                for (const std::string& name : Owned(row.acting)) fs::remove(folder / name);
                const RunResult r = ActOn(folder, row.acting, Owned(row.acting), CacheOf(row.acting).make);
                EXPECT_EQ(r.exitCode, 0) << r.err;
                ExpectOwnOutput(folder, row.shot, row.acting);
                // It made again what it made beside them, and nothing else.
                EXPECT_EQ(NamesIn(folder), NamesIn(Made(row.shot)));
            }
        },
        std::chrono::seconds(900));
}

TEST_F(SimToolNeighbours, ANewRunOverItsOwnFilesIsRefusedForThoseAloneAndItsCommandRunsWithinTheJob)
{
    RunBounded(
        [] {
            for (const Neighbourhood& row : Neighbourhoods()) {
                SCOPED_TRACE(row.name);
                const fs::path folder = CopyOf(row.shot);
                const CacheName n(row.acting);
                const Cache& c = CacheOf(row.acting);
                const bool ownSnapshot = Owned(row.acting).count(n.Snapshot()) != 0;
                const Files all = FilesOf(folder);
                const RunResult r = Sim(At(FromFrame0(c.make), folder));
                EXPECT_EQ(r.exitCode, 2) << r.err;
                const std::string refused =
                    At("kvrsim: " + std::to_string(c.last) + " frames (@" + n.FrameName(1) + " to @" +
                           n.FrameName(c.last) + ")" +
                           (ownSnapshot ? " and the snapshot @" + n.Snapshot() : std::string()) +
                           " of an earlier run exist; a new run replaces them only with --yes; ",
                       folder);
                EXPECT_EQ(r.err.substr(0, refused.size()), refused) << r.err;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                EXPECT_TRUE(FilesOf(folder) == all) << "the refused run changed the folder";
                for (const auto& [name, bytes] : FilesOf(folder, Owned(row.acting)))
                    EXPECT_EQ(r.err.find((folder / name).string()), std::string::npos) << name;
                // A command it prints goes on from the cache's own snapshot, within the job's
                // frames; from its last frame the way on would lie past them, and none is printed.
                const std::vector<std::string> goOn = PrintedCommand(r.err, "; to go on from them: ");
                if (goOn.empty()) {
                    // The way on lies past the job: the command that made the frames is
                    // named instead, and given, it has nothing to do.
                    const std::vector<std::string> maker = PrintedCommand(r.err, " were made by another command: ");
                    ASSERT_FALSE(maker.empty()) << r.err;
                    const RunResult again = ActOn(folder, row.acting, Owned(row.acting), maker);
                    EXPECT_EQ(again.exitCode, 0) << r.err << again.err;
                    EXPECT_NE(again.err.find("nothing to simulate"), std::string::npos) << again.err;
                    EXPECT_TRUE(FilesOf(folder) == all) << "the named command changed the folder";
                    continue;
                }
                const RunResult ran = ActOn(folder, row.acting, Owned(row.acting), goOn);
                EXPECT_EQ(ran.exitCode, 0) << r.err << ran.err;
                ExpectOwnOutput(folder, row.shot, row.acting);
            }
        },
        std::chrono::seconds(900));
}

TEST_F(SimToolNeighbours, AYesRunRemovesOnlyWhatItsOwnRecordListed)
{
    RunBounded(
        [] {
            for (const Neighbourhood& row : Neighbourhoods()) {
                SCOPED_TRACE(row.name);
                const fs::path folder = CopyOf(row.shot);
                const CacheName n(row.acting);
                const Cache& c = CacheOf(row.acting);
                const bool ownSnapshot = Owned(row.acting).count(n.Snapshot()) != 0;
                const RunResult r = ActOn(folder, row.acting, Owned(row.acting), c.yes);
                EXPECT_EQ(r.exitCode, 0) << r.err;
                const std::string removed =
                    At("kvrsim: the earlier run's 1 frame (@" + n.FrameName(c.last) + ")" +
                           (ownSnapshot ? " and snapshot @" + n.Snapshot() + " were" : std::string(" was")) +
                           " removed: --yes replaces the cache\n",
                       folder);
                EXPECT_NE(r.err.find(removed), std::string::npos) << r.err;
                EXPECT_FALSE(fs::exists(folder / n.FrameName(c.last)));
                if (ownSnapshot) {
                    EXPECT_FALSE(fs::exists(folder / n.Snapshot()));
                }
                std::vector<int> kept;
                for (int frame = 1; frame < c.last; ++frame) kept.push_back(frame);
                EXPECT_EQ(ListedFrames(folder, row.acting), kept);
                ExpectOwnOutput(folder, row.shot, row.acting);
            }
        },
        std::chrono::seconds(900));
}

TEST_F(SimToolNeighbours, AResumeWritesOnlyItsOwnCache)
{
    RunBounded(
        [] {
            for (const Neighbourhood& row : Neighbourhoods()) {
                SCOPED_TRACE(row.name);
                const fs::path folder = CopyOf(row.shot);
                const std::vector<std::string>& resume = CacheOf(row.acting).resume;
                const RunResult r = ActOn(folder, row.acting, Owned(row.acting), resume);
                EXPECT_EQ(r.exitCode, 0) << r.err;
                const std::vector<int> frames = ListedFrames(folder, row.acting);
                EXPECT_FALSE(frames.empty());
                if (!frames.empty()) {
                    EXPECT_EQ(frames.back(), std::stoi(resume.back()));
                }
                ExpectOwnOutput(folder, row.shot, row.acting);
            }
        },
        std::chrono::seconds(900));
}

TEST_F(SimToolNeighbours, TheCleanupAfterAKilledRunLeavesTheNeighboursTemporaries)
{
    RunBounded(
        [] {
            for (const Neighbourhood& row : Neighbourhoods()) {
                SCOPED_TRACE(row.name);
                const fs::path folder = CopyOf(row.shot);
                for (const std::string& name : row.theirTemporaries) std::ofstream(folder / name) << "half a file";
                std::set<std::string> its = Owned(row.acting);
                if (!row.ownTemporary.empty()) {
                    std::ofstream(folder / row.ownTemporary) << "half a file";
                    its.insert(row.ownTemporary);
                }
                const RunResult r = ActOn(folder, row.acting, its, CacheOf(row.acting).resume);
                EXPECT_EQ(r.exitCode, 0) << r.err;
                if (row.ownTemporary.empty()) {
                    EXPECT_EQ(r.err.find("temporary"), std::string::npos) << r.err;
                } else {
                    EXPECT_FALSE(fs::exists(folder / row.ownTemporary));
                    EXPECT_NE(r.err.find("kvrsim: removed 1 temporary file that a stopped run left (" +
                                         (folder / row.ownTemporary).string() + ")\n"),
                              std::string::npos)
                        << r.err;
                }
                ExpectOwnOutput(folder, row.shot, row.acting);
            }
        },
        std::chrono::seconds(900));
}

TEST_F(SimToolNeighbours, ARunThatWouldWriteANeighboursFileIsRefusedAndWritesNothing)
{
    struct Refusal {
        std::string name;
        std::string shot;
        std::string acting;
        std::vector<std::string> args;
        std::string err;
    };
    const std::string pyroOver =
        "kvrsim: @pyro20001.kvc, which the run would write as its frame 20001, is frame 1 of @pyro2.kvc (recorded in "
        "@pyro2.kvc.kvrun): give the cache a name of its own\n";
    const std::vector<Refusal> rows = {
        {"a --yes run over frames named as the neighbour's", "p", "pyro.kvc",
         Join({"--out", "@pyro.kvc", "--frames", "20001", "20003", "--yes"}, kGrid), pyroOver},
        {"a resume that runs into them", "p", "pyro.kvc",
         {"--out", "@pyro.kvc", "--mode", "continue", "--from", "@pyro0003.kvc", "--frames", "4", "20002"}, pyroOver},
        {"a new run over them, with snapshots beside", "s", "shot.kvc",
         Join({"--out", "@shot.kvc", "--frames", "30002", "30003"}, kGrid),
         "kvrsim: @shot30002.kvc, which the run would write as its frame 30002, is frame 2 of @shot3.kvc (recorded in "
         "@shot3.kvc.kvrun): give the cache a name of its own\n"},
        {"a snapshot over the one of another format", "f", "p_.kvc",
         Join({"--out", "@p_.kvc", "--frames", "1", "3", "--snapshot-at", "2", "--yes"}, kGrid),
         "kvrsim: --snapshot-at 2 would write over @p_.kvs, the snapshot of @p_.vdb (recorded in @p_.vdb.kvrun): give "
         "the cache a name of its own\n"},
        {"a resume from the snapshot of another format", "f", "p_.kvc",
         {"--out", "@p_.kvc", "--mode", "continue", "--frames", "4", "4"},
         "kvrsim: @p_.kvs is the snapshot of @p_.vdb (recorded in @p_.vdb.kvrun), not a file of @p_.kvc; to go on "
         "from the run's last file: kvrsim --out @p_.kvc --mode continue --from @p_0003.kvc --frames 4 4\n"},
    };
    RunBounded(
        [&] {
            for (const Refusal& row : rows) {
                SCOPED_TRACE(row.name);
                const fs::path folder = CopyOf(row.shot);
                const Files all = FilesOf(folder);
                const RunResult r = Sim(At(row.args, folder));
                EXPECT_EQ(r.exitCode, 2);
                EXPECT_EQ(r.err, At(row.err, folder));
                EXPECT_TRUE(FilesOf(folder) == all) << "the refused run changed the folder";
                // A command it prints is accepted as printed.
                const std::vector<std::string> goOn = PrintedCommand(r.err, "; to go on from the run's last file: ");
                if (goOn.empty()) continue;
                const RunResult ran = ActOn(folder, row.acting, Owned(row.acting), goOn);
                EXPECT_EQ(ran.exitCode, 0) << ran.err;
                ExpectOwnOutput(folder, row.shot, row.acting);
            }
        },
        std::chrono::seconds(900));
}

// ---------------------------------------------------------------------------------------
// Neighbours that run at the same time.

/// The records of `bases` in `folder` that list a snapshot.
std::vector<std::string> SnapshotListers(const fs::path& folder, const std::vector<std::string>& bases)
{
    std::vector<std::string> listers;
    for (const std::string& base : bases) {
        if (!fs::exists(folder / (base + ".kvrun"))) continue;
        for (const Listed& l : ListedBy(folder, base))
            if (l.snapshot) listers.push_back(base);
    }
    return listers;
}

TEST(SimToolNeighbourRuns, OfTwoCachesThatShareASnapshotNameAndRunTogetherOneWritesIt)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::vector<std::string> both = {"smoke_.kvc", "smoke_.vdb"};

            // The first holds the snapshot's lock from its start, and has not written it yet.
            const fs::path a = f.path / "a";
            fs::create_directories(a);
            BackgroundRun first(
                kSim, Join({"--out", (a / "smoke_.kvc").string(), "--frames", "1", "100000", "--snapshot-at", "100000"},
                           kGrid));
            ASSERT_GT(first.pid, 0);
            ASSERT_TRUE(first.ReadUntil("frame 1: done")) << first.text;
            const RunResult held = Sim(
                Join({"--out", (a / "smoke_.vdb").string(), "--frames", "1", "100000", "--snapshot-at", "100000"},
                     kGrid));
            EXPECT_EQ(held.exitCode, 75);
            EXPECT_EQ(held.err, "kvrsim: " + (a / "smoke_.kvs").string() + " is being written by another kvrsim " +
                                    "(process " + std::to_string(first.pid) + ")" + kBusy);
            EXPECT_EQ(first.Stop(), 3) << first.err;
            // Nothing of the refused run's, and no snapshot: the folder holds the frames the
            // stopped run's record lists, and the record.
            std::set<std::string> stopped = {"smoke_.kvc.kvrun"};
            for (const Listed& l : ListedBy(a, "smoke_.kvc")) stopped.insert(l.name);
            EXPECT_EQ(NamesIn(a), stopped);
            ExpectAsListed(a, "smoke_.kvc");

            // Started together: whichever takes the snapshot's lock first writes it; the
            // other is refused before it writes anything, whether it meets the lock, the
            // snapshot being written, or the snapshot written.
            const fs::path b = f.path / "b";
            fs::create_directories(b);
            const std::string snapshot = (b / "smoke_.kvs").string();
            const std::vector<std::string> longRun =
                Join({"--out", (b / "smoke_.kvc").string(), "--frames", "1", "100000", "--snapshot-at", "1"}, kGrid);
            const std::vector<std::string> shortRun =
                Join({"--out", (b / "smoke_.vdb").string(), "--frames", "1", "3", "--snapshot-at", "1"}, kGrid);
            BackgroundRun together(kSim, longRun);
            ASSERT_GT(together.pid, 0);
            const RunResult second = Sim(shortRun);
            std::string winner, loser, loserErr;
            std::vector<std::string> loserArgs;
            if (second.exitCode == 0) {
                // The one in the background was refused on its own, before any frame.
                const bool ran = together.ReadUntil("frame ");
                EXPECT_FALSE(ran) << together.text;
                const int code = ran ? together.Stop() : together.Wait();
                EXPECT_TRUE(code == 2 || code == 75) << code << together.err;
                winner = "smoke_.vdb", loser = "smoke_.kvc", loserErr = together.err, loserArgs = longRun;
            } else {
                EXPECT_TRUE(second.exitCode == 2 || second.exitCode == 75) << second.err;
                EXPECT_TRUE(together.ReadUntil("frame 1: snapshot saved")) << together.text << together.err;
                EXPECT_EQ(together.Stop(), 3) << together.err;
                winner = "smoke_.kvc", loser = "smoke_.vdb", loserErr = second.err, loserArgs = shortRun;
            }
            const std::string winnerPath = (b / winner).string();
            const std::string lock = "kvrsim: " + snapshot + " is being written by another kvrsim";
            const std::string over = "kvrsim: --snapshot-at 1 would write over " + snapshot + ", the snapshot of " +
                                     winnerPath;
            const std::vector<std::string> refusals = {
                lock + kBusy,
                over + ", which another kvrsim is writing: give the cache a name of its own\n",
                over + " (recorded in " + winnerPath + ".kvrun): give the cache a name of its own\n"};
            const bool known = std::find(refusals.begin(), refusals.end(), loserErr) != refusals.end() ||
                               (loserErr.rfind(lock + " (process ", 0) == 0 && loserErr.ends_with(kBusy) &&
                                (winner == "smoke_.vdb" ||
                                 loserErr == lock + " (process " + std::to_string(together.pid) + ")" + kBusy));
            EXPECT_TRUE(known) << loserErr;
            // The snapshot is the winner's alone, as its record lists it.
            EXPECT_EQ(SnapshotListers(b, both), std::vector<std::string>{winner});
            ExpectAsListed(b, winner);
            EXPECT_FALSE(fs::exists(b / (loser + ".kvrun")));
            EXPECT_FALSE(fs::exists(Frame(b, "smoke_", 1, CacheName(loser).ending)));

            // The loser again, once the winner has ended: the snapshot is another cache's.
            const std::string bytes = ReadBytes(snapshot);
            const RunResult after = Sim(loserArgs);
            EXPECT_EQ(after.exitCode, 2);
            EXPECT_EQ(after.err, over + " (recorded in " + winnerPath + ".kvrun): give the cache a name of its own\n");
            EXPECT_TRUE(ReadBytes(snapshot) == bytes);
            EXPECT_EQ(SnapshotListers(b, both), std::vector<std::string>{winner});
            ExpectAsListed(b, winner);
        },
        std::chrono::seconds(900));
}

/// The lock of `base` held as a running kvrsim holds it: an flock on base + ".lock",
/// which holds the holder's process id.
struct HeldLock {
    std::string path;
    int fd = -1;
    explicit HeldLock(const fs::path& base) : path(base.string() + ".lock")
    {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            fd = -1;
        }
        const std::string pid = std::to_string(getpid()) + "\n";
        if (fd >= 0 && write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
            close(fd);
            fd = -1;
        }
    }
    ~HeldLock()
    {
        if (fd < 0) return;
        unlink(path.c_str());
        close(fd);
    }
};

// The moment of a run of smoke_.kvc with --snapshot-at 1 between the save of its
// snapshot and the record's line for it (frame 1 listed, the snapshot there, both locks
// held), which a run of smoke_.vdb started together may meet: held here, so that it is
// met every time.
TEST(SimToolNeighbourRuns, ASnapshotThatARunningNeighbourHasJustSavedIsNotAnEarlierRunsFile)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path a = f.path / "a", s = f.path / "s";
            const RunResult snapshotRun =
                Sim(Join({"--out", (s / "smoke_.kvc").string(), "--frames", "1", "1", "--snapshot-at", "1"}, kGrid));
            ASSERT_EQ(snapshotRun.exitCode, 0) << snapshotRun.err;
            ASSERT_EQ(Sim(Join({"--out", (a / "smoke_.kvc").string(), "--frames", "1", "1"}, kGrid)).exitCode, 0);
            fs::copy_file(s / "smoke_.kvs", a / "smoke_.kvs");
            const HeldLock cache(a / "smoke_.kvc"), snapshot(a / "smoke_.kvs");
            ASSERT_GE(cache.fd, 0);
            ASSERT_GE(snapshot.fd, 0);
            const Files before = FilesOf(a);
            const RunResult r =
                Sim(Join({"--out", (a / "smoke_.vdb").string(), "--frames", "1", "3", "--snapshot-at", "1"}, kGrid));
            EXPECT_EQ(r.exitCode, 75);
            EXPECT_EQ(r.err, "kvrsim: " + (a / "smoke_.kvs").string() +
                                 " is being written by another kvrsim (process " + std::to_string(getpid()) + ")" + kBusy);
            EXPECT_TRUE(FilesOf(a) == before) << "the refused run changed the folder";
            // A new run of smoke_.vdb that leaves the snapshot alone is not refused for it:
            // it is no earlier run's of this cache, and no run of smoke_.vdb could go on from it.
            const RunResult beside = Sim(Join({"--out", (a / "smoke_.vdb").string(), "--frames", "1", "3"}, kGrid));
            EXPECT_EQ(beside.exitCode, 0);
            EXPECT_EQ(beside.err, "");
            ExpectKept(a, before);
            EXPECT_TRUE(SnapshotListers(a, {"smoke_.kvc", "smoke_.vdb"}).empty());
        },
        std::chrono::seconds(900));
}

TEST(SimToolNeighbourRuns, ARunBesideANeighbourBeingSimulatedLeavesEveryFileOfIt)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path a = f.path / "a";
            const std::string pyro = (a / "pyro.kvc").string();
            ASSERT_EQ(Sim(Join({"--out", pyro, "--frames", "1", "5"}, kGrid)).exitCode, 0);
            std::vector<std::string> made;
            for (int frame = 1; frame <= 3; ++frame) made.push_back(ReadBytes(Frame(a, "pyro", frame)));

            // pyro2 holds its lock, and writes frames named as pyro's 20001 on.
            BackgroundRun pyro2(kSim,
                                Join({"--out", (a / "pyro2.kvc").string(), "--frames", "1", "100000"}, kGrid));
            ASSERT_GT(pyro2.pid, 0);
            ASSERT_TRUE(pyro2.ReadUntil("frame 3: done")) << pyro2.text;

            const RunResult over = Sim(Join({"--out", pyro, "--frames", "20001", "20001", "--yes"}, kGrid));
            EXPECT_EQ(over.exitCode, 2);
            EXPECT_EQ(over.err, "kvrsim: " + Frame(a, "pyro", 20001) +
                                    ", which the run would write as its frame 20001, is frame 1 of " +
                                    (a / "pyro2.kvc").string() +
                                    ", which another kvrsim is writing: give the cache a name of its own\n");
            EXPECT_FALSE(fs::exists(a / "pyro.kvc.lock"));

            // --yes removes what pyro's record lists outside its range, and counts nothing else.
            const RunResult yes = Sim(Join({"--out", pyro, "--frames", "1", "3", "--yes"}, kGrid));
            EXPECT_EQ(yes.exitCode, 0) << yes.err;
            EXPECT_EQ(yes.err, "kvrsim: the earlier run's 2 frames (" + Frame(a, "pyro", 4) + " to " +
                                   Frame(a, "pyro", 5) + ") were removed: --yes replaces the cache\n");
            // A resume names no frame of pyro2's as one it replaces or leaves after it.
            const RunResult resume = Sim(Join(
                {"--out", pyro, "--mode", "continue", "--from", Frame(a, "pyro", 3), "--frames", "4", "4"}, kGrid));
            EXPECT_EQ(resume.exitCode, 0) << resume.err;
            EXPECT_EQ(resume.err, "");

            EXPECT_EQ(pyro2.Stop(), 3) << pyro2.err;
            // Every frame pyro2's record lists is there as it wrote it, from its first on.
            const std::vector<int> theirs = ListedFrames(a, "pyro2.kvc");
            ASSERT_GE(theirs.size(), 3u);
            for (size_t i = 0; i < theirs.size(); ++i) EXPECT_EQ(theirs[i], static_cast<int>(i) + 1);
            ExpectAsListed(a, "pyro2.kvc");
            EXPECT_EQ(ListedFrames(a, "pyro.kvc"), (std::vector<int>{1, 2, 3, 4}));
            ExpectAsListed(a, "pyro.kvc");
            for (int frame = 1; frame <= 3; ++frame)
                EXPECT_TRUE(ReadBytes(Frame(a, "pyro", frame)) == made[frame - 1]) << frame;
            EXPECT_FALSE(fs::exists(Frame(a, "pyro", 5)));
        },
        std::chrono::seconds(900));
}

}  // namespace KVR_UNITY_ID
