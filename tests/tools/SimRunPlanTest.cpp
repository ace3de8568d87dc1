// kvrsim's run plan as a value: for a folder of frames, snapshots and run records and a
// command line, the refusal the plan gives, or the run it resolves (the frames, the
// grid, the step threads, the settings in force, the lines it has to say, the files it
// removes and the record it writes with the first frame). The frames and snapshots
// are the simulation tool's own, made once per program and copied into a folder of
// each row, where records are edited and bytes changed; nothing here simulates.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/SimulationSettings.h"
#include "platform/WideString.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"
#include "tools/kvrsim/RunRecord.h"
#include "tools/kvrsim/SimRunPlan.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using namespace simscene;

// kvrsim's codes: a refusal of what was asked, and files that cannot be read. Distinct,
// so that a row shows which of the two a refusal is.
constexpr int kBad = 2;
constexpr int kFailed = 1;

/// A row's threads when the plan has nothing to take them from: the machine's count.
constexpr int kDefault = -1;

std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string Replaced(std::string text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

/// The files every row copies from, made once per program by kvrsim itself, so that
/// their headers and records are exactly what a run leaves:
///   plain/  p_0001.kvc to p_0003.kvc, the snapshot p_.kvs after frame 2 and the record:
///           8 x 8 x 8 cells, 1 thread, no settings;
///   base/   p_0001.kvc, p_0002.kvc and the record: 16 x 16 x 24 cells, eigMode=1;
///   detail/ q_0001.kvc, the snapshot q_.kvs after frame 1 and the record of a detail
///           run of factor 1.7 over base/, whose finer grid (27 x 27 x 40) is not the
///           base's cells times the factor rounded;
///   adaptive/ a_0001.kvc of an adaptive grid (--set adaptive=1), 8 x 8 x 8 cells.
class Sources {
public:
    static Sources& Get()
    {
        static Sources sources;
        return sources;
    }

    const std::string& Error() const { return error_; }
    fs::path Made(const std::string& name) const { return root_ / "made" / name; }

    /// An empty folder of its own for one row.
    fs::path NewFolder()
    {
        const fs::path folder = root_ / "rows" / std::to_string(++rows_);
        fs::create_directories(folder);
        return folder;
    }

    ~Sources()
    {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

private:
    Sources()
    {
        // Names of plain characters only: the go-on commands quote anything else.
        std::string pattern = (fs::temp_directory_path() / "kvr-runplan-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            error_ = "no temporary folder";
            return;
        }
        root_ = pattern;
        const std::string plain = (root_ / "made" / "plain").string();
        const std::string base = (root_ / "made" / "base").string();
        const std::string detail = (root_ / "made" / "detail").string();
        const std::string adaptive = (root_ / "made" / "adaptive").string();
        const std::vector<std::vector<std::string>> runs = {
            {"--out", plain + "/p_.kvc", "--frames", "1", "3", "--size", "8", "8", "8", "--threads", "1",
             "--snapshot-at", "2"},
            {"--out", base + "/p_.kvc", "--frames", "1", "2", "--size", "16", "16", "24", "--set", "eigMode=1",
             "--threads", "1"},
            {"--out", base + "/p_.kvc", "--detail-out", detail + "/q_.kvc", "--mode", "detail", "--factor", "1.7",
             "--frames", "1", "1", "--snapshot-at", "1", "--threads", "1"},
            {"--out", adaptive + "/a_.kvc", "--frames", "1", "1", "--size", "8", "8", "8", "--threads", "1", "--set",
             "adaptive=1"},
        };
        RunBounded([&] {
            for (const auto& args : runs) {
                const RunResult r = RunProgram(std::string(KVR_TOOLS_DIR) + "/kvrsim", args);
                if (r.exitCode != 0) {
                    error_ = "kvrsim failed (" + std::to_string(r.exitCode) + "): " + r.err;
                    return;
                }
            }
        });
    }

    fs::path root_;
    std::string error_;
    int rows_ = 0;
};

/// Each line of a record that starts with `line` is replaced by `with` (which may
/// hold several lines) or dropped when `with` is empty; an empty `line` appends `with`.
struct Edit {
    std::string line;
    std::string with;
};

/// A file of a row's folder: a copy of a source file, its record lines edited, or its
/// last byte changed (a file of the same name and size but other contents; its header
/// still reads).
struct Put {
    std::string to;
    std::string from;
    std::vector<Edit> edits = {};
    bool damage = false;
};

/// The line a resume without a record says of the step threads it takes from this machine.
std::string MachineThreads(const std::string& file)
{
    const int n = DefaultThreads();
    return "no run record says on how many step threads " + file + " was made: the run goes on on " +
           std::to_string(n) + (n == 1 ? " thread" : " threads") +
           " (this machine's), and its frames are the original run's only if it ran on as many (--threads sets the "
           "count)";
}

std::string EditedRecord(const std::string& text, const std::vector<Edit>& edits)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    for (const Edit& e : edits) {
        if (e.line.empty()) {
            lines.push_back(e.with);
            continue;
        }
        bool found = false;
        std::vector<std::string> kept;
        for (const std::string& l : lines) {
            if (l.rfind(e.line, 0) != 0) {
                kept.push_back(l);
                continue;
            }
            found = true;
            if (!e.with.empty()) kept.push_back(e.with);
        }
        if (!found) ADD_FAILURE() << "no record line starts with '" << e.line << "'";
        lines = kept;
    }
    // A record made older is one an older kvrsim wrote: it keeps no journal.
    const bool older = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("version ", 0) == 0 && std::atoi(l.c_str() + 8) < 4;
    });
    if (older)
        std::erase_if(lines, [](const std::string& l) { return l.rfind("done ", 0) == 0 || l.rfind("task", 0) == 0; });
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

/// Lays out a row's files; with `crlf` every record's lines end in CR LF.
void LayOut(const fs::path& folder, const std::vector<Put>& files, bool crlf)
{
    for (const Put& put : files) {
        const fs::path to = folder / put.to;
        fs::create_directories(to.parent_path());
        std::string bytes = ReadText(Sources::Get().Made(put.from));
        if (bytes.empty()) ADD_FAILURE() << "no source file " << put.from;
        const bool record = put.to.size() > 6 && put.to.substr(put.to.size() - 6) == ".kvrun";
        if (record) bytes = EditedRecord(bytes, put.edits);
        if (record && crlf) bytes = Replaced(bytes, "\n", "\r\n");
        if (put.damage && !bytes.empty()) bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
        WriteText(to, bytes);
    }
}

