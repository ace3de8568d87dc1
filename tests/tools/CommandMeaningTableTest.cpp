// A command is one meaning however it is spelled. A farm's job of two chunks is run once,
// and the folder it leaves is taken in six states (before the chunk, the chunk killed
// after some of its writes, the job finished, then a frame of the chunk's removed, that
// frame replaced by another frame's bytes, the snapshot removed). In each state the chunk
// is given in every spelling of its one meaning: settings in another order or given
// twice, a default given, a value written otherwise, the default --from written out, the
// step threads given or resolved, the paths through a link, through `..` or relative to
// the cache's folder. Every spelling must end as the canonical one does (its exit code
// and the folder's files byte for byte), and every command kvrsim prints as the way on is
// run as printed: it must be accepted, stay inside the job's frames and keep the job's
// files as the job wrote them.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimJobFixture.h"
#include "support/PrintedCommand.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using namespace simjob;

enum StateIndex { kNotBegun, kKilled, kFinished, kFrameRemoved, kFrameReplaced, kSnapshotRemoved, kStateCount };
const char* const kStateNames[kStateCount] = {"not begun",         "killed after some writes",
                                              "the job finished",  "a frame of the chunk removed",
                                              "a frame of the chunk replaced", "the snapshot removed"};

struct Spelling {
    std::string name;
    Command command;
};

/// One mode's table: the job's commands before and after the chunk under test (in their
/// canonical spelling) and the chunk's spellings, the canonical one first.
struct Job {
    std::string name;
    std::vector<Command> before, after;
    std::vector<Spelling> rows;
    int first = 1, last = 6;            ///< the frames of the job
    int chunkFirst = 1, chunkLast = 3;  ///< the frames of the chunk under test
    std::string touched;                ///< a frame of the chunk, below {W}
    std::string donor;                  ///< the frame whose bytes replace it
    std::string snapshot;               ///< the snapshot the job leaves, below {W}
    int killAfter = 0;                  ///< the chunk is killed after this write
};

/// Links a spelling reaches the caches through: L is K, E is D.
void MakeLinks(const fs::path& w)
{
    std::error_code ignored;
    fs::create_directory_symlink("K", w / "L", ignored);
    fs::create_directory_symlink("D", w / "E", ignored);
}

/// The record beside a frame or snapshot at `rel` (below w) that lists it, if any.
bool ListedByARecord(const fs::path& w, const std::string& rel, const std::string& bytes)
{
    const fs::path file = w / rel;
    const std::string name = file.filename().string();
    const int frame = FrameNumber(name);
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        if (!e.path().filename().string().ends_with(".kvrun")) continue;
        const Listed listed = ReadRecord(e.path());
        if (frame >= 0 ? listed.Lists(frame, bytes) : listed.ListsSnapshot(bytes)) return true;
    }
    return false;
}

bool IsCacheFile(const std::string& rel)
{
    const std::string name = fs::path(rel).filename().string();
    return FrameNumber(name) >= 0 || (name.ends_with(".kvs") && name[0] != '.');
}

/// After a printed command ran: the job's frames (and, once the job had finished, its
/// snapshot) that are there are the job's bytes, unless the line said the frames would
/// differ, and each is listed by the record beside it.
std::string JobFilesKept(const fs::path& w, const Tree& job, bool snapshotsToo, bool saidTheyDiffer)
{
    std::string text;
    const Tree now = TreeOf(w);
    for (const auto& [rel, bytes] : now) {
        if (!IsCacheFile(rel)) continue;
        const bool snapshot = rel.ends_with(".kvs");
        const auto it = job.find(rel);
        if (it == job.end()) {
            if (FrameNumber(fs::path(rel).filename().string()) >= 0) text += "  a frame outside the job: " + rel + "\n";
            continue;
        }
        if (!saidTheyDiffer && (!snapshot || snapshotsToo) && bytes != it->second)
            text += "  " + rel + " is not the job's\n";
        if (!ListedByARecord(w, rel, bytes)) text += "  " + rel + " is listed by no record\n";
    }
    return text;
}

