// People between a farm's tasks. A job of three chunks (12 frames) is run whole; then a
// person touches its folder as people do (removes the record, redoes a chunk with another
// setting, gives the start again with --yes, damages the record, removes frames,
// restores a base frame from the wrong backup, lists another cache's snapshot in a
// record), the farm gives each chunk once more, and every command kvrsim prints is run
// once, as printed. Every printed command must be accepted and stay inside the job's
// frames, and the folder must end as the job's bytes or exactly as the lines said.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SimJobFixture.h"
#include "tools/kvrsim/RunRecord.h"
#include "support/PrintedCommand.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using namespace simjob;

/// One run of a row: what was given, and what kvrsim answered.
struct Ran {
    std::string label;  ///< "chunk 2 given again", "printed by chunk 1: ..."
    std::vector<std::string> args;
    std::string cwd;
    RunResult r;
    bool printed = false;
    std::string printedIn;  ///< the line that printed it
};

/// What a row did, for its own expectations.
struct Story {
    fs::path w;
    Tree job;      ///< the uninterrupted job's files
    Tree touched;  ///< the folder right after the person's touch
    std::vector<Ran> runs;

    std::string Told() const
    {
        std::string text;
        for (const Ran& r : runs)
            text += "  " + r.label + ": " + Shown(r.args, r.cwd) + "\n    -> " + simjob::Told(r.r) + "\n";
        return text;
    }
    const Ran* Find(const std::string& label) const
    {
        for (const Ran& r : runs)
            if (r.label == label) return &r;
        return nullptr;
    }
};

struct Row {
    std::string name;
    bool detail = false;  ///< the Extra Detail job instead of the plain one
    /// How many of the job's commands run before the touch (all when negative).
    int before = -1;
    /// What the person does to the folder below {W} (running kvrsim too).
    std::function<void(const fs::path& w)> touch;
    /// The commands given after the touch, in order: indices of the job's commands,
    /// and (as -1 - i) the row's own commands.
    std::vector<int> sequence;
    std::vector<Command> own;
    std::function<void(const Story&)> expect;
};