/// A command line, built the way kvrsim's parser leaves it; names are in the row's folder.
struct Cmd {
    SimOptions o;

    Cmd(int mode, const std::string& out, int first, int last)
    {
        o.mode = mode;
        o.out = out;
        o.first = first;
        o.last = last;
        o.framesGiven = true;
    }
    Cmd& From(const std::string& file)
    {
        o.from = file;
        return *this;
    }
    Cmd& Size(int x, int y, int z)
    {
        o.cells[0] = x, o.cells[1] = y, o.cells[2] = z;
        o.sizeGiven = true;
        return *this;
    }
    Cmd& Threads(int n)
    {
        o.threads = n;
        return *this;
    }
    Cmd& Set(const std::string& name, const std::string& value)
    {
        o.settings.emplace_back(name, value);
        return *this;
    }
    Cmd& Yes()
    {
        o.yes = true;
        return *this;
    }
    Cmd& DetailOut(const std::string& out)
    {
        o.detailOut = out;
        return *this;
    }
    Cmd& Factor(float f)
    {
        o.factor = f;
        o.factorGiven = true;
        return *this;
    }
    Cmd& SnapshotAt(int frame)
    {
        o.snapshotAt = frame;
        return *this;
    }
    operator SimOptions() const { return o; }
};

/// One folder and command line, and what the plan must be. `{D}` in a text stands for
/// the row's folder.
struct Row {
    const char* label;
    std::vector<Put> files;
    SimOptions opt;
    int refusal = 0;        ///< 0: the plan goes ahead with the values below
    std::string text = {};  ///< the refusal's line
    int first = 0, last = 0;
    std::array<int, 3> cells = {8, 8, 8};
    float factor = 1.0f;
    int threads = kDefault;
    tooloptions::SettingList settings = {};  ///< in force at the first frame simulated
    std::vector<std::string> notices = {};
    std::vector<std::string> toRemove = {};
    int since = -1;                          ///< of the record written
    std::vector<RecordChange> changes = {};  ///< of the record written
    std::vector<int> listed = {};            ///< frames the record written holds
    std::string done = {};                   ///< the line of a run that has nothing to do
};

/// The value in force for each name: a setting list is applied in order.
std::map<std::string, std::string> InForce(const tooloptions::SettingList& settings)
{
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : settings) values[name] = value;
    return values;
}

std::string InFolder(const fs::path& folder, const std::string& name)
{
    return name.empty() ? name : (folder / name).string();
}

SimRunPlan PlanOf(const Row& row, const fs::path& folder, bool crlf)
{
    LayOut(folder, row.files, crlf);
    SimOptions opt = row.opt;
    opt.out = InFolder(folder, opt.out);
    opt.from = InFolder(folder, opt.from);
    opt.detailOut = InFolder(folder, opt.detailOut);
    return MakeSimRunPlan(MakeCommand(opt), kBad, kFailed);
}

/// What holds for every plan, whatever the row: a refusal is one line and says
/// nothing else; a run writes a record of the current version, of its own cache,
/// that reads back as itself and describes, at the first frame simulated, the scene
/// the run builds.
void CheckWhole(const SimRunPlan& p)
{
    if (p.refusal != 0) {
        EXPECT_FALSE(p.refusalText.empty());
        EXPECT_EQ(p.refusalText.find('\n'), std::string::npos) << p.refusalText;
        EXPECT_NE(p.refusalText.rfind("kvrsim", 0), 0u) << p.refusalText;
        EXPECT_TRUE(p.notices.empty());
        return;
    }
    EXPECT_TRUE(p.refusalText.empty());
    // A run with nothing to do writes nothing.
    EXPECT_EQ(p.alreadyDone, !p.doneText.empty());
    if (p.alreadyDone) {
        EXPECT_TRUE(p.toRemove.empty());
        return;
    }
    EXPECT_EQ(p.toWrite.version, kRunRecordVersion);
    EXPECT_EQ(WidenBytes(p.toWrite.cache), fs::path(p.written).filename().wstring());
    // Compared as text: what the record says, not what a field it does not write holds.
    const std::string text = RunRecordText(p.toWrite);
    RunRecord back;
    std::string cause;
    ASSERT_EQ(ParseRunRecord(text, &back, &cause), 1) << cause << "\n" << text;
    EXPECT_EQ(RunRecordText(back), text);
    const RunState state = StateAt(back, p.first);
    EXPECT_EQ(InForce(state.settings), InForce(p.setup.settings)) << text;
    EXPECT_EQ(state.skip, p.setup.skip);
    EXPECT_EQ(state.threads, p.threads) << text;
    // A run that loads a file has compared its grid with the run's.
    EXPECT_EQ(p.gridChecked, !p.resumeFile.empty() && p.resume.read);
}

void CheckRow(const Row& row, const SimRunPlan& p, const fs::path& folder)
{
    const std::string d = folder.string();
    auto in = [&](const std::string& text) { return Replaced(text, "{D}", d); };
    CheckWhole(p);
    EXPECT_EQ(p.refusal, row.refusal) << p.refusalText;
    EXPECT_EQ(p.refusalText, in(row.text));
    EXPECT_EQ(p.doneText, in(row.done));
    if (row.refusal != 0 || p.refusal != 0 || p.alreadyDone) return;

    EXPECT_EQ(p.first, row.first);
    EXPECT_EQ(p.last, row.last);
    EXPECT_EQ(std::vector<int>(p.setup.cells, p.setup.cells + 3), std::vector<int>(row.cells.begin(), row.cells.end()));
    EXPECT_EQ(p.setup.voxel, 1.0f);
    EXPECT_EQ(p.setup.factor, row.factor);
    EXPECT_EQ(p.threads, row.threads == kDefault ? DefaultThreads() : row.threads);
    EXPECT_EQ(InForce(p.setup.settings), InForce(row.settings));
    std::vector<std::string> notices;
    for (const std::string& n : row.notices) notices.push_back(in(n));
    EXPECT_EQ(p.notices, notices);
    std::vector<std::string> removed;
    for (const std::wstring& r : p.toRemove) removed.push_back(NarrowPath(r));
    std::vector<std::string> toRemove;
    for (const std::string& r : row.toRemove) toRemove.push_back(in(r));
    EXPECT_EQ(removed, toRemove);
    EXPECT_EQ(p.toWrite.since, row.since);
    EXPECT_EQ(p.toWrite.changes, row.changes);
    std::vector<int> listed;
    for (const RecordedFile& f : p.toWrite.frames) listed.push_back(f.frame);
    EXPECT_EQ(listed, row.listed);
}

