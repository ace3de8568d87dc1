// kvrsim as a render farm drives it: a node killed between any two of a run's writes,
// a task requeued after it finished or resubmitted over later chunks, a detail pass
// over a base run that was simulated again, a lock file that is not what it should be,
// and names a record cannot hold. Every run here either refuses (exit 2), printing a
// command that works as printed, or reproduces the run that was never interrupted:
// byte for byte from a snapshot or from the start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "RunFixture.h"
#include "platform/Processors.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::Frame;
using runtest::ReadBytes;
using runtest::Words;
using runtest::SmokeTotal;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";
constexpr uid_t kNobody = 65534;
constexpr auto kLimit = std::chrono::seconds(900);

RunResult Sim(const std::vector<std::string>& args, uid_t as = 0) { return RunProgram(kSim, args, as); }

/// A small grid on one step thread: a resume that takes its record's count is exact.
const std::vector<std::string> kGrid = {"--size", "8", "8", "8", "--threads", "1"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Line(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

/// Copies `from` to a fresh `to`.
void Fresh(const fs::path& from, const fs::path& to)
{
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

/// One entry of a folder: its type and permissions, its bytes (a regular file's) and
/// its modification time, to the nanosecond.
struct Entry {
    mode_t mode = 0;
    uid_t owner = 0;
    std::string bytes;
    long long seconds = 0, nanoseconds = 0;
    bool operator==(const Entry&) const = default;
};

std::map<std::string, Entry> Contents(const fs::path& folder)
{
    std::map<std::string, Entry> entries;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(folder, error)) {
        struct stat st {};
        if (lstat(e.path().c_str(), &st) != 0) continue;
        // A pipe is never opened: nothing writes to it.
        entries[e.path().filename().string()] = {st.st_mode, st.st_uid,
                                                 S_ISREG(st.st_mode) ? ReadBytes(e.path()) : std::string(),
                                                 st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    return entries;
}

/// The names made, removed or changed between two listings; empty when none.
std::string Differences(const std::map<std::string, Entry>& before, const std::map<std::string, Entry>& after)
{
    std::string text;
    for (const auto& [name, entry] : before) {
        const auto now = after.find(name);
        if (now == after.end()) text += "removed " + name + "\n";
        else if (!(now->second == entry)) text += "changed " + name + "\n";
    }
    for (const auto& [name, entry] : after)
        if (!before.count(name)) text += "made " + name + "\n";
    return text;
}


/// The commands kvrsim printed on standard error after one of its "to go on: " words:
/// each from "kvrsim --out" to the line's end.
std::vector<std::string> PrintedCommands(const std::string& err)
{
    std::vector<std::string> commands;
    const std::string mark = ": kvrsim --out ";
    for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
        const size_t begin = at + 2;
        commands.push_back(err.substr(begin, err.find('\n', begin) - begin));
    }
    return commands;
}

/// Runs a printed command as printed (its paths are plain: split at its spaces).
RunResult RunPrinted(const std::string& command)
{
    std::vector<std::string> words = Words(command);
    EXPECT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "kvrsim") << command;
    words.erase(words.begin());
    return Sim(words);
}

/// The value after `option` in a command line; empty when not given.
std::string ValueOf(const std::vector<std::string>& args, const std::string& option)
{
    const auto it = std::find(args.begin(), args.end(), option);
    return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
}

/// A run that starts anew or goes on from a snapshot makes the uninterrupted run's bytes
/// (on its thread count); one that goes on from a frame is as close as that frame's
/// 16-bit channels allow.
bool Exact(const std::vector<std::string>& args)
{
    const std::string mode = ValueOf(args, "--mode"), from = ValueOf(args, "--from");
    if (mode == "continue") return from.empty() || from.ends_with(".kvs");
    return mode != "snapshot";
}

std::vector<int> DoneFrames(const std::string& out)
{
    std::vector<int> frames;
    for (size_t at = out.find(": done"); at != std::string::npos; at = out.find(": done", at + 1))
        frames.push_back(std::atoi(out.c_str() + out.rfind("frame ", at) + 6));
    return frames;
}

/// "frame 3 9465 8832ebf0" for the file's bytes, as a record lists it.
std::string RecordLine(const std::string& key, int frame, const fs::path& file)
{
    const std::string bytes = ReadBytes(file);
    char line[96];
    std::snprintf(line, sizeof line, "%s %d %zu %08lx", key.c_str(), frame, bytes.size(),
                  crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    return line;
}

/// The frame of the snapshot a record lists; 0 when none.
int SnapshotFrame(const std::string& record)
{
    const size_t at = record.find("\nsnapshot ");
    return at == std::string::npos ? 0 : std::atoi(record.c_str() + at + 10);
}

/// A run of `args` that ended well in `folder` (cache p_.kvc) made the frames of the
/// run `reference` holds, and its record lists each of them, and the snapshot it
/// saved, as they are on disk; no temporary of a frame is left.
void ExpectReproduces(const fs::path& folder, const fs::path& reference, const std::vector<std::string>& args,
                      const RunResult& r)
{
    SCOPED_TRACE(Line(args));
    const std::string record = ReadBytes(folder / "p_.kvc.kvrun");
    const std::vector<int> done = DoneFrames(r.out);
    EXPECT_FALSE(done.empty() && r.err.find("nothing to simulate") == std::string::npos) << r.out << r.err;
    for (int frame : done) {
        const std::string mine = Frame(folder, "p_", frame), theirs = Frame(reference, "p_", frame);
        EXPECT_NE(record.find("\n" + RecordLine("frame", frame, mine) + "\n"), std::string::npos)
            << frame << "\n" << record;
        if (!fs::exists(theirs)) continue;
        if (Exact(args)) {
            EXPECT_TRUE(ReadBytes(mine) == ReadBytes(theirs)) << "frame " << frame << " differs";
        } else if (frame <= done.front() + 1) {
            // The rounding of the frame's channels grows from frame to frame on a grid this
            // small (to about 1% five frames on); the two frames after the file hold it
            // within 1e-4, which another setting or another run's state would not.
            const double want = SmokeTotal(theirs);
            EXPECT_LT(std::fabs(SmokeTotal(mine) - want), 1e-3 * want) << "frame " << frame;
        }
    }
    const size_t saved = r.out.find(": snapshot saved to ");
    if (saved != std::string::npos) {
        const int frame = std::atoi(r.out.c_str() + r.out.rfind("frame ", saved) + 6);
        EXPECT_NE(record.find("\n" + RecordLine("snapshot", frame, folder / "p_.kvs") + "\n"), std::string::npos)
            << record;
        if (Exact(args) && SnapshotFrame(ReadBytes(reference / "p_.kvc.kvrun")) == frame) {
            EXPECT_TRUE(ReadBytes(folder / "p_.kvs") == ReadBytes(reference / "p_.kvs")) << "the snapshot differs";
        }
    }
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().filename().string().find(".kvc.tmp-"), std::string::npos) << e.path();
}

/// A run refused (exit 2) touched nothing, and each command it printed, run as printed
/// on the folder as it was, is accepted and reproduces `reference`; a run accepted
/// reproduces it. `state` is the folder as the run found it, `work` where it ran.
void ExpectRefusedOrReproduced(const fs::path& state, const fs::path& work, const fs::path& reference,
                               const std::vector<std::string>& args)
{
    SCOPED_TRACE(Line(args));
    Fresh(state, work);
    const auto before = Contents(work);
    const RunResult r = Sim(args);
    if (r.exitCode == 0) {
        ExpectReproduces(work, reference, args, r);
        return;
    }
    ASSERT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Differences(before, Contents(work)), "") << r.err;
    for (const std::string& command : PrintedCommands(r.err)) {
        SCOPED_TRACE(command);
        Fresh(state, work);
        const RunResult p = RunPrinted(command);
        EXPECT_EQ(p.exitCode, 0) << r.err << p.err;
        if (p.exitCode == 0) ExpectReproduces(work, reference, Words(command), p);
    }
}

/// The uninterrupted run every test here builds on, made once: frames 1 to 10 of
/// straight/p_.kvc with the snapshot after frame 5.
const std::vector<std::string> kStraight = Join({"--frames", "1", "10", "--snapshot-at", "5"}, kGrid);

const fs::path& Straight()
{
    static const TempFolder folder;
    static const fs::path made = [] {
        const fs::path s = folder.path / "straight";
        const RunResult r = Sim(Join({"--out", (s / "p_.kvc").string()}, kStraight));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return s;
    }();
    return made;
}

/// The record `text` as it stood when it listed the frames up to `last` and, in place
/// of its own snapshot line, `snapshot` (a whole line, or none). kvrsim writes frames
/// in order and the snapshot line after them, and its journal last: a command whose
/// frames go on past `last` was still under way (its task line, not yet done). So these
/// are the records it wrote.
std::string RecordUpTo(const std::string& text, int last, const std::string& snapshot)
{
    std::string kept, journal, under;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("snapshot ")) continue;
        if (line.starts_with("frame ") && std::atoi(line.c_str() + 6) > last) continue;
        if (line.starts_with("done ")) {
            const size_t second = line.find(' ', 5);
            if (std::atoi(line.c_str() + second + 1) <= last) journal += line + "\n";
            else under = "task" + line.substr(4) + "\n";  // the last such command was under way
            continue;
        }
        kept += line + "\n";
    }
    return (snapshot.empty() ? kept : kept + snapshot + "\n") + journal + under;
}