/// Runs every command the run printed, as printed, from the run's working folder.
void RunPrintedCommands(const Job& job, const RunResult& r, const std::string& cwd, const fs::path& w,
                        const Tree& jobTree, bool snapshotsToo)
{
    for (const PrintedCommand& p : PrintedCommands(r.err)) {
        SCOPED_TRACE("printed: " + p.text);
        EXPECT_TRUE(p.readable) << "a shell cannot read the printed command\n" << p.line;
        const auto [a, b] = FramesOf(p.args);
        EXPECT_TRUE(a >= job.first && b <= job.last && a <= b)
            << "the printed command leaves the job's frames " << job.first << " to " << job.last << "\n"
            << p.line;
        if (!p.readable) continue;
        const RunResult q = RunSim(p.args, cwd);
        EXPECT_TRUE(Clean(q) && q.exitCode == 0) << "the printed command is not accepted as printed: " << Told(q);
        if (q.exitCode != 0) continue;
        const bool differ = p.line.find("will differ") != std::string::npos;
        EXPECT_EQ(JobFilesKept(w, jobTree, snapshotsToo, differ), "")
            << "after the printed command; it said:\n"
            << q.err;
    }
}

/// Whether an exit-0 ending left the files it must: the chunk's own frames are there and
/// every frame and snapshot there is the job's (or the chunk's, before the job finished).
std::string RightFiles(const Job& job, const Tree& got, const Tree& want)
{
    std::string text;
    for (const auto& [rel, bytes] : got) {
        if (!IsCacheFile(rel)) continue;
        const auto it = want.find(rel);
        if (it == want.end()) text += "  extra " + rel + "\n";
        else if (it->second != bytes) text += "  wrong bytes in " + rel + "\n";
    }
    for (const auto& [rel, bytes] : want) {
        const int f = FrameNumber(fs::path(rel).filename().string());
        if (f >= job.chunkFirst && f <= job.chunkLast && rel.starts_with(fs::path(job.touched).parent_path().string()) &&
            !got.count(rel))
            text += "  missing " + rel + "\n";
    }
    return text;
}

/// What one cell ended with, before the commands it printed ran.
struct Outcome {
    int exitCode = -1;
    Tree tree;
    std::string err;
};

/// `tree` with the step threads a journal line names left out of its words: a record
/// keeps whether a command gave its count, which is no part of what it means when the
/// count is the one it runs on.
Tree ThreadsAsGivenLeftOut(Tree tree)
{
    static const std::regex given(R"( --threads [0-9]+( |$))");
    for (auto& [name, bytes] : tree) {
        if (name.size() <= 6 || name.compare(name.size() - 6, 6, ".kvrun") != 0) continue;
        std::istringstream lines(bytes);
        std::string line, kept;
        while (std::getline(lines, line)) {
            if (line.rfind("task ", 0) == 0 || line.rfind("done ", 0) == 0) line = std::regex_replace(line, given, "$1");
            kept += line + "\n";
        }
        bytes = kept;
    }
    return tree;
}

/// One cell: the state copied to `w`, the spelling run there, then the commands it
/// printed. Compared with the canonical spelling's outcome unless this is it.
Outcome RunCell(const Job& job, int s, const fs::path& state, const fs::path& w, const Spelling& spelling,
                const Outcome* canonical, const Tree& expected, const Tree& jobTree)
{
    const std::vector<std::string> args = Expand(spelling.command.args, w);
    const std::string cwd = Expand(spelling.command.cwd, w);
    SCOPED_TRACE(job.name + "; state: " + kStateNames[s] + "; row: " + spelling.name + ": " + Shown(args, cwd));
    CopyFolder(state, w);
    MakeLinks(w);
    const RunResult r = RunSim(args, cwd, 0, spelling.command.oneCpu);
    Outcome o{r.exitCode, TreeOf(w), r.err};
    EXPECT_TRUE(Clean(r)) << Told(r);
    if (!Clean(r)) return o;
    if (canonical == nullptr) {
        // No exit 0 with a wrong cache.
        if (r.exitCode == 0) {
            EXPECT_EQ(RightFiles(job, o.tree, expected), "")
                << "the canonical command ended 0 with files that are not the job's: " << Told(r);
        }
    } else {
        EXPECT_EQ(r.exitCode, canonical->exitCode) << "another exit than the canonical spelling's; this one: " << Told(r)
                                                   << "the canonical one's stderr:\n"
                                                   << canonical->err;
        EXPECT_EQ(Differences(ThreadsAsGivenLeftOut(canonical->tree), ThreadsAsGivenLeftOut(o.tree)), "")
            << "other files than the canonical spelling left (- canonical, + this one); this one: " << Told(r)
            << "the canonical one's stderr:\n"
            << canonical->err;
    }
    RunPrintedCommands(job, r, cwd, w, jobTree, s >= kFinished);
    return o;
}