void RunRows(const std::vector<Row>& rows, bool crlf = false)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.label) + (crlf ? " (records in CR LF)" : ""));
        const fs::path folder = Sources::Get().NewFolder();
        CheckRow(row, PlanOf(row, folder, crlf), folder);
    }
}

class SimRunPlanFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Sources::Get(); }
    void SetUp() override { ASSERT_EQ(Sources::Get().Error(), ""); }
};

using SimRunPlanStart = SimRunPlanFiles;
using SimRunPlanContinue = SimRunPlanFiles;
using SimRunPlanDetail = SimRunPlanFiles;
using SimRunPlanSource = SimRunPlanFiles;

// The plain run's files, as kvrsim left them.
const std::vector<Put> kPlainFrames = {
    {"p_0001.kvc", "plain/p_0001.kvc"}, {"p_0002.kvc", "plain/p_0002.kvc"}, {"p_0003.kvc", "plain/p_0003.kvc"}};
const Put kPlainSnapshot = {"p_.kvs", "plain/p_.kvs"};

std::vector<Put> PlainRun(const std::vector<Edit>& recordEdits = {})
{
    std::vector<Put> files = kPlainFrames;
    files.push_back(kPlainSnapshot);
    files.push_back({"p_.kvc.kvrun", "plain/p_.kvc.kvrun", recordEdits});
    return files;
}

// ---------------------------------------------------------------------------------
// A new run: where it writes, what is in the way, what --yes removes.