/// A record without its journal lines: what the files of the run were.
std::string WithoutJournal(const std::string& text)
{
    std::string kept;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("done ") && !line.starts_with("task")) kept += line + "\n";
    }
    return kept;
}

std::string SnapshotLine(const std::string& record)
{
    const size_t at = record.find("\nsnapshot ");
    return at == std::string::npos ? std::string() : record.substr(at + 1, record.find('\n', at + 1) - at - 1);
}

/// A folder as a kill at one point of a run left it (or as it was found later).
struct KillPoint {
    std::string name;
    fs::path reference;                ///< the interrupted run, as it ends uninterrupted
    std::vector<std::string> command;  ///< its command line after --out
    std::string record;                ///< the record on disk; empty: none
    std::vector<std::pair<fs::path, std::string>> files;  ///< copied in, under these names
    /// Files cut short, by name, with the part they hold: a save's temporary, or a frame.
    std::vector<std::pair<std::string, std::string>> partial;
    int snapshot = 0;  ///< the frame of the p_.kvs it holds; 0: none
};

/// Lays the folder out as `k` says under `root`, then runs the interrupted command
/// again and a resume from each file the folder holds (with and without --from), each
/// on a fresh copy: every one refuses or reproduces the run, and so does every command
/// a refusal prints.
void ExpectEveryWayOnRefusesOrReproduces(const KillPoint& k, const fs::path& root)
{
    SCOPED_TRACE(k.name);
    const fs::path state = root / "state", work = root / "work";
    const std::string out = (work / "p_.kvc").string();
    fs::remove_all(state);
    fs::create_directories(state);
    if (!k.record.empty()) WriteFile(state / "p_.kvc.kvrun", k.record);
    for (const auto& [from, name] : k.files) fs::copy_file(from, state / name);
    for (const auto& [name, bytes] : k.partial) WriteFile(state / name, bytes);

    std::vector<std::vector<std::string>> runs = {Join({"--out", out}, k.command)};
    for (int frame = 1; frame <= 10; ++frame) {
        if (!fs::exists(Frame(state, "p_", frame))) continue;
        runs.push_back({"--out", out, "--mode", "continue", "--from", Frame(work, "p_", frame), "--frames",
                        std::to_string(frame + 1), std::to_string(std::max(frame + 1, 10))});
    }
    if (k.snapshot != 0) {
        const std::string next = std::to_string(k.snapshot + 1);
        runs.push_back({"--out", out, "--mode", "continue", "--frames", next, "10"});
        runs.push_back({"--out", out, "--mode", "continue", "--from", (work / "p_.kvs").string(), "--frames", next, "10"});
    }
    for (const auto& args : runs) ExpectRefusedOrReproduced(state, work, k.reference, args);
}