/// How many cells run side by side: the processors this process may use, at most 4.
unsigned Workers()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::clamp(CPU_COUNT(&set), 1, 4));
}

void RunTable(const Job& job, const fs::path& root)
{
    SCOPED_TRACE(job.name);
    const fs::path w = root / "w", states = root / "states";
    fs::create_directories(states);
    auto state = [&](int s) { return states / std::to_string(s); };

    // The states, each made once by the job's own commands.
    fs::remove_all(w);
    for (const char* folder : {"K", "B", "D"}) fs::create_directories(w / folder);
    for (const Command& c : job.before) {
        const RunResult r = RunSim(c, w);
        ASSERT_EQ(r.exitCode, 0) << Shown(Expand(c.args, w)) << "\n" << Told(r);
    }
    CopyFolder(w, state(kNotBegun));
    const Command& canonical = job.rows.front().command;
    {
        const RunResult killed = RunSim(canonical, w, job.killAfter);
        ASSERT_EQ(killed.signal, SIGKILL) << "the chunk made fewer than " << job.killAfter
                                          << " writes: choose an earlier kill\n"
                                          << Told(killed);
        CopyFolder(w, state(kKilled));
    }
    CopyFolder(state(kNotBegun), w);
    {
        const RunResult r = RunSim(canonical, w);
        ASSERT_EQ(r.exitCode, 0) << Told(r);
    }
    const Tree afterChunk = TreeOf(w);
    for (const Command& c : job.after) {
        const RunResult r = RunSim(c, w);
        ASSERT_EQ(r.exitCode, 0) << Shown(Expand(c.args, w)) << "\n" << Told(r);
    }
    const Tree jobTree = TreeOf(w);
    CopyFolder(w, state(kFinished));
    CopyFolder(w, state(kFrameRemoved));
    ASSERT_TRUE(fs::remove(state(kFrameRemoved) / job.touched));
    CopyFolder(w, state(kFrameReplaced));
    ASSERT_NE(ReadBytes(w / job.donor), ReadBytes(w / job.touched));
    WriteBytes(state(kFrameReplaced) / job.touched, ReadBytes(w / job.donor));
    CopyFolder(w, state(kSnapshotRemoved));
    ASSERT_TRUE(fs::remove(state(kSnapshotRemoved) / job.snapshot));

    // The canonical spelling in every state first, then every other cell, side by side
    // in folders of their own (a record names no folder of the machine, so the files of
    // a cell do not depend on where it ran).
    std::vector<Outcome> canonicalOutcome(kStateCount);
    for (int s = 0; s < kStateCount; ++s)
        canonicalOutcome[s] = RunCell(job, s, state(s), w, job.rows.front(), nullptr,
                                      s <= kKilled ? afterChunk : jobTree, jobTree);
    std::vector<std::pair<int, size_t>> cells;
    for (int s = 0; s < kStateCount; ++s)
        for (size_t row = 1; row < job.rows.size(); ++row) cells.emplace_back(s, row);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < Workers(); ++t)
        workers.emplace_back([&, t] {
            const fs::path mine = root / ("w" + std::to_string(t));
            for (size_t i; (i = next++) < cells.size();) {
                const auto [s, row] = cells[i];
                RunCell(job, s, state(s), mine, job.rows[row], &canonicalOutcome[s], jobTree, jobTree);
            }
        });
    for (std::thread& t : workers) t.join();
}