TEST_F(SimRunPlanStart, RefusesOrResolvesEachFolder)
{
    const std::vector<Put> lastFrameInSnapshot = {kPlainFrames[0], kPlainFrames[1], kPlainSnapshot};
    const std::vector<Put> recordAlone = {{"p_.kvc.kvrun", "plain/p_.kvc.kvrun"}};
    std::vector<Put> changedFrame = PlainRun();
    changedFrame[1].damage = true;
    // pyro2.kvc's frames 1 to 3 are pyro.kvc's 20001 to 20003 by name.
    std::vector<Put> p1;
    for (const Put& p : PlainRun({{"cache ", "cache p1.kvc"}}))
        p1.push_back({Replaced(Replaced(p.to, "p_000", "p1000"), "p_.", "p1."), p.from, p.edits});
    p1.push_back({"p.kvc.kvrun", "plain/p_.kvc.kvrun",
                  {{"version ", "version 1"}, {"cache ", "cache p.kvc"}, {"threads ", ""}, {"frame ", ""},
                   {"snapshot ", ""}}});
    std::vector<Put> pyro2;
    for (const Put& p : PlainRun({{"cache ", "cache pyro2.kvc"}}))
        pyro2.push_back({Replaced(Replaced(p.to, "p_000", "pyro2000"), "p_.", "pyro2."), p.from, p.edits});
    const std::string inTheWay =
        " of an earlier run exist; a new run replaces them only with --yes; to go on from them: ";
    const std::string anotherRecord =
        "{D}/p_.kvc.kvrun is the record of another run; a new run replaces it only with --yes";
    const std::vector<Row> rows = {
        {.label = "an empty folder", .files = {}, .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(8, 8, 8), .first = 1,
         .last = 3},
        {.label = "an empty folder, threads given", .files = {},
         .opt = Cmd(MODE_START, "p_.kvc", 0, 2).Size(8, 8, 8).Threads(5), .first = 0, .last = 2, .threads = 5},
        {.label = "beside another run's frames and snapshot", .files = PlainRun(),
         .opt = Cmd(MODE_START, "p_.kvc", 1, 4).Size(8, 8, 8), .refusal = kBad,
         .text = "3 frames ({D}/p_0001.kvc to {D}/p_0003.kvc) and the snapshot {D}/p_.kvs" + inTheWay +
                 "kvrsim --out {D}/p_.kvc --mode continue --frames 3 4"},
        // A frame saved but not yet in the record (killed between the two): the command
        // printed goes on from the last frame the record lists.
        {.label = "beside a frame the record does not list yet", .files = PlainRun({{"frame 3 ", ""}}),
         .opt = Cmd(MODE_START, "p_.kvc", 1, 4).Size(8, 8, 8), .refusal = kBad,
         .text = "3 frames ({D}/p_0001.kvc to {D}/p_0003.kvc) and the snapshot {D}/p_.kvs" + inTheWay +
                 "kvrsim --out {D}/p_.kvc --mode continue --frames 3 4"},
        {.label = "beside frames whose last one the snapshot holds, without a record", .files = lastFrameInSnapshot,
         .opt = Cmd(MODE_START, "p_.kvc", 1, 6).Size(8, 8, 8).Threads(2), .refusal = kBad,
         .text = "2 frames ({D}/p_0001.kvc to {D}/p_0002.kvc) and the snapshot {D}/p_.kvs" + inTheWay +
                 "kvrsim --out {D}/p_.kvc --mode continue --frames 3 6 --threads 2 --yes"},
        // A farm's task requeued after it finished.
        // Without --threads a new run runs on this machine's count: the frames made on 1
        // are its own only on a machine of one processor.
        DefaultThreads() == 1
            ? Row{.label = "the same frames again without --threads", .files = PlainRun(),
                  .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(8, 8, 8),
                  .done = "frames 1 to 3 are already in {D}/p_.kvc.kvrun as this command makes them, and their files "
                          "are those it lists: nothing to simulate"}
            : Row{.label = "the same frames again without --threads", .files = PlainRun(),
                  .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(8, 8, 8), .refusal = kBad,
                  .text = "3 frames ({D}/p_0001.kvc to {D}/p_0003.kvc) and the snapshot {D}/p_.kvs" + inTheWay +
                          "kvrsim --out {D}/p_.kvc --mode continue --frames 3 3"},
        {.label = "the same frames again on their threads", .files = PlainRun(),
         .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(8, 8, 8).Threads(1),
         .done = "frames 1 to 3 are already in {D}/p_.kvc.kvrun as this command makes them, and their files are "
                 "those it lists: nothing to simulate"},
        {.label = "one chunk of it again, with its threads and snapshot", .files = PlainRun(),
         .opt = Cmd(MODE_START, "p_.kvc", 1, 2).Size(8, 8, 8).Threads(1).SnapshotAt(2),
         .done = "frames 1 to 2 are, with the snapshot after frame 2, already in {D}/p_.kvc.kvrun as this command "
                 "makes them, and their files are those it lists: nothing to simulate"},
        {.label = "the same command on other threads", .files = PlainRun(),
         .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(8, 8, 8).Threads(2), .refusal = kBad,
         .text = "3 frames ({D}/p_0001.kvc to {D}/p_0003.kvc) and the snapshot {D}/p_.kvs" + inTheWay +
                 "kvrsim --out {D}/p_.kvc --mode continue --frames 3 3 --threads 1"},
        {.label = "the same command with other settings", .files = PlainRun(),
         .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(8, 8, 8).Set("vorticityAmount", "0.5"), .refusal = kBad,
         .text = "3 frames ({D}/p_0001.kvc to {D}/p_0003.kvc) and the snapshot {D}/p_.kvs" + inTheWay +
                 "kvrsim --out {D}/p_.kvc --mode continue --frames 3 3"},
        {.label = "the same command over a changed frame", .files = changedFrame,
         .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(8, 8, 8), .refusal = kBad,
         .text = "3 frames ({D}/p_0001.kvc to {D}/p_0003.kvc) and the snapshot {D}/p_.kvs" + inTheWay +
                 "kvrsim --out {D}/p_.kvc --mode continue --frames 3 3"},
        // --yes removes what the record lists and the run does not write: not the
        // snapshot it would have to write anew, not what another record lists.
        {.label = "the same command with --yes and without the snapshot", .files = PlainRun(),
         .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(8, 8, 8).Yes(), .first = 1, .last = 3,
         .toRemove = {"{D}/p_.kvs"}},
        {.label = "--yes over frames without a record", .files = lastFrameInSnapshot,
         .opt = Cmd(MODE_START, "p_.kvc", 2, 5).Size(8, 8, 8).Yes(), .first = 2, .last = 5},
        {.label = "--yes from its own frame", .files = PlainRun(),
         .opt = Cmd(MODE_FROM_SNAPSHOT, "p_.kvc", 4, 6).From("p_0003.kvc").Yes(), .first = 4, .last = 6,
         .threads = 1, .notices = {"the run goes on as recorded in {D}/p_.kvc.kvrun for frame 3: 8 x 8 x 8 cells of 1; 1 thread"},
         .toRemove = {"{D}/p_0001.kvc", "{D}/p_0002.kvc", "{D}/p_.kvs"}, .since = 4},
        // Neighbours whose names read as frames of this cache.
        {.label = "pyro beside pyro2", .files = pyro2, .opt = Cmd(MODE_START, "pyro.kvc", 1, 3).Size(8, 8, 8),
         .first = 1, .last = 3},
        {.label = "pyro beside pyro2, --yes", .files = pyro2,
         .opt = Cmd(MODE_START, "pyro.kvc", 1, 3).Size(8, 8, 8).Yes(), .first = 1, .last = 3},
        {.label = "pyro over pyro2's frames", .files = pyro2,
         .opt = Cmd(MODE_START, "pyro.kvc", 20000, 20003).Size(8, 8, 8).Yes(), .refusal = kBad,
         .text = "{D}/pyro20001.kvc, which the run would write as its frame 20001, is frame 1 of {D}/pyro2.kvc "
                 "(recorded in {D}/pyro2.kvc.kvrun): give the cache a name of its own"},
        // A record that lists no files claims every name of its series; one that lists
        // the file outweighs it.
        {.label = "p1 beside a record of p that lists no files", .files = p1,
         .opt = Cmd(MODE_START, "p1.kvc", 1, 4).Size(8, 8, 8), .refusal = kBad,
         .text = "3 frames ({D}/p10001.kvc to {D}/p10003.kvc) and the snapshot {D}/p1.kvs" + inTheWay +
                 "kvrsim --out {D}/p1.kvc --mode continue --frames 3 4"},
        {.label = "p over p1's frames", .files = p1, .opt = Cmd(MODE_START, "p.kvc", 10002, 10004).Size(8, 8, 8).Yes(),
         .refusal = kBad,
         .text = "{D}/p10002.kvc, which the run would write as its frame 10002, is frame 2 of {D}/p1.kvc (recorded in "
                 "{D}/p1.kvc.kvrun): give the cache a name of its own"},
        {.label = "p_.vdb beside p_.kvc", .files = PlainRun(), .opt = Cmd(MODE_START, "p_.vdb", 1, 3).Size(8, 8, 8),
         .first = 1, .last = 3},
        {.label = "p_.vdb beside p_.kvc, --yes", .files = PlainRun(),
         .opt = Cmd(MODE_START, "p_.vdb", 1, 3).Size(8, 8, 8).Yes(), .first = 1, .last = 3},
        {.label = "p_.vdb's snapshot over p_.kvc's", .files = PlainRun(),
         .opt = Cmd(MODE_START, "p_.vdb", 1, 3).Size(8, 8, 8).SnapshotAt(2).Yes(), .refusal = kBad,
         .text = "--snapshot-at 2 would write over {D}/p_.kvs, the snapshot of {D}/p_.kvc (recorded in "
                 "{D}/p_.kvc.kvrun): give the cache a name of its own"},
        {.label = "--yes over another run", .files = PlainRun(),
         .opt = Cmd(MODE_START, "p_.kvc", 2, 5).Size(8, 8, 8).Yes(), .first = 2, .last = 5,
         .toRemove = {"{D}/p_0001.kvc", "{D}/p_.kvs"}},
        {.label = "a record of another grid alone", .files = recordAlone,
         .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(16, 16, 16), .refusal = kBad, .text = anotherRecord},
        {.label = "a record of other settings alone", .files = recordAlone,
         .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(8, 8, 8).Set("vorticityAmount", "0.5"), .refusal = kBad,
         .text = anotherRecord},
        {.label = "a record of this very run alone", .files = recordAlone,
         .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(8, 8, 8), .first = 1, .last = 3},
        {.label = "a record of another grid alone, --yes", .files = recordAlone,
         .opt = Cmd(MODE_START, "p_.kvc", 1, 3).Size(16, 16, 16).Yes(), .first = 1, .last = 3,
         .cells = {16, 16, 16}},
    };
    RunRows(rows);
}