TEST(SimToolKilledRun, EveryResumeFromWhatAKillLeftRefusesOrReproducesTheRunAndEveryPrintedCommandWorks)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path& s = Straight();
            ASSERT_TRUE(fs::exists(s / "p_.kvs"));
            const std::string straightRecord = ReadBytes(s / "p_.kvc.kvrun");
            const std::string snapshot5 = SnapshotLine(straightRecord);
            ASSERT_EQ(SnapshotFrame(straightRecord), 5);

            // The records cut out of the finished one are those kvrsim wrote on the way:
            // a run that stopped after frame 5 wrote this one, and these frames.
            const fs::path v = f.path / "to5";
            ASSERT_EQ(Sim(Join({"--out", (v / "p_.kvc").string(), "--frames", "1", "5", "--snapshot-at", "5"}, kGrid))
                          .exitCode,
                      0);
            EXPECT_EQ(WithoutJournal(ReadBytes(v / "p_.kvc.kvrun")), WithoutJournal(RecordUpTo(straightRecord, 5, snapshot5)));
            for (int frame = 1; frame <= 5; ++frame)
                EXPECT_TRUE(ReadBytes(Frame(v, "p_", frame)) == ReadBytes(Frame(s, "p_", frame))) << frame;

            // A farm's next chunk, from the snapshot, saving a new one after frame 8.
            const fs::path c = f.path / "chunk";
            Fresh(s, c);
            const std::vector<std::string> chunk = {"--mode", "continue", "--frames", "6", "10", "--snapshot-at", "8"};
            const RunResult chunkRun = Sim(Join({"--out", (c / "p_.kvc").string()}, chunk));
            ASSERT_EQ(chunkRun.exitCode, 0) << chunkRun.err;
            const std::string chunkRecord = ReadBytes(c / "p_.kvc.kvrun");
            const std::string snapshot8 = SnapshotLine(chunkRecord);
            ASSERT_EQ(SnapshotFrame(chunkRecord), 8);

            // A --yes run of other settings over the straight run: it removes frames 5 to
            // 10 and the snapshot after writing its record, then saves its frames.
            const fs::path y = f.path / "yes";
            Fresh(s, y);
            const std::vector<std::string> yes =
                Join({"--frames", "1", "4", "--set", "vorticityAmount=3", "--yes"}, kGrid);
            ASSERT_EQ(Sim(Join({"--out", (y / "p_.kvc").string()}, yes)).exitCode, 0);
            const std::string yesRecord = ReadBytes(y / "p_.kvc.kvrun");

            auto frames = [](const fs::path& from, int first, int last) {
                std::vector<std::pair<fs::path, std::string>> list;
                for (int frame = first; frame <= last; ++frame)
                    list.emplace_back(Frame(from, "p_", frame), fs::path(Frame(from, "p_", frame)).filename());
                return list;
            };
            auto with = [](std::vector<std::pair<fs::path, std::string>> a,
                           const std::vector<std::pair<fs::path, std::string>>& b) {
                a.insert(a.end(), b.begin(), b.end());
                return a;
            };
            auto half = [](const fs::path& file) {
                const std::string bytes = ReadBytes(file);
                return bytes.substr(0, bytes.size() / 2);
            };
            const std::pair<fs::path, std::string> s5 = {s / "p_.kvs", "p_.kvs"}, s8 = {c / "p_.kvs", "p_.kvs"};
            const std::string cut = "Ab12Cd";

            const std::vector<KillPoint> points = {
                {"the record before frame 1", s, kStraight, RecordUpTo(straightRecord, 0, ""), {}, {}, 0},
                {"frame 1's temporary", s, kStraight, RecordUpTo(straightRecord, 0, ""), {},
                 {{".p_0001.kvc.tmp-" + cut, half(Frame(s, "p_", 1))}}, 0},
                {"frame 1 saved, not recorded", s, kStraight, RecordUpTo(straightRecord, 0, ""), frames(s, 1, 1), {},
                 0},
                {"frame 3 recorded, frame 4's temporary", s, kStraight, RecordUpTo(straightRecord, 3, ""),
                 frames(s, 1, 3), {{".p_0004.kvc.tmp-" + cut, half(Frame(s, "p_", 4))}}, 0},
                {"frame 5 saved, not recorded", s, kStraight, RecordUpTo(straightRecord, 4, ""), frames(s, 1, 5), {},
                 0},
                {"frame 5 recorded, the snapshot's temporary", s, kStraight, RecordUpTo(straightRecord, 5, ""),
                 frames(s, 1, 5), {{".p_.kvs.tmp-" + cut, half(s / "p_.kvs")}}, 0},
                {"the snapshot saved, not recorded", s, kStraight, RecordUpTo(straightRecord, 5, ""),
                 with(frames(s, 1, 5), {s5}), {}, 5},
                {"the snapshot recorded", s, kStraight, RecordUpTo(straightRecord, 5, snapshot5),
                 with(frames(s, 1, 5), {s5}), {}, 5},
                {"frame 6's temporary", s, kStraight, RecordUpTo(straightRecord, 5, snapshot5),
                 with(frames(s, 1, 5), {s5}), {{".p_0006.kvc.tmp-" + cut, half(Frame(s, "p_", 6))}}, 5},
                {"frame 6 saved, not recorded", s, kStraight, RecordUpTo(straightRecord, 5, snapshot5),
                 with(frames(s, 1, 6), {s5}), {}, 5},
                {"frame 10 saved, not recorded", s, kStraight, RecordUpTo(straightRecord, 9, snapshot5),
                 with(frames(s, 1, 10), {s5}), {}, 5},
                // The chunk writes its record cut at frame 5 first, over the frames it
                // replaces; at frame 8 the old snapshot leaves the record before the new
                // one is written.
                {"the chunk's record cut at its resume point", c, chunk, RecordUpTo(chunkRecord, 5, snapshot5),
                 with(frames(s, 1, 10), {s5}), {}, 5},
                {"the chunk's frame 8 recorded", c, chunk, RecordUpTo(chunkRecord, 8, snapshot5),
                 with(frames(s, 1, 10), {s5}), {}, 5},
                {"the old snapshot out of the record", c, chunk, RecordUpTo(chunkRecord, 8, ""),
                 with(frames(s, 1, 10), {s5}), {}, 5},
                {"the new snapshot's temporary", c, chunk, RecordUpTo(chunkRecord, 8, ""),
                 with(frames(s, 1, 10), {s5}), {{".p_.kvs.tmp-" + cut, half(c / "p_.kvs")}}, 5},
                {"the new snapshot saved, not recorded", c, chunk, RecordUpTo(chunkRecord, 8, ""),
                 with(frames(s, 1, 10), {s8}), {}, 8},
                {"the new snapshot recorded", c, chunk, RecordUpTo(chunkRecord, 8, snapshot8),
                 with(frames(s, 1, 10), {s8}), {}, 8},
                // A --yes run: its record first, then the removals, then its frames.
                {"the --yes run's record before its removals", y, yes, RecordUpTo(yesRecord, 0, ""),
                 with(frames(s, 1, 10), {s5}), {}, 5},
                {"the --yes run's frame 1 saved, not recorded", y, yes, RecordUpTo(yesRecord, 0, ""),
                 with(frames(y, 1, 1), frames(s, 2, 4)), {}, 0},
                // What a writer that replaced a frame before its record would leave.
                {"the old record kept beside the --yes run's frame 1", s, kStraight, straightRecord,
                 with(with(frames(y, 1, 1), frames(s, 2, 10)), {s5}), {}, 5},
            };
            for (const KillPoint& k : points) ExpectEveryWayOnRefusesOrReproduces(k, f.path);
        },
        kLimit);
}