const std::vector<std::string> kSettings = {"--set", "vorticityAmount=0.9", "--set",
                                            "temperatureDissipationFactor=6"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// The job: frames 1 to 3 with a snapshot at 3, then a continue chunk to 6.
Job StartJob()
{
    Job job;
    job.name = "the start chunk";
    job.chunkFirst = 1;
    job.chunkLast = 3;
    job.touched = "K/p_0002.kvc";
    job.donor = "K/p_0001.kvc";
    job.snapshot = "K/p_.kvs";
    job.killAfter = 9;
    job.after = {{{"--out", "{W}/K/p_.kvc", "--mode", "continue", "--frames", "4", "6", "--snapshot-at", "6"}}};
    const std::vector<std::string> grid = {"--size", "8", "8", "8", "--threads", "1"};
    job.rows = {
        {"canonical", {Join(Join({"--out", "{W}/K/p_.kvc", "--frames", "1", "3"}, grid),
                            Join(kSettings, {"--snapshot-at", "3"}))}},
        {"options and settings in another order",
         {{"--snapshot-at", "3", "--set", "temperatureDissipationFactor=6", "--threads", "1", "--set",
           "vorticityAmount=0.9", "--frames", "1", "3", "--size", "8", "8", "8", "--out", "{W}/K/p_.kvc"}}},
        {"a setting given twice, the last value the canonical one",
         {Join(Join({"--out", "{W}/K/p_.kvc", "--frames", "1", "3", "--set", "vorticityAmount=2"}, grid),
               Join(kSettings, {"--snapshot-at", "3", "--set", "temperatureDissipationFactor=6"}))}},
        {"defaults given: --mode start, --voxel 1, --skip none, solverType=0",
         {Join(Join({"--out", "{W}/K/p_.kvc", "--mode", "start", "--frames", "1", "3", "--voxel", "1", "--skip",
                     "none", "--set", "solverType=0"},
                    grid),
               Join(kSettings, {"--snapshot-at", "3"}))}},
        {"values written otherwise: 0.90 for 0.9, 6.0 for 6",
         {Join(Join({"--out", "{W}/K/p_.kvc", "--frames", "1", "3"}, grid),
               {"--set", "vorticityAmount=0.90", "--set", "temperatureDissipationFactor=6.0", "--snapshot-at", "3"})}},
        {"no --threads, on a node that resolves 1",
         {Join({"--out", "{W}/K/p_.kvc", "--frames", "1", "3", "--size", "8", "8", "8"},
               Join(kSettings, {"--snapshot-at", "3"})),
          "", true}},
        {"the cache through .. and a link to its folder",
         {Join(Join({"--out", "{W}/D/../L/p_.kvc", "--frames", "1", "3"}, grid),
               Join(kSettings, {"--snapshot-at", "3"}))}},
        {"the cache relative to its own folder",
         {Join(Join({"--out", "p_.kvc", "--frames", "1", "3"}, grid), Join(kSettings, {"--snapshot-at", "3"})),
          "{W}/K"}},
    };
    return job;
}

/// The continue chunk of the same job, in `ext` (.kvc or .vdb).
Job ContinueJob(const std::string& ext, bool everyRow)
{
    Job job;
    const std::string out = "{W}/K/p_" + ext;
    job.name = "the continue chunk, " + ext;
    job.chunkFirst = 4;
    job.chunkLast = 6;
    job.touched = "K/p_0005" + ext;
    job.donor = "K/p_0004" + ext;
    job.snapshot = "K/p_.kvs";
    job.killAfter = 9;
    job.before = {{Join(Join({"--out", out, "--frames", "1", "3", "--size", "8", "8", "8", "--threads", "1"}, kSettings),
                        {"--snapshot-at", "3"})}};
    const std::vector<std::string> head = {"--out", out, "--mode", "continue", "--frames", "4", "6"};
    job.rows = {{"canonical", {Join(head, {"--snapshot-at", "6"})}}};
    if (!everyRow) {
        job.rows.push_back({"in another order, --from written out, the recorded settings and threads given",
                            {{"--snapshot-at", "6", "--set", "temperatureDissipationFactor=6.0", "--threads", "1",
                              "--from", "{W}/K/p_.kvs", "--frames", "4", "6", "--set", "vorticityAmount=0.90",
                              "--mode", "continue", "--out", out}}});
        return job;
    }
    const std::vector<Spelling> more = {
        {"options in another order", {{"--snapshot-at", "6", "--frames", "4", "6", "--mode", "continue", "--out", out}}},
        {"the recorded settings given, in another order, one twice",
         {Join(head, {"--set", "temperatureDissipationFactor=6", "--set", "vorticityAmount=2", "--set",
                      "vorticityAmount=0.9", "--snapshot-at", "6"})}},
        {"a setting given at the scene's default: solverType=0",
         {Join(head, {"--set", "solverType=0", "--snapshot-at", "6"})}},
        {"a recorded value written otherwise: 0.90 for 0.9",
         {Join(head, {"--set", "vorticityAmount=0.90", "--snapshot-at", "6"})}},
        {"--from written out: the snapshot beside --out", {Join(head, {"--from", "{W}/K/p_.kvs", "--snapshot-at", "6"})}},
        {"the recorded threads given", {Join(head, {"--threads", "1", "--snapshot-at", "6"})}},
        {"the cache through a link, --from through ..",
         {{"--out", "{W}/L/p_" + ext, "--mode", "continue", "--from", "{W}/D/../K/p_.kvs", "--frames", "4", "6",
           "--snapshot-at", "6"}}},
        {"the cache and --from relative to the cache's folder",
         {{"--out", "p_" + ext, "--mode", "continue", "--from", "p_.kvs", "--frames", "4", "6", "--snapshot-at", "6"},
          "{W}/K"}},
    };
    job.rows.insert(job.rows.end(), more.begin(), more.end());
    return job;
}

/// An Extra Detail job over a base of six frames: a detail chunk to 3, then the
/// detail-continue chunk to 6 under test.
Job DetailJob()
{
    Job job;
    job.name = "the detail-continue chunk";
    job.chunkFirst = 4;
    job.chunkLast = 6;
    job.touched = "D/d_0005.kvc";
    job.donor = "D/d_0004.kvc";
    job.snapshot = "D/d_.kvs";
    job.killAfter = 9;
    job.before = {
        {Join({"--out", "{W}/B/p_.kvc", "--frames", "1", "6", "--size", "8", "8", "8", "--threads", "1", "--set",
               "eigMode=1"},
              kSettings)},
        {{"--out", "{W}/B/p_.kvc", "--mode", "detail", "--detail-out", "{W}/D/d_.kvc", "--factor", "2", "--frames",
          "1", "3", "--snapshot-at", "3", "--threads", "1"}}};
    const std::vector<std::string> head = {"--out",    "{W}/B/p_.kvc", "--mode", "detail-continue", "--detail-out",
                                           "{W}/D/d_.kvc", "--frames", "4",      "6"};
    job.rows = {
        {"canonical", {Join(head, {"--snapshot-at", "6"})}},
        {"options in another order",
         {{"--frames", "4", "6", "--snapshot-at", "6", "--detail-out", "{W}/D/d_.kvc", "--mode", "detail-continue",
           "--out", "{W}/B/p_.kvc"}}},
        {"the recorded settings given, in another order, one twice",
         {Join(head, {"--set", "temperatureDissipationFactor=6", "--set", "vorticityAmount=3", "--set",
                      "eigMode=1", "--set", "vorticityAmount=0.9", "--snapshot-at", "6"})}},
        // One row for both (each has its own in the continue table): a detail chunk costs
        // several times a plain one.
        {"a setting given at the scene's default (solverType=0), a recorded value written otherwise (0.90)",
         {Join(head, {"--set", "solverType=0", "--set", "vorticityAmount=0.90", "--snapshot-at", "6"})}},
        {"the recorded threads given", {Join(head, {"--threads", "1", "--snapshot-at", "6"})}},
        {"the detail cache through a link, the base through ..",
         {{"--out", "{W}/K/../B/p_.kvc", "--mode", "detail-continue", "--detail-out", "{W}/E/d_.kvc", "--frames", "4",
           "6", "--snapshot-at", "6"}}},
        {"both relative to the detail cache's folder",
         {{"--out", "../B/p_.kvc", "--mode", "detail-continue", "--detail-out", "d_.kvc", "--frames", "4", "6",
           "--snapshot-at", "6"},
          "{W}/D"}},
    };
    return job;
}

constexpr auto kLimit = std::chrono::seconds(1200);

TEST(CommandMeaningTable, EverySpellingOfTheStartChunkEndsAsTheCanonicalOne)
{
    RunBounded(
        [] {
            Scratch f("meaning-start");
            RunTable(StartJob(), f.path);
        },
        kLimit);
}

TEST(CommandMeaningTable, EverySpellingOfTheContinueChunkEndsAsTheCanonicalOne)
{
    RunBounded(
        [] {
            Scratch f("meaning-continue");
            RunTable(ContinueJob(".kvc", true), f.path);
        },
        kLimit);
}

TEST(CommandMeaningTable, TheContinueChunkOfAVdbCacheSpelledOtherwiseEndsAsTheCanonicalOne)
{
    RunBounded(
        [] {
            Scratch f("meaning-vdb");
            RunTable(ContinueJob(".vdb", false), f.path);
        },
        kLimit);
}

TEST(CommandMeaningTable, EverySpellingOfTheDetailContinueChunkEndsAsTheCanonicalOne)
{
    RunBounded(
        [] {
            Scratch f("meaning-detail");
            RunTable(DetailJob(), f.path);
        },
        kLimit);
}

}  // namespace KVR_UNITY_ID