// ---------------------------------------------------------------------------------
// A run that goes on: which record it takes, what it takes from it, and every file
// or option it refuses. Every row reads the same with its records in CR LF.

std::vector<Row> ContinueRows()
{
    // Settings and threads that changed during the run: at frame 2, where the snapshot
    // is, and after it (which a run going on from frame 2 never sees).
    const std::vector<Edit> history = {{"", "at 2 set vorticityAmount=0.5"},
                                       {"", "at 2 threads 2"},
                                       {"", "at 3 set vorticityAmount=0.9"},
                                       {"", "at 3 threads 4"}};
    const std::string resumes = "the run resumes after frame 2 of the snapshot {D}/p_.kvs and simulates frames 3 to 5; "
                                "it replaces {D}/p_0003.kvc";
    const std::string recorded = "the run goes on as recorded in {D}/p_.kvc.kvrun for frame 2: 8 x 8 x 8 cells of 1";

    std::vector<Put> changedFrame = PlainRun();
    changedFrame[1].damage = true;

    std::vector<Put> renamed;
    for (const Put& p : PlainRun()) renamed.push_back({Replaced(p.to, "p_", "n_"), p.from});

    // Frame 2 of r/shot3.kvc, beside its record, and the record of r/shot.kvc (whose
    // frame 30002 the same name would be). That one lists no files, so it would take
    // any file of its cache for its own.
    const std::vector<Put> digitBase = {
        {"r/shot30001.kvc", "plain/p_0001.kvc"},
        {"r/shot30002.kvc", "plain/p_0002.kvc"},
        {"r/shot3.kvc.kvrun", "plain/p_.kvc.kvrun", {{"cache ", "cache shot3.kvc"}, {"threads ", "threads 3"}}},
        {"r/shot.kvc.kvrun", "plain/p_.kvc.kvrun",
         {{"version ", "version 1"},
          {"cache ", "cache shot.kvc"},
          {"threads ", ""},
          {"frame ", ""},
          {"snapshot ", ""},
          {"", "set vorticityAmount=0.7"}}},
    };
    // A snapshot that two caches of its name (r/x_.kvc and r/x_.vdb) recorded.
    const std::vector<Put> twoRecords = {
        {"r/x_.kvs", "plain/p_.kvs"},
        {"r/x_.kvc.kvrun", "plain/p_.kvc.kvrun", {{"cache ", "cache x_.kvc"}}},
        {"r/x_.vdb.kvrun", "plain/p_.kvc.kvrun", {{"cache ", "cache x_.vdb"}, {"threads ", "threads 6"}}},
    };
    std::vector<Put> oneListsIt = twoRecords;
    oneListsIt[2].edits.push_back({"snapshot ", "snapshot 2 17 0"});

    std::vector<Put> noRecord = kPlainFrames;
    noRecord.push_back(kPlainSnapshot);

    std::vector<Put> missingFirst = PlainRun();
    missingFirst.erase(missingFirst.begin());

    std::vector<Put> converted = PlainRun({{"", "set vorticityAmount=2"}});
    converted.push_back({"x/q_0002.kvc", "plain/p_0002.kvc"});

    const SimOptions fromSnapshot = Cmd(MODE_CONTINUE, "p_.kvc", 3, 5);

    return {
        {.label = "its own snapshot, the run's history in its record", .files = PlainRun(history),
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 1, 5), .first = 3, .last = 5, .threads = 2,
         .settings = {{"vorticityAmount", "0.5"}},
         .notices = {recorded + "; vorticityAmount=0.5; 2 threads", resumes},
         .changes = {{2, "set", "vorticityAmount=0.5"}, {2, "threads", "2"}}, .listed = {1, 2}},
        {.label = "a frame other than the one the run wrote", .files = changedFrame,
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 3, 5).From("p_0002.kvc"), .refusal = kBad,
         .text = "{D}/p_0002.kvc is not a file of the run recorded in {D}/p_.kvc.kvrun (it differs from the frame 2 "
                 "the run wrote); to go on from the run's last file: kvrsim --out {D}/p_.kvc --mode continue --frames "
                 "3 5"},
        {.label = "a frame of a base name ending in a digit", .files = digitBase,
         .opt = Cmd(MODE_CONTINUE, "r/shot3.kvc", 3, 4).From("r/shot30002.kvc"), .first = 3, .last = 4,
         .threads = 3,
         .notices = {"the run goes on as recorded in {D}/r/shot3.kvc.kvrun for frame 2: 8 x 8 x 8 cells of 1; 3 "
                     "threads"},
         .listed = {1, 2}},
        {.label = "that frame, into another cache", .files = digitBase,
         .opt = Cmd(MODE_CONTINUE, "o/p_.kvc", 3, 4).From("r/shot30002.kvc"), .first = 3, .last = 4, .threads = 3,
         .notices = {"the run goes on as recorded in {D}/r/shot3.kvc.kvrun for frame 2: 8 x 8 x 8 cells of 1; 3 "
                     "threads"},
         .since = 3},
        {.label = "a snapshot elsewhere that two records list", .files = twoRecords,
         .opt = Cmd(MODE_CONTINUE, "o/p_.kvc", 3, 4).From("r/x_.kvs"), .refusal = kBad,
         .text = "{D}/r/x_.kvs may be a file of the runs recorded in {D}/r/x_.kvc.kvrun and {D}/r/x_.vdb.kvrun: copy "
                 "it beside the cache it belongs to and go on there"},
        {.label = "a snapshot elsewhere that one of two records lists as written", .files = oneListsIt,
         .opt = Cmd(MODE_CONTINUE, "o/p_.kvc", 3, 4).From("r/x_.kvs"), .first = 3, .last = 4, .threads = 1,
         .notices = {"the run goes on as recorded in {D}/r/x_.kvc.kvrun for frame 2: 8 x 8 x 8 cells of 1; 1 thread",
                     "the run resumes after frame 2 of the snapshot {D}/r/x_.kvs and simulates frames 3 to 4"},
         .since = 3},
        {.label = "no record", .files = noRecord, .opt = fromSnapshot, .refusal = kBad,
         .text = "no run record {D}/p_.kvc.kvrun for {D}/p_.kvs: the record is missing, so the settings that made it are unknown; --yes goes "
                 "on with the scene's settings and those given by --set"},
        {.label = "no record, --yes", .files = noRecord, .opt = Cmd(MODE_CONTINUE, "p_.kvc", 3, 5).Yes(), .first = 3,
         .last = 5,
         .notices = {"no run record {D}/p_.kvc.kvrun: the grid was taken from {D}/p_.kvs, 8 x 8 x 8 cells of 1; the "
                     "settings are the scene's and those given (--yes)",
                     MachineThreads("{D}/p_.kvs"), resumes},
         .since = 3},
        {.label = "a record of the cache under its earlier name", .files = renamed,
         .opt = Cmd(MODE_CONTINUE, "n_.kvc", 3, 5),
         .first = 3, .last = 5, .threads = 1,
         .notices = {"the run record {D}/n_.kvc.kvrun names the cache p_.kvc: its cache line is brought up to date",
                     "the run goes on as recorded in {D}/n_.kvc.kvrun for frame 2: 8 x 8 x 8 cells of 1; 1 thread",
                     Replaced(resumes, "p_", "n_")},
         .listed = {1, 2}},
        {.label = "the record of a detail run", .files = PlainRun({{"factor ", "factor 2"}}), .opt = fromSnapshot,
         .refusal = kBad,
         .text = "{D}/p_.kvc.kvrun records an Extra Detail run (factor 2): go on with --mode detail-continue, "
                 "--detail-out {D}/p_.kvc and the base run's --out"},
        {.label = "--frames ending at the snapshot's frame", .files = PlainRun(),
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 1, 2), .refusal = kBad,
         .text = "the run goes on after frame 2 of {D}/p_.kvs, so --frames 1 2 leaves nothing to simulate: give an "
                 "end frame of 3 or more"},
        {.label = "--set adaptive=1 over a fixed grid", .files = PlainRun(),
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 3, 5).Set("adaptive", "1"), .refusal = kBad,
         .text = "--set adaptive=1 differs from {D}/p_.kvs, which holds a fixed grid: a run that goes on keeps the "
                 "grid of the file it loads"},
        {.label = "--threads other than recorded", .files = PlainRun({{"threads ", "threads 2"}}),
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 3, 5).Threads(3), .first = 3, .last = 5, .threads = 3,
         .notices = {recorded + "; 2 threads",
                     "--threads 3 differs from the 2 step threads recorded in {D}/p_.kvc.kvrun: the frames from here "
                     "on will differ from a run on 2 threads",
                     resumes},
         .changes = {{3, "threads", "3"}}, .listed = {1, 2}},
        {.label = "a record of version 1", .files = PlainRun({{"version ", "version 1"},
                                                             {"threads ", ""},
                                                             {"frame ", ""},
                                                             {"snapshot ", ""}}),
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 3, 5).Threads(4), .first = 3, .last = 5, .threads = 4,
         .notices = {recorded, resumes}, .since = 3, .changes = {{3, "threads", "4"}}},
        {.label = "a setting that clashes with the record's", .files = PlainRun({{"", "set maxStepsPerFrame=2"}}),
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 3, 5).Set("minStepsPerFrame", "4"), .refusal = kBad,
         .text = "minStepsPerFrame (4) must be at most maxStepsPerFrame (2) (the other setting is in "
                 "{D}/p_.kvc.kvrun)"},
        // The record's value within the tolerance of the file's gives way to the file's.
        {.label = "a record's voxel a millionth off the file's", .files = PlainRun({{"voxel ", "voxel 1.000001"}}),
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 3, 5), .first = 3, .last = 5, .threads = 1,
         .notices = {"the run goes on as recorded in {D}/p_.kvc.kvrun for frame 2: 8 x 8 x 8 cells of 1; 1 thread",
                     resumes},
         .listed = {1, 2}},
        // The frames before the resume point are the run's as its record lists them.
        {.label = "a frame before the snapshot missing", .files = missingFirst, .opt = fromSnapshot, .refusal = kBad,
         .text = "{D}/p_0001.kvc is missing, which {D}/p_.kvc.kvrun lists before the frame {D}/p_.kvs goes on from: "
                 "the run is not whole; to go on from the snapshot without it: kvrsim --out {D}/p_.kvc --mode continue "
                 "--frames 3 5 --yes"},
        {.label = "a frame before the one gone on from of another size",
         .files = PlainRun({{"frame 2 ", "frame 2 17 0"}}),
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 4, 5).From("p_0003.kvc"), .refusal = kBad,
         .text = "{D}/p_0002.kvc is not the frame 2 the run wrote, which {D}/p_.kvc.kvrun lists before the frame "
                 "{D}/p_0003.kvc goes on from: the run is not whole; to go on from its last frame before it (the frames it makes "
                 "will differ from the run's): kvrsim "
                 "--out {D}/p_.kvc --mode continue --from {D}/p_0001.kvc --frames 2 5"},
        // A frame saved after the record was written last (killed between the two).
        {.label = "a frame the record does not list yet", .files = PlainRun({{"frame 3 ", ""}}),
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 4, 5).From("p_0003.kvc"), .refusal = kBad,
         .text = "{D}/p_0003.kvc is not a file of the run recorded in {D}/p_.kvc.kvrun (the record holds no frame 3); "
                 "to go on from the run's last file: kvrsim --out {D}/p_.kvc --mode continue --frames 3 5"},
        // A resume's --frames A beyond the frame after its file would rewrite those between.
        {.label = "--frames beginning after the frame gone on from", .files = PlainRun(),
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 5, 8), .refusal = kBad,
         .text = "--frames 5 8 begins after frame 3, the first after {D}/p_.kvs: the run would simulate and rewrite "
                 "frames 3 to 4 too; to simulate frames 3 to 8: kvrsim --out {D}/p_.kvc --mode continue --frames 3 8"},
        {.label = "the snapshot of the cache of another format", .files = PlainRun(),
         .opt = Cmd(MODE_CONTINUE, "p_.vdb", 3, 5), .refusal = kBad,
         .text = "{D}/p_.kvs is the snapshot of {D}/p_.kvc (recorded in {D}/p_.kvc.kvrun), not a file of {D}/p_.vdb; "
                 "go on from a frame of this cache with --from"},
        // A requeued resume whose frames are all there.
        {.label = "a resume whose frames are all there", .files = PlainRun(),
         .opt = Cmd(MODE_CONTINUE, "p_.kvc", 3, 3),
         .done = "frame 3 is already in {D}/p_.kvc.kvrun as this command makes them, and their files are those it "
                 "lists: nothing to simulate"},
        // --yes from a file without a record into a cache with one: what it drops is said.
        {.label = "--yes from a converted frame into a cache with a record",
         .files = converted, .opt = Cmd(MODE_CONTINUE, "p_.kvc", 3, 5).From("x/q_0002.kvc").Yes(), .first = 3,
         .last = 5,
         .notices = {"no run record {D}/x/q_.kvc.kvrun: the grid was taken from {D}/x/q_0002.kvc, 8 x 8 x 8 cells of "
                     "1; the settings are the scene's and those given (--yes)",
                     MachineThreads("{D}/x/q_0002.kvc"),
                     "the run resumes after frame 2 of {D}/x/q_0002.kvc and simulates frames 3 to 5; it replaces "
                     "{D}/p_0003.kvc",
                     "--yes replaces the run record {D}/p_.kvc.kvrun, which held vorticityAmount=2 and 3 frames "
                     "({D}/p_0001.kvc to {D}/p_0003.kvc)"},
         .since = 3},
        // Without a record the scene's own value differs, not a record's.
        {.label = "an adaptive frame without a record, --yes", .files = {{"a_0001.kvc", "adaptive/a_0001.kvc"}},
         .opt = Cmd(MODE_CONTINUE, "a_.kvc", 2, 2).From("a_0001.kvc").Yes(), .refusal = kBad,
         .text = "the scene's adaptive=0 differs from {D}/a_0001.kvc, which holds an adaptive grid: give --set "
                 "adaptive=1"},
        {.label = "a damaged record", .files = PlainRun({{"voxel ", "voxel 0"}}), .opt = fromSnapshot,
         .refusal = kFailed,
         .text = "cannot read the run record {D}/p_.kvc.kvrun: damaged run record (line 6: voxel needs a size above "
                 "0)"},
    };
}