TEST(SimToolKilledRun, AFrameOfTheRecordedRunLostSinceLeavesOnlyCommandsThatWork)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path& s = Straight();
            const std::string record = ReadBytes(s / "p_.kvc.kvrun");
            std::vector<std::pair<fs::path, std::string>> all = {{s / "p_.kvs", "p_.kvs"}};
            for (int frame = 1; frame <= 10; ++frame)
                if (frame != 3) all.emplace_back(Frame(s, "p_", frame), fs::path(Frame(s, "p_", frame)).filename());
            const std::string half = ReadBytes(Frame(s, "p_", 3)).substr(0, 4000);
            // A frame deleted by hand, and one cut short by a copy, in a finished run.
            const std::vector<KillPoint> points = {
                {"frame 3 missing", s, kStraight, record, all, {}, 5},
                {"frame 3 cut short", s, kStraight, record, all, {{"p_0003.kvc", half}}, 5},
            };
            for (const KillPoint& k : points) ExpectEveryWayOnRefusesOrReproduces(k, f.path);
        },
        kLimit);
}

TEST(SimToolKilledRun, TheCommandACancelPrintsGoesOnAsTheUninterruptedRun)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path& s = Straight();
            const fs::path a = f.path / "a";
            Fresh(s, a);
            RunControl control;
            control.signalWhen = "frame 7: snapshot saved";
            control.signals = {SIGTERM};
            const RunResult r = RunProgram(
                kSim, {"--out", (a / "p_.kvc").string(), "--mode", "continue", "--frames", "6", "300", "--snapshot-at", "7"},
                control);
            ASSERT_EQ(r.exitCode, 3) << r.err;
            ASSERT_NE(r.err.find("kvrsim: cancelled; frames 6 to "), std::string::npos) << r.err;
            const std::vector<std::string> printed = PrintedCommands(r.err);
            ASSERT_EQ(printed.size(), 1u) << r.err;
            EXPECT_NE(r.err.find("; to go on: " + printed[0] + "\n"), std::string::npos) << r.err;
            const RunResult p = RunPrinted(printed[0]);
            ASSERT_EQ(p.exitCode, 0) << p.err;
            ExpectReproduces(a, s, Words(printed[0]), p);
        },
        kLimit);
}

TEST(SimToolFarm, ACommandRunAgainAfterItFinishedTouchesNothing)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path& s = Straight();
            const fs::path a = f.path / "a";
            const std::string out = (a / "p_.kvc").string(), record = (a / "p_.kvc.kvrun").string();
            const std::string tail = " as this command makes them, and their files are those it lists: nothing to "
                                     "simulate\n";
            struct Row {
                std::string name;
                std::vector<std::string> args;  ///< after --out
                std::string done;               ///< the line when there is nothing to do; empty: there is
            };
            const std::vector<Row> rows = {
                {"the same command", kStraight,
                 "kvrsim: frames 1 to 10 are, with the snapshot after frame 5, already in " + record + tail},
                {"without its --snapshot-at", Join({"--frames", "1", "10"}, kGrid),
                 "kvrsim: frames 1 to 10 are already in " + record + tail},
                // Without --threads a new run runs on this machine's count, which made
                // these frames only where it is the count the job gave.
                {"without --threads, on this machine's count",
                 {"--frames", "1", "10", "--size", "8", "8", "8", "--snapshot-at", "5"},
                 std::clamp(ProcessorCount(), 1, 8) == 1
                     ? "kvrsim: frames 1 to 10 are, with the snapshot after frame 5, already in " + record + tail
                     : std::string()},
                {"with --yes, the record listing nothing outside its range", Join(kStraight, {"--yes"}),
                 "kvrsim: frames 1 to 10 are, with the snapshot after frame 5, already in " + record + tail},
                {"a resume from the snapshot", {"--mode", "continue", "--frames", "6", "10"},
                 "kvrsim: frames 6 to 10 are already in " + record + tail},
                {"a resume from a frame with --threads as recorded",
                 {"--mode", "continue", "--from", Frame(a, "p_", 7), "--frames", "8", "10", "--threads", "1"},
                 "kvrsim: frames 8 to 10 are already in " + record + tail},
                {"a resume to a snapshot the record holds",
                 {"--mode", "continue", "--from", Frame(a, "p_", 2), "--frames", "3", "10", "--snapshot-at", "5"},
                 "kvrsim: frames 3 to 10 are, with the snapshot after frame 5, already in " + record + tail},
                {"other --threads", Join({"--frames", "1", "10", "--snapshot-at", "5", "--threads", "2"},
                                         {"--size", "8", "8", "8"}),
                 ""},
                {"another --set", Join(kStraight, {"--set", "vorticityAmount=3"}), ""},
                {"a resume on other --threads", {"--mode", "continue", "--frames", "6", "10", "--threads", "2"}, ""},
                {"a resume with another --set",
                 {"--mode", "continue", "--frames", "6", "10", "--set", "vorticityAmount=3"}, ""},
                {"a snapshot after another frame", Join({"--frames", "1", "10", "--snapshot-at", "6"}, kGrid), ""},
                {"--yes with frames outside its range", Join({"--frames", "1", "8", "--snapshot-at", "5", "--yes"}, kGrid),
                 ""},
                {"a run from the snapshot", {"--mode", "snapshot", "--from", (a / "p_.kvs").string(), "--frames", "6",
                                             "10", "--yes"},
                 ""},
            };
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                Fresh(s, a);
                const auto before = Contents(a);
                const RunResult r = Sim(Join({"--out", out}, row.args));
                if (!row.done.empty()) {
                    EXPECT_EQ(r.exitCode, 0);
                    EXPECT_EQ(r.err, row.done);
                    EXPECT_EQ(r.out, "");
                    EXPECT_EQ(Differences(before, Contents(a)), "");
                } else {
                    // Simulated (it makes frames otherwise than listed), or refused.
                    EXPECT_EQ(r.err.find("nothing to simulate"), std::string::npos) << r.err;
                    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 2) << r.exitCode << r.err;
                    if (r.exitCode == 0) {
                        EXPECT_FALSE(DoneFrames(r.out).empty()) << r.out;
                    } else {
                        EXPECT_EQ(Differences(before, Contents(a)), "") << r.err;
                    }
                }
            }
        },
        kLimit);
}