const std::vector<std::string> kGrid = {"--size", "8", "8", "8", "--threads", "1"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// The plain job: three chunks of four frames, each with a snapshot at its end.
std::vector<Command> PlainJob()
{
    return {{Join({"--out", "{W}/K/p_.kvc", "--frames", "1", "4", "--set", "vorticityAmount=0.9", "--snapshot-at", "4"},
                  kGrid)},
            {{"--out", "{W}/K/p_.kvc", "--mode", "continue", "--frames", "5", "8", "--snapshot-at", "8"}},
            {{"--out", "{W}/K/p_.kvc", "--mode", "continue", "--frames", "9", "12", "--snapshot-at", "12"}}};
}

/// The Extra Detail job: a base of eight frames, then two detail chunks of four.
std::vector<Command> DetailJob()
{
    return {{Join({"--out", "{W}/B/p_.kvc", "--frames", "1", "8", "--set", "eigMode=1"}, kGrid)},
            {{"--out", "{W}/B/p_.kvc", "--mode", "detail", "--detail-out", "{W}/D/d_.kvc", "--factor", "2",
              "--frames", "1", "4", "--snapshot-at", "4", "--threads", "1"}},
            {{"--out", "{W}/B/p_.kvc", "--mode", "detail-continue", "--detail-out", "{W}/D/d_.kvc", "--frames", "5",
              "8", "--snapshot-at", "8"}}};
}

void Must(const Command& c, const fs::path& w)
{
    const RunResult r = RunSim(c, w);
    ASSERT_EQ(r.exitCode, 0) << Shown(Expand(c.args, w), c.cwd) << "\n" << Told(r);
}

/// Runs a row: the job (or its first commands), the touch, then the sequence, each
/// command's printed commands run once as printed (and theirs).
void RunRow(const Row& row, const fs::path& root, const Tree& jobTree)
{
    SCOPED_TRACE(row.name);
    const fs::path w = root / "w";
    const std::vector<Command> job = row.detail ? DetailJob() : PlainJob();
    const int last = row.detail ? 8 : 12;
    if (row.before < 0) {
        CopyFolder(root / "job", w);  // the finished job, made once at this same path
    } else {
        fs::remove_all(w);
        for (const char* folder : {"K", "B", "D"}) fs::create_directories(w / folder);
        for (size_t i = 0; i < static_cast<size_t>(row.before); ++i) {
            Must(job[i], w);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    row.touch(w);
    if (::testing::Test::HasFatalFailure()) return;

    Story story;
    story.w = w;
    story.job = jobTree;
    story.touched = TreeOf(w);
    std::set<std::string> printedOnce;
    // By value: the runs it adds may move the one that printed the commands.
    std::function<void(Ran, int)> followPrinted = [&](Ran by, int depth) {
        for (const PrintedCommand& p : PrintedCommands(by.r.err)) {
            SCOPED_TRACE("printed by " + by.label + ": " + p.text);
            EXPECT_TRUE(p.readable) << "a shell cannot read the printed command\n" << p.line;
            const auto [a, b] = FramesOf(p.args);
            EXPECT_TRUE(a >= 1 && b <= last && a <= b)
                << "the printed command leaves the job's frames 1 to " << last << "\n"
                << p.line << "\n"
                << story.Told();
            if (!p.readable || !printedOnce.insert(by.cwd + "\n" + p.text).second) continue;
            Ran ran{"printed by " + by.label, p.args, by.cwd, RunSim(p.args, by.cwd), true, p.line};
            EXPECT_TRUE(Clean(ran.r) && ran.r.exitCode == 0)
                << "the printed command is not accepted as printed: " << Told(ran.r) << "it was printed in:\n"
                << p.line;
            story.runs.push_back(ran);
            if (depth < 2) followPrinted(story.runs.back(), depth + 1);
        }
    };
    for (const int i : row.sequence) {
        const Command& c = i >= 0 ? job[static_cast<size_t>(i)] : row.own[static_cast<size_t>(-1 - i)];
        const std::string label =
            i >= 0 ? "chunk " + std::to_string(i + 1) + " given again" : "the person's command " + std::to_string(-i);
        Ran ran{label, Expand(c.args, w), Expand(c.cwd, w), RunSim(c, w), false, ""};
        EXPECT_TRUE(Clean(ran.r)) << label << ": " << Told(ran.r);
        story.runs.push_back(ran);
        followPrinted(story.runs.back(), 0);
    }
    // No frame of the job's caches past the job's frames, whatever was run.
    for (const auto& [rel, bytes] : TreeOf(w)) {
        const int f = FrameNumber(fs::path(rel).filename().string());
        EXPECT_FALSE(f > last || f == 0) << rel << " is past the job's frames\n" << story.Told();
    }
    row.expect(story);
}

/// The job's frames and snapshots (not its records) in `got` that are not its bytes, and
/// those missing; empty when every one is there as the job wrote it.
std::string NotTheJobs(const Tree& job, const Tree& got, const std::string& folder)
{
    std::string text;
    for (const auto& [rel, bytes] : job) {
        if (!rel.starts_with(folder + "/") || rel.ends_with(".kvrun") || rel.ends_with(".lock")) continue;
        const auto it = got.find(rel);
        if (it == got.end()) text += "  missing " + rel + "\n";
        else if (it->second != bytes) text += "  not the job's: " + rel + "\n";
    }
    return text;
}

std::string Unchanged(const Tree& was, const Tree& got, const std::string& folder)
{
    Tree a, b;
    for (const auto& [rel, bytes] : was)
        if (rel.starts_with(folder + "/") && !rel.ends_with(".lock")) a[rel] = bytes;
    for (const auto& [rel, bytes] : got)
        if (rel.starts_with(folder + "/") && !rel.ends_with(".lock")) b[rel] = bytes;
    return Differences(a, b);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// A run of the row's story by its label; fails the test when it did not run.
const Ran& RunOf(const Story& s, const std::string& label)
{
    static const Ran none;
    const Ran* r = s.Find(label);
    EXPECT_NE(r, nullptr) << label << " did not run\n" << s.Told();
    return r ? *r : none;
}

std::string Record(const fs::path& w) { return (w / "K" / "p_.kvc.kvrun").string(); }

/// Case 5: without its record kvrsim cannot tell the run's files. Every chunk says the
/// record is missing, names it, and prints no command past the job (only --yes starts the
/// job over); the folder ends as the job's or as the touch left it.
Row RecordRemoved()
{
    Row row;
    row.name = "case 5: the record removed";
    row.touch = [](const fs::path& w) { ASSERT_TRUE(fs::remove(Record(w))); };
    row.sequence = {0, 1, 2};
    row.expect = [](const Story& s) {
        for (const Ran& r : s.runs) {
            if (r.printed || r.r.exitCode == 0) continue;
            EXPECT_TRUE(Has(r.r.err, Record(s.w)) && Has(r.r.err, "missing"))
                << r.label << ": the refusal does not name the record as missing\n"
                << Told(r.r);
        }
        const Tree now = TreeOf(s.w);
        const std::string asJob = NotTheJobs(s.job, now, "K");
        const std::string asTouched = Unchanged(s.touched, now, "K");
        EXPECT_TRUE(asJob.empty() || asTouched.empty())
            << "the folder is neither the job's nor as the touch left it\nagainst the job:\n"
            << asJob << "against the touch:\n"
            << asTouched << s.Told();
    };
    return row;
}

/// Case 6: a person redid chunk 2 from frame 4 with vorticityAmount=1.5, and frame 5
/// was lost since. No printed command drops the person's setting for the frames after
/// frame 4; a chunk that refuses without a command names the person's command; frames
/// 1 to 8 that are there are as the person left them.
Row ChunkRedoneWithASetting(bool withSnapshot)
{
    Row row;
    row.name = std::string("case 6: chunk 2 redone from frame 4 with another setting") +
               (withSnapshot ? " and its snapshot" : "") + ", then its first frame lost";
    auto person = std::make_shared<Tree>();
    row.touch = [person, withSnapshot](const fs::path& w) {
        Command redo{{"--out", "{W}/K/p_.kvc", "--mode", "continue", "--from", "{W}/K/p_0004.kvc", "--frames", "5",
                      "8", "--set", "vorticityAmount=1.5"}};
        // With its snapshot, the farm's chunk 2 goes on after frame 8 and has nothing to
        // simulate: it names the person's command.
        if (withSnapshot) redo.args.insert(redo.args.end(), {"--snapshot-at", "8"});
        Must(redo, w);
        *person = TreeOf(w);
        ASSERT_TRUE(fs::remove(w / "K" / "p_0005.kvc"));
    };
    row.sequence = {0, 1, 2};
    row.expect = [person](const Story& s) {
        for (const Ran& r : s.runs) {
            if (r.r.exitCode == 0) {
                if (!r.printed) continue;
                // What it simulated keeps the person's setting from frame 5 on.
                const Listed listed = ReadRecord(Record(s.w));
                const auto [a, b] = FramesOf(r.args);
                for (int f = std::max(a, 5); f <= b; ++f)
                    EXPECT_EQ(listed.InForce("vorticityAmount", f), "1.5")
                        << "frame " << f << " made by a printed command without the person's setting: "
                        << Shown(r.args) << "\nprinted in: " << r.printedIn << "\n"
                        << s.Told();
                continue;
            }
            if (!r.printed && PrintedCommands(r.r.err).empty()) {
                EXPECT_TRUE(Has(r.r.err, "vorticityAmount=1.5"))
                    << r.label << " refuses with no command and without naming the person's command\n"
                    << Told(r.r);
            }
        }
        // The lost frame is made again from the frame the person went on from: frames 1
        // to 8 end as the person left them, and every frame the record lists from 5 on
        // was made with the person's setting.
        const Tree now = TreeOf(s.w);
        for (int f = 1; f <= 8; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "K/p_%04d.kvc", f);
            EXPECT_TRUE(now.count(name) && now.at(name) == person->at(name))
                << name << " is not as the person made it\n"
                << s.Told();
        }
        const Listed listed = ReadRecord(Record(s.w));
        for (int f = 5; f <= 12; ++f)
            if (listed.frames.count(f) != 0) {
                EXPECT_EQ(listed.InForce("vorticityAmount", f), "1.5") << "frame " << f << "\n" << s.Told();
            }
    };
    return row;
}

/// Case 7: the stale start task, after a person gave it again with another setting and
/// --yes and the farm's later chunks went on from the person's run. It says the frames
/// were made by another command, naming it, prints nothing past the job and leaves the
/// person's files.
Row StaleStartAfterAYesRun()
{
    Row row;
    row.name = "case 7: a stale start task after a person's --yes run with another setting";
    row.touch = [](const fs::path& w) {
        Must({Join({"--out", "{W}/K/p_.kvc", "--frames", "1", "4", "--set", "vorticityAmount=1.5", "--snapshot-at",
                    "4", "--yes"},
                   kGrid)},
             w);
    };
    // The later chunks go on from the person's run first; then the stale task comes.
    row.sequence = {1, 2, 0};
    row.expect = [](const Story& s) {
        const Ran& stale = RunOf(s, "chunk 1 given again");
        EXPECT_NE(stale.r.exitCode, 0) << "the stale start task ran over the person's frames: " << Told(stale.r);
        EXPECT_TRUE(Has(stale.r.err, "vorticityAmount=1.5"))
            << "the stale start task does not name the command that made the frames: " << Told(stale.r);
        const Tree now = TreeOf(s.w);
        for (int f = 1; f <= 4; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "K/p_%04d.kvc", f);
            EXPECT_TRUE(now.count(name) && now.at(name) == s.touched.at(name))
                << name << " is not the person's\n"
                << s.Told();
        }
    };
    return row;
}

/// Case 8: a damaged record under the start chunk: exit 1 naming the record, its line
/// and the cause, as --mode continue does; the record and the files are left as they are.
Row DamagedRecord(const std::string& what, const std::string& from, const std::string& to, bool wholeLine)
{
    Row row;
    row.name = "case 8: a damaged record: " + what;
    row.touch = [from, to, wholeLine](const fs::path& w) {
        std::string text = ReadBytes(Record(w));
        size_t at = text.find(wholeLine ? "\n" + from : from);
        ASSERT_NE(at, std::string::npos) << from << " not in the record:\n" << text;
        if (wholeLine) {
            ++at;
            const size_t end = text.find('\n', at);
            text.replace(at, end - at, to);
        } else {
            text.replace(at, from.size(), to);
        }
        WriteBytes(Record(w), text);
    };
    row.sequence = {0, 1, 2};
    row.expect = [to](const Story& s) {
        // The line the damage is on, counted from 1.
        const std::string text = s.touched.at("K/p_.kvc.kvrun");
        const std::string damaged = to.front() == '\n' ? to.substr(1) : to;
        const size_t at = text.find(damaged);
        const auto number = std::to_string(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n') + 1);
        const std::string record = Record(s.w);
        for (const Ran& r : s.runs) {
            if (r.printed) continue;
            EXPECT_EQ(r.r.exitCode, 1) << r.label << ": a damaged record is a failure to read it: " << Told(r.r);
            EXPECT_TRUE(Has(r.r.err, record) && Has(r.r.err, "line " + number))
                << r.label << ": the line does not name the record and its line: " << Told(r.r);
            EXPECT_TRUE(PrintedCommands(r.r.err).empty()) << r.label << ": " << Told(r.r);
        }
        EXPECT_EQ(Unchanged(s.touched, TreeOf(s.w), "K"), "") << "the files or the record changed\n" << s.Told();
    };
    return row;
}

/// Case 9: the snapshot past the chunk's range. After chunk 1 a person ran frames 5 to
/// 12 in one go, and frame 6 was lost since; the farm's chunk 2 then comes for the first
/// time and its snapshot-based way on must be accepted as printed (checked for every
/// row). The job's files that stay are its bytes unless a line said they would differ.
Row FramesRemovedUnderALaterSnapshot()
{
    Row row;
    row.name = "case 9: a frame lost before a snapshot past the chunk's range";
    row.before = 1;
    row.touch = [](const fs::path& w) {
        Must({{"--out", "{W}/K/p_.kvc", "--mode", "continue", "--frames", "5", "12", "--snapshot-at", "12"}}, w);
        ASSERT_TRUE(fs::remove(w / "K" / "p_0006.kvc"));
    };
    row.sequence = {1, 0, 1, 2};
    row.expect = [](const Story& s) {
        bool differ = false;
        for (const Ran& r : s.runs) differ = differ || Has(r.r.err, "will differ");
        if (!differ) {
            EXPECT_EQ(NotTheJobs(s.job, TreeOf(s.w), "K"), "") << "the job is not made again as it was\n" << s.Told();
        }
    };
    return row;
}

/// Case 9 in a detail run: two detail frames removed, one in each chunk.
Row DetailFramesRemoved()
{
    Row row;
    row.name = "case 9: two detail frames removed";
    row.detail = true;
    row.touch = [](const fs::path& w) {
        ASSERT_TRUE(fs::remove(w / "D" / "d_0002.kvc"));
        ASSERT_TRUE(fs::remove(w / "D" / "d_0006.kvc"));
    };
    row.sequence = {2, 1, 2};
    row.expect = [](const Story& s) {
        // A detail run from its start over the same base frames is exact: the removed
        // frames come back as the job made them, and no line needs to say otherwise.
        EXPECT_EQ(NotTheJobs(s.job, TreeOf(s.w), "D"), "") << "the detail job is not made again as it was\n"
                                                           << s.Told();
        EXPECT_EQ(NotTheJobs(s.job, TreeOf(s.w), "B"), "") << s.Told();
    };
    return row;
}

/// Case 10: a base frame restored from the wrong backup before the second detail chunk.
/// The detail chunk refuses, naming the base frame and the base command that makes it
/// again; that command restores it; then every chunk ends as the job.
Row BaseFrameFromTheWrongBackup()
{
    Row row;
    row.name = "case 10: a base frame from the wrong backup";
    row.detail = true;
    row.before = 2;  // the base and the first detail chunk
    row.touch = [](const fs::path& w) {
        // Frame 5 of another base run (the same grid, another setting): a real frame.
        const fs::path other = w.parent_path() / "other";
        fs::remove_all(other);
        fs::create_directories(other);
        Must({Join({"--out", (other / "p_.kvc").string(), "--frames", "1", "5", "--set", "eigMode=1", "--set",
                    "vorticityAmount=2"},
                   kGrid)},
             w);
        const std::string wrong = ReadBytes(other / "p_0005.kvc");
        ASSERT_NE(wrong, ReadBytes(w / "B" / "p_0005.kvc"));
        WriteBytes(w / "B" / "p_0005.kvc", wrong);
        fs::remove_all(other);
    };
    row.sequence = {2, 0, 1, 2};
    row.expect = [](const Story& s) {
        const Ran& first = s.runs.front();
        const std::string frame = (s.w / "B" / "p_0005.kvc").string();
        EXPECT_EQ(first.r.exitCode, 2) << "the detail chunk read a base frame its base run never wrote: "
                                       << Told(first.r);
        EXPECT_TRUE(Has(first.r.err, frame)) << "the refusal does not name the base frame: " << Told(first.r);
        bool baseCommand = false;
        for (const PrintedCommand& p : PrintedCommands(first.r.err))
            baseCommand = baseCommand || (OptionValue(p.args, "--detail-out").empty() &&
                                          OptionValue(p.args, "--out") == (s.w / "B" / "p_.kvc").string());
        EXPECT_TRUE(baseCommand) << "the refusal prints no base command that makes the frame again: " << Told(first.r);
        const Tree now = TreeOf(s.w);
        EXPECT_EQ(NotTheJobs(s.job, now, "B"), "") << s.Told();
        EXPECT_EQ(NotTheJobs(s.job, now, "D"), "") << s.Told();
    };
    return row;
}

/// Case 11: a record of a neighbouring cache (p_.vdb, whose snapshot name is the same
/// p_.kvs) lists the job's snapshot by size and CRC. Going on into it, and replacing it
/// with --yes, are refused naming both records; the snapshot stays.
Row SnapshotListedByTwoRecords()
{
    Row row;
    row.name = "case 11: a snapshot two records list";
    row.touch = [](const fs::path& w) {
        Must({Join({"--out", "{W}/K/p_.vdb", "--frames", "1", "2"}, kGrid)}, w);
        const fs::path vdbRecord = w / "K" / "p_.vdb.kvrun";
        std::string text = ReadBytes(vdbRecord);
        const std::string snapshot = ReadBytes(w / "K" / "p_.kvs");
        char line[96];
        std::snprintf(line, sizeof line, "snapshot 12 %zu %08x\n", snapshot.size(), Crc(snapshot));
        // After its last frame line, where a run's own snapshot line stands.
        const size_t lastFrame = text.rfind("\nframe ");
        ASSERT_NE(lastFrame, std::string::npos) << text;
        text.insert(text.find('\n', lastFrame + 1) + 1, line);
        WriteBytes(vdbRecord, text);
    };
    row.own = {{{"--out", "{W}/K/p_.vdb", "--mode", "continue", "--frames", "13", "14"}},
               {Join({"--out", "{W}/K/p_.vdb", "--frames", "1", "2", "--yes"}, kGrid)}};
    row.sequence = {0, 1, 2, -1, -2};
    row.expect = [](const Story& s) {
        for (const char* label : {"the person's command 1", "the person's command 2"}) {
            const Ran& r = RunOf(s, label);
            EXPECT_EQ(r.r.exitCode, 2) << label << ": " << Told(r.r);
            EXPECT_TRUE(Has(r.r.err, Record(s.w)) && Has(r.r.err, (s.w / "K" / "p_.vdb.kvrun").string()))
                << label << ": the refusal does not name both records: " << Told(r.r);
        }
        EXPECT_EQ(ReadBytes(s.w / "K" / "p_.kvs"), s.job.at("K/p_.kvs")) << "the snapshot two records list changed\n"
                                                                         << s.Told();
        EXPECT_EQ(NotTheJobs(s.job, TreeOf(s.w), "K"), "") << s.Told();
    };
    return row;
}

Tree MadeJob(const fs::path& root, bool detail)
{
    const fs::path w = root / "w";
    fs::remove_all(w);
    for (const char* folder : {"K", "B", "D"}) fs::create_directories(w / folder);
    for (const Command& c : detail ? DetailJob() : PlainJob()) {
        Must(c, w);
        if (::testing::Test::HasFatalFailure()) return {};
    }
    CopyFolder(w, root / "job");
    return TreeOf(w);
}

constexpr auto kLimit = std::chrono::seconds(1200);

TEST(PeopleSequences, EachTouchEndsAsTheJobOrAsTheLastLineSaid)
{
    RunBounded(
        [] {
            Scratch f("people");
            const Tree job = MadeJob(f.path, false);
            ASSERT_FALSE(job.empty());
            for (const Row& row : {RecordRemoved(), ChunkRedoneWithASetting(false), ChunkRedoneWithASetting(true),
                                   StaleStartAfterAYesRun(),
                                   DamagedRecord("a bad frame line", "frame 2 ", "frame 2 12x4 zz", true),
                                   DamagedRecord("version 9", "\nversion " + std::to_string(simscene::kRunRecordVersion) + "\n", "\nversion 9\n", false),
                                   DamagedRecord("threads 0", "\nthreads 1\n", "\nthreads 0\n", false),
                                   FramesRemovedUnderALaterSnapshot(), SnapshotListedByTwoRecords()})
                RunRow(row, f.path, job);
        },
        kLimit);
}

TEST(PeopleSequences, DetailRunsEndAsTheJobOrAsTheLastLineSaid)
{
    RunBounded(
        [] {
            Scratch f("people-detail");
            const Tree job = MadeJob(f.path, true);
            ASSERT_FALSE(job.empty());
            for (const Row& row : {DetailFramesRemoved(), BaseFrameFromTheWrongBackup()}) RunRow(row, f.path, job);
        },
        kLimit);
}

}  // namespace KVR_UNITY_ID