TEST_F(SimRunPlanContinue, RefusesOrResolvesEachFolder) { RunRows(ContinueRows()); }

TEST_F(SimRunPlanContinue, RecordsInCrLfReadAsInLf) { RunRows(ContinueRows(), true); }

// ---------------------------------------------------------------------------------
// Detail runs over a base run: its record is held to the base frames, and a new
// detail run takes its settings unless told others.

std::vector<Put> BaseRun(const std::vector<Edit>& recordEdits = {})
{
    return {{"b/p_0001.kvc", "base/p_0001.kvc"},
            {"b/p_0002.kvc", "base/p_0002.kvc"},
            {"b/p_.kvc.kvrun", "base/p_.kvc.kvrun", recordEdits}};
}

TEST_F(SimRunPlanDetail, RefusesOrResolvesEachNewDetailRun)
{
    const SimOptions detail = Cmd(MODE_WAVELET_START, "b/p_.kvc", 1, 1).DetailOut("d/q_.kvc").Factor(1.7f);
    const std::string grid =
        "the detail run's grid was taken from the base run's record {D}/b/p_.kvc.kvrun: 16 x 16 x 24 cells of 1, "
        "factor 1.7";
    const std::string taken = "the detail run takes the base run's settings from {D}/b/p_.kvc.kvrun: eigMode=1";
    const std::vector<Row> rows = {
        {.label = "the base run's settings", .files = BaseRun(), .opt = detail, .first = 1, .last = 1,
         .cells = {16, 16, 24}, .factor = 1.7f, .settings = {{"eigMode", "1"}}, .notices = {grid, taken}},
        {.label = "a base setting given again", .files = BaseRun({{"", "set vorticityAmount=0.4"}}),
         .opt = Cmd(MODE_WAVELET_START, "b/p_.kvc", 1, 1).DetailOut("d/q_.kvc").Factor(1.7f).Set("vorticityAmount",
                                                                                                    "0.6"),
         .first = 1, .last = 1, .cells = {16, 16, 24}, .factor = 1.7f,
         .settings = {{"eigMode", "1"}, {"vorticityAmount", "0.6"}}, .notices = {grid, taken}},
        {.label = "a base record of factor 2", .files = BaseRun({{"factor ", "factor 2"}}), .opt = detail,
         .refusal = kBad,
         .text = "{D}/b/p_.kvc.kvrun records an Extra Detail run (factor 2), not a base run: --out names the base "
                 "run"},
        {.label = "a base record of another grid than its first frame",
         .files = BaseRun({{"cells ", "cells 16 16 32"}}),
         .opt = detail, .refusal = kBad,
         .text = "{D}/b/p_.kvc.kvrun records 16 x 16 x 32 cells of 1, but the base frame {D}/b/p_0001.kvc holds 16 x "
                 "16 x 24 cells of 1: the record is not of these frames"},
    };
    RunRows(rows);
}