TEST(SimToolFarm, AResumeWhoseRangeBeginsPastItsFileNamesTheFramesItWouldRewrite)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path& s = Straight();
            const fs::path a = f.path / "a";
            Fresh(s, a);
            const std::string out = (a / "p_.kvc").string(), from = Frame(a, "p_", 5);
            const auto before = Contents(a);
            const RunResult r = Sim({"--out", out, "--mode", "continue", "--from", from, "--frames", "11", "20"});
            EXPECT_EQ(r.exitCode, 2);
            const std::string command = "kvrsim --out " + out + " --mode continue --from " + from + " --frames 6 20";
            EXPECT_EQ(r.err, "kvrsim: --frames 11 20 begins after frame 6, the first after " + from +
                                 ": the run would simulate and rewrite frames 6 to 10 too; to simulate frames 6 to "
                                 "20: " + command + "\n");
            EXPECT_EQ(Differences(before, Contents(a)), "");
            ASSERT_EQ(PrintedCommands(r.err), std::vector<std::string>{command});
            const RunResult p = RunPrinted(command);
            ASSERT_EQ(p.exitCode, 0) << p.err;
            ExpectReproduces(a, s, Words(command), p);
            EXPECT_TRUE(fs::exists(Frame(a, "p_", 20)));

            // One frame past it names that frame alone.
            Fresh(s, a);
            const RunResult one = Sim({"--out", out, "--mode", "continue", "--from", from, "--frames", "7", "8"});
            EXPECT_EQ(one.exitCode, 2);
            EXPECT_NE(one.err.find("the run would simulate and rewrite frame 6 too; to simulate frames 6 to 8: "),
                      std::string::npos)
                << one.err;
        },
        kLimit);
}

TEST(SimToolFarm, AChunkResubmittedFromTheSnapshotKeepsTheLaterChunksOnlyWhenItComesOutAsListed)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path& s = Straight();
            const std::string straightRecord = ReadBytes(s / "p_.kvc.kvrun");
            struct Row {
                std::string name;
                std::vector<std::string> extra;
                bool keeps;
            };
            // On the recorded thread count the chunk comes out byte for byte; on another
            // its frames differ, and frames 9 and 10 no longer follow from them.
            const std::vector<Row> rows = {{"on the recorded threads", {}, true},
                                           {"on other threads", {"--threads", "2"}, false}};
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                const fs::path a = f.path / "a";
                Fresh(s, a);
                const std::string out = (a / "p_.kvc").string();
                const RunResult r = Sim(
                    Join({"--out", out, "--mode", "continue", "--frames", "6", "8", "--snapshot-at", "8"}, row.extra));
                ASSERT_EQ(r.exitCode, 0) << r.err;
                const std::string record = ReadBytes(a / "p_.kvc.kvrun");
                EXPECT_NE(record.find("\n" + RecordLine("snapshot", 8, a / "p_.kvs") + "\n"), std::string::npos)
                    << record;
                const std::string keeps = "kvrsim: frames 6 to 8 came out as " + (a / "p_.kvc.kvrun").string() +
                                          " listed them, so it keeps the run's later frames " + Frame(a, "p_", 9) +
                                          " to " + Frame(a, "p_", 10) + "\n";
                const RunResult next =
                    Sim({"--out", out, "--mode", "continue", "--from", Frame(a, "p_", 10), "--frames", "11", "12"});
                if (row.keeps) {
                    EXPECT_NE(r.err.find(keeps), std::string::npos) << r.err;
                    for (int frame = 6; frame <= 10; ++frame)
                        EXPECT_TRUE(ReadBytes(Frame(a, "p_", frame)) == ReadBytes(Frame(s, "p_", frame))) << frame;
                    // Frames 1 to 10 as the straight run listed them, and the new snapshot.
                    EXPECT_EQ(record, RecordUpTo(straightRecord, 10, RecordLine("snapshot", 8, a / "p_.kvs")) +
                                          "done 6 8 --mode continue --frames 6 8 --snapshot-at 8\n");
                    EXPECT_EQ(next.exitCode, 0) << next.err;
                    EXPECT_EQ(DoneFrames(next.out), (std::vector<int>{11, 12})) << next.out;
                } else {
                    EXPECT_EQ(r.err.find("so it keeps"), std::string::npos) << r.err;
                    EXPECT_EQ(record.find("\nframe 9 "), std::string::npos) << record;
                    EXPECT_EQ(next.exitCode, 2) << next.err;
                    EXPECT_NE(next.err.find("(the record holds no frame 10)"), std::string::npos) << next.err;
                    for (const std::string& command : PrintedCommands(next.err)) {
                        SCOPED_TRACE(command);
                        EXPECT_EQ(RunPrinted(command).exitCode, 0);
                    }
                }
            }
        },
        kLimit);
}

TEST(SimToolFarm, AYesResumeFromACopiedFrameNamesTheRecordItReplacesAndWhatItHeld)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path c = f.path / "c", y = f.path / "y", x = f.path / "x";
            ASSERT_EQ(Sim(Join({"--out", (c / "p_.kvc").string(), "--frames", "1", "3", "--set", "vorticityAmount=2"},
                               kGrid))
                          .exitCode,
                      0);
            ASSERT_EQ(Sim(Join({"--out", (y / "q_.kvc").string(), "--frames", "1", "2"}, kGrid)).exitCode, 0);
            fs::create_directories(x);
            fs::copy_file(Frame(y, "q_", 2), Frame(x, "q_", 2));
            const std::vector<std::string> resume = {"--out",    (c / "p_.kvc").string(), "--mode", "continue",
                                                     "--from",   Frame(x, "q_", 2),       "--frames", "3",
                                                     "4",        "--threads",             "1"};
            const auto before = Contents(c);
            const RunResult refused = Sim(resume);
            EXPECT_EQ(refused.exitCode, 2);
            EXPECT_EQ(refused.err, "kvrsim: no run record " + (x / "q_.kvc.kvrun").string() + " for " +
                                       Frame(x, "q_", 2) +
                                       ": the record is missing, so the settings that made it are unknown; --yes goes on with the scene's "
                                       "settings and those given by --set\n");
            EXPECT_EQ(Differences(before, Contents(c)), "");

            const RunResult r = Sim(Join(resume, {"--yes"}));
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.err.find("kvrsim: --yes replaces the run record " + (c / "p_.kvc.kvrun").string() +
                                 ", which held vorticityAmount=2 and 3 frames (" + Frame(c, "p_", 1) + " to " +
                                 Frame(c, "p_", 3) + ")\n"),
                      std::string::npos)
                << r.err;
            // The record now holds this run alone: from frame 3, on the scene's settings.
            const std::string record = ReadBytes(c / "p_.kvc.kvrun");
            EXPECT_EQ(record.find("vorticityAmount"), std::string::npos) << record;
            EXPECT_NE(record.find("\nsince 3\n"), std::string::npos) << record;
            EXPECT_EQ(record.find("\nframe 2 "), std::string::npos) << record;
            EXPECT_NE(record.find("\n" + RecordLine("frame", 4, Frame(c, "p_", 4)) + "\n"), std::string::npos)
                << record;
        },
        kLimit);
}

TEST(SimToolDetailBase, ADetailRunGoesOnOnlyOverTheBaseFramesItWasMadeFrom)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path b = f.path / "b", d = f.path / "d";
            const std::vector<std::string> base = Join({"--frames", "1", "3", "--set", "eigMode=1"}, kGrid);
            ASSERT_EQ(Sim(Join({"--out", (b / "p_.kvc").string()}, base)).exitCode, 0);
            const RunResult detail = Sim(Join({"--out", (b / "p_.kvc").string(), "--detail-out", (d / "q_.kvc").string(),
                                               "--mode", "detail", "--factor", "2", "--frames", "1", "3",
                                               "--snapshot-at", "2"},
                                              {"--threads", "1"}));
            ASSERT_EQ(detail.exitCode, 0) << detail.err;
            // The detail record lists the base frames its frames read, as the base record does.
            const std::string detailRecord = ReadBytes(d / "q_.kvc.kvrun"), baseRecord = ReadBytes(b / "p_.kvc.kvrun");
            for (int frame = 1; frame <= 3; ++frame) {
                const std::string line = RecordLine("frame", frame, Frame(b, "p_", frame));
                EXPECT_NE(baseRecord.find("\n" + line + "\n"), std::string::npos) << baseRecord;
                EXPECT_NE(detailRecord.find("\nbase" + line.substr(5) + "\n"), std::string::npos) << detailRecord;
            }

            // The detail run as it stood after frame 2: its snapshot, frames and record.
            const fs::path kept = f.path / "kept";
            fs::create_directories(kept);
            for (const std::string name : {"q_0001.kvc", "q_0002.kvc", "q_.kvs", "q_.kvc.kvrun"})
                fs::copy_file(d / name, kept / name);

            struct Row {
                std::string name;
                std::vector<std::string> again;  ///< the base simulated again; empty: not
            };
            const std::vector<Row> rows = {
                {"over the base it was made from", {}},
                {"over the base simulated again with another setting",
                 Join(base, {"--set", "vorticityAmount=3", "--yes"})},
                {"from a record of an older kvrsim, which names no base frame", {}},
            };
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                const fs::path b2 = f.path / "b2", d2 = f.path / "d2";
                Fresh(b, b2);
                Fresh(kept, d2);
                const std::vector<std::string> more = {"--out", (b2 / "p_.kvc").string(), "--detail-out",
                                                       (d2 / "q_.kvc").string(), "--mode", "detail-continue",
                                                       "--frames", "1", "3"};
                if (row.name.starts_with("from a record of an older kvrsim")) {
                    // As a version 2 kvrsim wrote it: no base lines, no journal.
                    std::string old;
                    const std::string text = ReadBytes(d2 / "q_.kvc.kvrun");
                    for (size_t at = 0; at < text.size();) {
                        const size_t end = text.find('\n', at);
                        const std::string line = text.substr(at, end - at);
                        at = end + 1;
                        if (line.starts_with("base ") || line.starts_with("done ") || line.starts_with("task")) continue;
                        old += (line.starts_with("version ") ? std::string("version 2") : line) + "\n";
                    }
                    WriteFile(d2 / "q_.kvc.kvrun", old);
                    const auto before = Contents(d2);
                    const RunResult r = Sim(more);
                    EXPECT_EQ(r.exitCode, 2) << r.err;
                    EXPECT_NE(r.err.find("does not say which base frames the detail frames were made from"),
                              std::string::npos)
                        << r.err;
                    EXPECT_EQ(Differences(before, Contents(d2)), "");
                    const std::vector<std::string> printed = PrintedCommands(r.err);
                    ASSERT_EQ(printed.size(), 1u) << r.err;
                    const RunResult p = RunPrinted(printed[0]);
                    EXPECT_EQ(p.exitCode, 0) << p.err;
                    EXPECT_EQ(DoneFrames(p.out), std::vector<int>{3}) << p.out;
                    continue;
                }
                if (row.again.empty()) {
                    const RunResult r = Sim(more);
                    ASSERT_EQ(r.exitCode, 0) << r.err;
                    EXPECT_EQ(DoneFrames(r.out), std::vector<int>{3}) << r.out;
                    EXPECT_TRUE(ReadBytes(d2 / "q_0003.kvc") == ReadBytes(d / "q_0003.kvc"));
                    continue;
                }
                const RunResult again = Sim(Join({"--out", (b2 / "p_.kvc").string()}, row.again));
                ASSERT_EQ(again.exitCode, 0) << again.err;
                int differs = 0;
                for (int frame = 1; frame <= 2 && differs == 0; ++frame)
                    if (ReadBytes(Frame(b, "p_", frame)) != ReadBytes(Frame(b2, "p_", frame))) differs = frame;
                ASSERT_NE(differs, 0) << "the setting changed none of the base frames the detail frames read";
                const auto before = Contents(d2);
                const RunResult r = Sim(more);
                EXPECT_EQ(r.exitCode, 2);
                // With the chunk's step threads, as its record keeps them.
                const std::string command = "kvrsim --out " + (b2 / "p_.kvc").string() + " --detail-out " +
                                            (d2 / "q_.kvc").string() +
                                            " --mode detail --frames 1 3 --factor 2 --threads 1 --yes";
                EXPECT_EQ(r.err, "kvrsim: the base frame " + Frame(b2, "p_", differs) +
                                     " is not the one the detail frames were made from (as " +
                                     (d2 / "q_.kvc.kvrun").string() +
                                     " records it): the base run was simulated again; a new detail run over it: " +
                                     command + "\n");
                EXPECT_EQ(Differences(before, Contents(d2)), "");
                ASSERT_EQ(PrintedCommands(r.err), std::vector<std::string>{command});
                const RunResult p = RunPrinted(command);
                EXPECT_EQ(p.exitCode, 0) << p.err;
                EXPECT_EQ(DoneFrames(p.out), (std::vector<int>{1, 2, 3})) << p.out;
                // Over the new base the detail record lists the new base frames.
                const std::string now = ReadBytes(d2 / "q_.kvc.kvrun");
                EXPECT_NE(now.find("\nbase" + RecordLine("frame", differs, Frame(b2, "p_", differs)).substr(5) + "\n"),
                          std::string::npos)
                    << now;
            }
        },
        kLimit);
}