TEST_F(SimRunPlanDetail, GoesOnFromADetailSnapshotOfAFactorNotWhole)
{
    std::vector<Put> files = BaseRun();
    files.push_back({"d/q_0001.kvc", "detail/q_0001.kvc"});
    files.push_back({"d/q_.kvs", "detail/q_.kvs"});
    std::vector<Put> noRecord = files;
    files.push_back({"d/q_.kvc.kvrun", "detail/q_.kvc.kvrun"});
    const SimOptions goOn = Cmd(MODE_WAVELET_CONTINUE, "b/p_.kvc", 2, 3).DetailOut("d/q_.kvc");
    const std::string resumes =
        "the run resumes after frame 1 of the snapshot {D}/d/q_.kvs and simulates frames 2 to 3";
    const std::vector<Row> rows = {
        {.label = "as recorded", .files = files, .opt = goOn, .first = 2, .last = 3, .cells = {16, 16, 24},
         .factor = 1.7f, .threads = 1, .settings = {{"eigMode", "1"}},
         .notices = {"the run goes on as recorded in {D}/d/q_.kvc.kvrun for frame 1: 16 x 16 x 24 cells of 1, factor "
                     "1.7; eigMode=1; 1 thread",
                     resumes},
         .listed = {1}},
        {.label = "no record", .files = noRecord, .opt = goOn, .refusal = kBad,
         .text = "no run record {D}/d/q_.kvc.kvrun for {D}/d/q_.kvs: the record is missing, so the settings that made it are unknown; --yes "
                 "goes on with the scene's settings and those given by --set"},
        // The factor told from the two voxel sizes, the cells from the base frame.
        {.label = "no record, --yes", .files = noRecord,
         .opt = Cmd(MODE_WAVELET_CONTINUE, "b/p_.kvc", 2, 3).DetailOut("d/q_.kvc").Yes(), .first = 2, .last = 3,
         .cells = {16, 16, 24}, .factor = 1.7f,
         .notices = {"no run record {D}/d/q_.kvc.kvrun: the grid was taken from {D}/d/q_.kvs and {D}/b/p_0001.kvc, 16 "
                     "x 16 x 24 cells of 1, factor 1.7; the settings are the scene's and those given (--yes)",
                     MachineThreads("{D}/d/q_.kvs"), resumes},
         .since = 2},
    };
    RunRows(rows);
}