// A .vdb base chunk killed after its record lists its last frame, before its snapshot; a
// detail chunk reads those frames; the base chunk is requeued and saves them again. A
// frame saved again is the same file, so the next detail chunk goes on over it.
TEST(SimToolDetailBase, AVdbBaseChunkSavedAgainAfterAKillKeepsTheDetailChunksGoing)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path b = f.path / "b", d = f.path / "d";
            const std::vector<std::string> base =
                Join({"--out", (b / "p_.vdb").string(), "--frames", "1", "2", "--snapshot-at", "2", "--set",
                      "eigMode=1"},
                     kGrid);
            auto killedAfter = [&](int writes) {
                fs::remove_all(b);
                RunControl control;
                control.environment = {"KVR_TEST_KILL_AFTER_WRITES=" + std::to_string(writes)};
                return RunProgram(kSim, base, control);
            };
            // The first write after which the record lists frame 2 (the kill count rises
            // with the writes: found by halving); the snapshot comes after it.
            auto listsLastFrame = [&](int writes) {
                killedAfter(writes);
                return ReadBytes(b / "p_.vdb.kvrun").find("\nframe 2 ") != std::string::npos;
            };
            int low = 0, high = 64;
            ASSERT_TRUE(listsLastFrame(high));
            while (high - low > 1) {
                const int middle = (low + high) / 2;
                (listsLastFrame(middle) ? high : low) = middle;
            }
            const RunResult killed = killedAfter(high);
            ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
            ASSERT_FALSE(fs::exists(b / "p_.kvs")) << "the kill came after the snapshot";

            const std::vector<std::string> detail = {"--out", (b / "p_.vdb").string(), "--detail-out",
                                                     (d / "q_.kvc").string(), "--factor", "2", "--threads", "1"};
            const RunResult first = Sim(Join(detail, {"--mode", "detail", "--frames", "1", "1", "--snapshot-at", "1"}));
            ASSERT_EQ(first.exitCode, 0) << first.err;
            struct stat before {};
            ASSERT_EQ(stat(Frame(b, "p_", 1, ".vdb").c_str(), &before), 0);

            const RunResult requeued = Sim(base);
            ASSERT_EQ(requeued.exitCode, 0) << requeued.err;
            ASSERT_TRUE(fs::exists(b / "p_.kvs"));
            struct stat after {};
            ASSERT_EQ(stat(Frame(b, "p_", 1, ".vdb").c_str(), &after), 0);
            // The condition: the frame the detail chunk read was saved again.
            ASSERT_NE(before.st_ino, after.st_ino) << "the requeued chunk did not save frame 1 again";

            const RunResult next = Sim(Join(detail, {"--mode", "detail-continue", "--frames", "2", "2"}));
            EXPECT_EQ(next.exitCode, 0) << next.err;
            EXPECT_EQ(DoneFrames(next.out), std::vector<int>{2}) << next.out;
        },
        kLimit);
}

TEST(SimToolLock, ALinkAPipeOrAFolderAtTheLockNameRefusesTheRunBeforeAnythingIsWritten)
{
    RunBounded(
        [] {
            TempFolder f;
            struct Row {
                std::string name;
                std::string lock;  ///< p_.kvc.lock or p_.kvs.lock
                int (*plant)(const char* path, const fs::path& folder);
                std::string cause;
            };
            const std::vector<Row> rows = {
                {"a link to nowhere", "p_.kvc.lock",
                 [](const char* p, const fs::path& folder) { return symlink((folder / "nowhere").c_str(), p); },
                 "Too many levels of symbolic links"},
                {"a link to a file", "p_.kvc.lock",
                 [](const char* p, const fs::path& folder) {
                     WriteFile(folder / "target", "1\n");
                     return symlink((folder / "target").c_str(), p);
                 },
                 "Too many levels of symbolic links"},
                {"a pipe", "p_.kvc.lock", [](const char* p, const fs::path&) { return mkfifo(p, 0644); },
                 "not a regular file"},
                {"a folder", "p_.kvc.lock", [](const char* p, const fs::path&) { return mkdir(p, 0755); },
                 "Is a directory"},
                {"a folder at the snapshot's lock", "p_.kvs.lock",
                 [](const char* p, const fs::path&) { return mkdir(p, 0755); }, "Is a directory"},
            };
            int n = 0;
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                const fs::path folder = f.path / std::to_string(n++);
                fs::create_directories(folder);
                const fs::path lock = folder / row.lock;
                ASSERT_EQ(row.plant(lock.c_str(), folder), 0);
                const auto before = Contents(folder);
                const RunResult r = Sim(Join({"--out", (folder / "p_.kvc").string(), "--frames", "1", "2",
                                              "--snapshot-at", "2"},
                                             kGrid));
                EXPECT_EQ(r.exitCode, 2);
                EXPECT_EQ(r.err, "kvrsim: cannot make the lock file " + lock.string() + ": " + row.cause + "\n");
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(Differences(before, Contents(folder)), "");
            }
        },
        kLimit);
}