// ---------------------------------------------------------------------------------
// The plan names the record a run takes its scene from (none when it takes it from a
// file's header or from the command line).

TEST_F(SimRunPlanSource, NamesTheRecordTheSceneIsTakenFrom)
{
    const std::vector<Put> digitBase = {
        {"r/shot30002.kvc", "plain/p_0002.kvc"},
        {"r/shot3.kvc.kvrun", "plain/p_.kvc.kvrun", {{"cache ", "cache shot3.kvc"}}},
    };
    std::vector<Put> noRecord = kPlainFrames;
    noRecord.push_back(kPlainSnapshot);
    struct Case {
        const char* label;
        std::vector<Put> files;
        SimOptions opt;
        std::string source;
    };
    const std::vector<Case> cases = {
        {"its own snapshot", PlainRun(), Cmd(MODE_CONTINUE, "p_.kvc", 3, 5), "{D}/p_.kvc.kvrun"},
        {"a frame elsewhere", digitBase, Cmd(MODE_CONTINUE, "o/p_.kvc", 3, 4).From("r/shot30002.kvc"),
         "{D}/r/shot3.kvc.kvrun"},
        {"no record, --yes", noRecord, Cmd(MODE_CONTINUE, "p_.kvc", 3, 5).Yes(), ""},
        {"a new run beside a record", PlainRun(), Cmd(MODE_START, "p_.kvc", 1, 3).Size(8, 8, 8).Yes(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = Sources::Get().NewFolder();
        const SimRunPlan p = PlanOf({.label = c.label, .files = c.files, .opt = c.opt}, folder, false);
        ASSERT_EQ(p.refusal, 0) << p.refusalText;
        EXPECT_EQ(NarrowPath(p.sourceRecord), Replaced(c.source, "{D}", folder.string()));
    }
}

// ---------------------------------------------------------------------------------
// The modes: each found by its word and its number, with what it writes.

TEST(SimRunPlanModes, EachModeIsFoundByWordAndNumberWithItsKind)
{
    struct Want {
        int mode;
        const char* word;
        bool newRun;  ///< writes a record of its own, replacing files only with --yes
        bool detail;  ///< writes --detail-out over the frames of --out
    };
    const Want wants[] = {
        {MODE_START, "start", true, false},
        {MODE_CONTINUE, "continue", false, false},
        {MODE_FROM_SNAPSHOT, "snapshot", true, false},
        {MODE_WAVELET_START, "detail", true, true},
        {MODE_WAVELET_CONTINUE, "detail-continue", false, true},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.word);
        const SimModeRow* byWord = FindMode(std::string(w.word));
        ASSERT_NE(byWord, nullptr);
        EXPECT_EQ(byWord->mode, w.mode);
        EXPECT_EQ(FindMode(w.mode), byWord);
        EXPECT_STREQ(byWord->word, w.word);
        EXPECT_EQ(byWord->newRun, w.newRun);
        EXPECT_EQ(IsNewRunMode(w.mode), w.newRun);
        EXPECT_EQ(IsResumeMode(w.mode), !w.newRun);
        EXPECT_EQ(byWord->detail, w.detail);
        EXPECT_EQ(IsDetailMode(w.mode), w.detail);
    }
    // Modes kvrsim does not run, and words it does not take, are no mode of its.
    for (const int mode : {int(MODE_PROCESSING), int(MODE_IDLE), -1, 2}) {
        EXPECT_EQ(FindMode(mode), nullptr) << mode;
        EXPECT_FALSE(IsNewRunMode(mode) || IsResumeMode(mode) || IsDetailMode(mode)) << mode;
    }
    for (const char* word : {"", "Start", "detail ", "detail-start", "wavelet"})
        EXPECT_EQ(FindMode(std::string(word)), nullptr) << word;
}

}  // namespace KVR_UNITY_ID