TEST(SimToolLock, ALockFileOfAnotherUserIsTakenReadOnlyAndTheRunGoesOn)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run kvrsim as another user";
    RunBounded(
        [] {
            TempFolder f;
            const fs::path folder = f.path / "shared";
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::all);
            // Left by a root run that was killed: 0644, so the user may read it, not write it.
            WriteFile(folder / "p_.kvc.lock", "123\n");
            fs::permissions(folder / "p_.kvc.lock", fs::perms(0644));
            const RunResult r =
                Sim(Join({"--out", (folder / "p_.kvc").string(), "--frames", "1", "2"}, kGrid), kNobody);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(DoneFrames(r.out), (std::vector<int>{1, 2})) << r.out;
            EXPECT_TRUE(ReadBytes(Frame(folder, "p_", 2)) == ReadBytes(Frame(Straight(), "p_", 2)));
        },
        kLimit);
}

TEST(SimToolLock, AYesRunThatCannotRemoveAFileOfTheEarlierRunSimulatesNothing)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run kvrsim as another user";
    RunBounded(
        [] {
            TempFolder f;
            const fs::path folder = f.path / "sticky";
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
            const std::string out = (folder / "p_.kvc").string();
            ASSERT_EQ(Sim(Join({"--out", out, "--frames", "1", "4"}, kGrid), kNobody).exitCode, 0);
            // Another user's file in a folder with the sticky bit: only its owner removes it.
            ASSERT_EQ(chown(Frame(folder, "p_", 4).c_str(), 0, 0), 0);
            const auto before = Contents(folder);
            const RunResult r = Sim(Join({"--out", out, "--frames", "1", "2", "--yes"}, kGrid), kNobody);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("kvrsim: cannot remove " + Frame(folder, "p_", 4) +
                                 ", a file of the earlier run that --yes replaces: Operation not permitted"),
                      std::string::npos)
                << r.err;
            // Refused before the record was written: the earlier run is whole.
            EXPECT_EQ(Differences(before, Contents(folder)), "") << r.err;
        },
        kLimit);
}

TEST(SimToolNames, ACacheNameWithAControlCharacterIsRefusedBeforeAnyFileIsMade)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path folder = f.path / "new";
            struct Row {
                std::string option, name, shown;
            };
            const std::vector<Row> rows = {
                {"--out", "a\tb_.kvc", "a\\tb_.kvc"},
                {"--out", "a\nb_.kvc", "a\\nb_.kvc"},
                {"--detail-out", "d\te_.kvc", "d\\te_.kvc"},
            };
            for (const Row& row : rows) {
                SCOPED_TRACE(row.shown);
                std::vector<std::string> args = {"--out", (folder / "p_.kvc").string(), "--frames", "1", "2"};
                if (row.option == "--out") args[1] = (folder / row.name).string();
                else args = Join(args, {"--mode", "detail", "--factor", "2", "--detail-out", (folder / row.name).string()});
                const RunResult r = Sim(Join(args, kGrid));
                EXPECT_EQ(r.exitCode, 2);
                EXPECT_TRUE(r.err.starts_with("kvrsim: " + row.option + " " + row.shown +
                                              " holds a control character, which the run record cannot hold: give "
                                              "the cache a plain name\nusage: "))
                    << r.err;
                EXPECT_EQ(r.out, "");
                EXPECT_FALSE(fs::exists(folder));
            }
        },
        kLimit);
}

TEST(SimToolNames, APathWithAnEscapeIsShownQuotedInEveryLineKvrsimWrites)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string raw = "e\x1b[31mx", shown = "e\\x1b[31mx";
            const fs::path folder = f.path / raw;
            const std::string out = (folder / "p_.kvc").string();
            ASSERT_EQ(Sim(Join({"--out", out, "--frames", "1", "3", "--snapshot-at", "2"}, kGrid)).exitCode, 0);
            struct Row {
                std::string name;
                std::vector<std::string> args;
                int exitCode;
            };
            const std::vector<Row> rows = {
                {"the same command again", Join({"--frames", "1", "3", "--snapshot-at", "2"}, kGrid), 0},
                {"a new run beside its frames", Join({"--frames", "1", "3", "--set", "vorticityAmount=3"}, kGrid), 2},
                {"a resume past its file", {"--mode", "continue", "--from", Frame(folder, "p_", 1), "--frames", "4", "5"},
                 2},
                {"a lock that is a folder", {"--mode", "continue", "--frames", "3", "4"}, 2},
                {"a resume that replaces frames and takes the record's settings",
                 {"--mode", "continue", "--frames", "3", "4"}, 0},
                {"a --yes run that removes the earlier run's files", Join({"--frames", "1", "1", "--yes"}, kGrid), 0},
            };
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                const bool lockFolder = row.name.starts_with("a lock");
                if (lockFolder) fs::create_directories(folder / "p_.kvc.lock");
                const RunResult r = Sim(Join({"--out", out}, row.args));
                if (lockFolder) fs::remove(folder / "p_.kvc.lock");
                EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
                EXPECT_FALSE(r.err.empty());
                EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
                EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
                // Each of kvrsim's lines is one line: no other control character either.
                EXPECT_EQ(std::count_if(r.err.begin(), r.err.end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; }),
                          0)
                    << r.err;
            }
            // The command a refusal prints names the folder in the shell's $'...' words:
            // pasted into a shell it runs, on this folder.
            const RunResult refused =
                Sim(Join({"--out", out, "--frames", "5", "5", "--set", "vorticityAmount=3"}, kGrid));
            ASSERT_EQ(refused.exitCode, 2) << refused.err;
            const std::string mark = "; to go on from them: kvrsim ";
            const size_t at = refused.err.find(mark);
            ASSERT_NE(at, std::string::npos) << refused.err;
            std::string command = refused.err.substr(at + mark.size());
            command = command.substr(0, command.find('\n'));
            EXPECT_NE(command.find("$'"), std::string::npos) << command;
            const RunResult pasted = RunProgram("/bin/bash", {"-c", "\"$0\" " + command, kSim});
            EXPECT_EQ(pasted.exitCode, 0) << command << "\n" << pasted.err;
            EXPECT_TRUE(fs::exists(Frame(folder, "p_", 5))) << command;
        },
        kLimit);
}

}  // namespace KVR_UNITY_ID
