// What the real kvrconvert says on stderr, beside its fixed stdout texts and exit codes:
// one line per failed frame (the path and the reason) and per argument it ignored or
// read differently from what was written. Every row runs as an unprivileged user when
// the test runs as root, so that file permissions apply to the converter.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kConverter = KVRCONVERT_PATH;
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";
constexpr uid_t kNobody = 65534;

constexpr const char* kHeaderFailed = "Error on cache header load\n";
constexpr const char* kLoadFailed = "error on cache load\n";
constexpr const char* kSaveFailed = "error on cache save\n";
constexpr const char* kForeign = "not written by kvrconvert: a host's channel mapping is needed";
constexpr const char* kUsageEnd = "-x vel\n";

/// Replaces every "{d}" (the fixture folder) and "{o}" (the row's own output folder).
std::string Fill(std::string text, const std::string& d, const std::string& o)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{d}", d}, {"{o}", o}}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The files every row may name, made once: a two-frame series, a damaged header, a
/// cut-off frame, frames of both foreign formats without this system's metadata, a
/// folder, a pipe, a file nobody may read and a folder nobody may write into.
class Fixture {
public:
    Fixture() { problem_ = Build(); }
    ~Fixture()
    {
        std::error_code ec;
        chmod((dir_ + "/ro").c_str(), 0755);
        fs::remove_all(dir_, ec);
    }
    bool Ready() const { return problem_.empty(); }
    const std::string& Problem() const { return problem_; }
    const std::string& Dir() const { return dir_; }

private:
    /// Makes the files; what failed, or nothing.
    std::string Build()
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-diag-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return "mkdtemp";
        dir_ = pattern;
        chmod(dir_.c_str(), 0755);
        const RunResult g = RunProgram(kGenerator, {"--out", dir_ + "/p_.kvc", "--frames", "1", "2", "--size", "16"});
        if (g.exitCode != 0) return "kvrgen: " + g.err;

        std::ofstream(dir_ + "/bad.kvc", std::ios::binary) << std::string(4096, 'K');
        const std::string frame = ReadBytes(dir_ + "/p_0001.kvc");
        std::ofstream(dir_ + "/cut.kvc", std::ios::binary) << frame.substr(0, frame.size() / 4);
        std::ofstream(dir_ + "/secret.kvc", std::ios::binary) << frame;
        chmod((dir_ + "/secret.kvc").c_str(), 0);

        // A foreign OpenVDB file, written by the library's Python module.
        const RunResult vdb = RunProgram(
            "/usr/bin/python3", {"-c", "import pyopenvdb as v\ng = v.FloatGrid()\ng.name = 'density'\n"
                                       "g.getAccessor().setValueOn((1, 2, 3), 0.5)\nv.write('" +
                                           dir_ + "/foreign.vdb', grids=[g])\n"});
        if (vdb.exitCode != 0) return "pyopenvdb: " + vdb.err;
        // A Field3D file of our own whose partition another program renamed and whose
        // metadata it did not keep: its layers no longer say which channel they feed.
        // (With our metadata it would state the own layout, and a partition of another
        // name would be damage.)
        const RunResult f3d = RunProgram(kConverter, {"-i", dir_ + "/p_0001.kvc", "-o", dir_ + "/foreign.f3d"});
        if (f3d.exitCode != 0) return "kvrconvert to .f3d: " + f3d.out + f3d.err;
        const RunResult moved = RunProgram(
            "/usr/bin/python3", {"-c", "import h5py\nwith h5py.File('" + dir_ +
                                           "/foreign.f3d', 'a') as f:\n    f.move('Frame.0', 'plume')\n"
                                           "    del f['field3d_global_metadata']\n"});
        if (moved.exitCode != 0) return "h5py: " + moved.err;

        fs::create_directory(dir_ + "/dir");
        chmod((dir_ + "/dir").c_str(), 0755);
        if (mkfifo((dir_ + "/fifo").c_str(), 0666) != 0) return "mkfifo";
        fs::create_directory(dir_ + "/ro");
        chmod((dir_ + "/ro").c_str(), 0555);
        fs::create_directory_symlink("dir", dir_ + "/link-to-dir");
        fs::create_symlink("gone/a.kvc", dir_ + "/dangling.kvc");
        fs::create_directory(dir_ + "/out");
        chmod((dir_ + "/out").c_str(), 0777);
        return "";
    }

    std::string dir_;
    std::string problem_;
};

/// Outside input a diagnostic quotes: an ESC sequence (written out as text) and 3000
/// characters (cut after 80 bytes). Failing paths of these lie in folders at the root
/// that do not exist, so that each line is the same wherever the test runs.
const std::string kLong(3000, 'q');
const std::string kLongArgument = "kvrconvert: argument '" + std::string(80, 'q') + "...' ignored\n";
const std::string kLongRepeat = "kvrconvert: repeated -i '" + std::string(80, 'q') +
                                "...' ignored: the first input '{d}/p_0001.kvc' stands\n";
const std::string kLongPath = "kvrconvert: /" + std::string(79, 'q') + "...: File name too long\n";

struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* err;     ///< the whole of stderr
    int exitCode;
    const char* stdoutHas;  ///< a fixed stdout text the run still prints
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    // A frame's header load, load or save fails: the path and the reason.
    {"missing_input", {"-i", "{d}/none.kvc", "-o", "{o}/a.kvc"},
     "kvrconvert: {d}/none.kvc: No such file or directory\n", 1, kHeaderFailed},
    {"series_runs_out", {"-i", "{d}/p_.kvc", "-o", "{o}/s_.kvc", "-r", "1", "3", "1"},
     "kvrconvert: {d}/p_0003.kvc: No such file or directory\n", 1, kHeaderFailed},
    {"input_below_a_file", {"-i", "{d}/p_0001.kvc/a.kvc", "-o", "{o}/a.kvc"},
     "kvrconvert: {d}/p_0001.kvc/a.kvc: Not a directory\n", 1, kHeaderFailed},
    {"folder_as_input", {"-i", "{d}/dir", "-o", "{o}/a.kvc"}, "kvrconvert: {d}/dir: not a regular file\n", 1,
     kHeaderFailed},
    {"pipe_as_input", {"-i", "{d}/fifo", "-o", "{o}/a.kvc"}, "kvrconvert: {d}/fifo: not a regular file\n", 1,
     kHeaderFailed},
    {"device_as_input", {"-i", "/dev/zero", "-o", "{o}/a.kvc"}, "kvrconvert: /dev/zero: not a regular file\n", 1,
     kHeaderFailed},
    {"unreadable_input", {"-i", "{d}/secret.kvc", "-o", "{o}/a.kvc"},
     "kvrconvert: {d}/secret.kvc: Permission denied\n", 1, kHeaderFailed},
    {"damaged_header", {"-i", "{d}/bad.kvc", "-o", "{o}/a.kvc"}, "kvrconvert: {d}/bad.kvc: damaged cache header\n",
     1, kHeaderFailed},
    {"cut_off_frame", {"-i", "{d}/cut.kvc", "-o", "{o}/a.kvc"}, "kvrconvert: {d}/cut.kvc: damaged cache data\n", 1,
     kLoadFailed},
    {"foreign_vdb", {"-i", "{d}/foreign.vdb", "-o", "{o}/a.kvc"},
     "kvrconvert: {d}/foreign.vdb: not written by kvrconvert: a host's channel mapping is needed\n", 1, kLoadFailed},
    {"foreign_f3d", {"-i", "{d}/foreign.f3d", "-o", "{o}/a.vdb"},
     "kvrconvert: {d}/foreign.f3d: not written by kvrconvert: a host's channel mapping is needed\n", 1, kLoadFailed},
    {"output_folder_missing", {"-i", "{d}/p_0001.kvc", "-o", "{o}/none/a.kvc"},
     "kvrconvert: {o}/none/a.kvc: No such file or directory\n", 1, kSaveFailed},
    {"output_below_a_file", {"-i", "{d}/p_0001.kvc", "-o", "{d}/p_0002.kvc/a.f3d"},
     "kvrconvert: {d}/p_0002.kvc/a.f3d: Not a directory\n", 1, kSaveFailed},
    {"folder_as_output", {"-i", "{d}/p_0001.kvc", "-o", "{d}/dir"}, "kvrconvert: {d}/dir: not a regular file\n", 1,
     kSaveFailed},
    {"link_to_folder_as_output", {"-i", "{d}/p_0001.kvc", "-o", "{d}/link-to-dir"},
     "kvrconvert: {d}/link-to-dir: not a regular file\n", 1, kSaveFailed},
    {"link_into_missing_folder_as_output", {"-i", "{d}/p_0001.kvc", "-o", "{d}/dangling.kvc"},
     "kvrconvert: {d}/dangling.kvc: No such file or directory\n", 1, kSaveFailed},
    {"pipe_as_output", {"-i", "{d}/p_0001.kvc", "-o", "{d}/fifo"}, "kvrconvert: {d}/fifo: not a regular file\n", 1,
     kSaveFailed},
    {"read_only_output_folder", {"-i", "{d}/p_.kvc", "-o", "{d}/ro/a_.vdb", "-r", "1", "2", "1"},
     "kvrconvert: {d}/ro/a_0001.vdb: Permission denied\n", 1, kSaveFailed},

    // Arguments ignored or read otherwise; the conversion itself goes on.
    {"clean_run", {"-i", "{d}/p_.kvc", "-o", "{o}/c_.kvc", "-r", "1", "2", "1", "-x", "vel", "-m"}, "", 0,
     "converting...\n"},
    {"unknown_channel_word", {"-i", "{d}/p_0001.kvc", "-o", "{o}/a.kvc", "-x", "velocity"},
     "kvrconvert: -x 'velocity' is not a channel (smoke fire temp col oxy tex vel): ignored\n", 0, "converting...\n"},
    {"channel_word_missing", {"-i", "{d}/p_0001.kvc", "-o", "{o}/a.kvc", "-x"},
     "kvrconvert: -x without a channel word ignored\n", 0, "converting...\n"},
    {"stray_arguments", {"-i", "{d}/p_0001.kvc", "stray", "-o", "{o}/a.kvc", "-M"},
     "kvrconvert: argument 'stray' ignored\nkvrconvert: argument '-M' ignored\n", 0, " minimize:  off\n"},
    {"repeated_input", {"-i", "{d}/p_0001.kvc", "-o", "{o}/a.kvc", "-i", "{d}/p_0002.kvc"},
     "kvrconvert: repeated -i '{d}/p_0002.kvc' ignored: the first input '{d}/p_0001.kvc' stands\n", 0,
     " input:     {d}/p_0001.kvc\n"},
    {"repeated_output_before_an_option", {"-i", "{d}/p_0001.kvc", "-o", "{o}/a.kvc", "-o", "-m"},
     "kvrconvert: repeated -o ignored: the first output '{o}/a.kvc' stands\n", 0, " minimize:  on\n"},
    {"fractional_range_word", {"-i", "{d}/p_.kvc", "-o", "{o}/f_.kvc", "-r", "1.5", "2", "1"},
     "kvrconvert: range word '1.5' read as 1\n", 0, " range:     1-2 step 1\n"},
    {"huge_range_word", {"-i", "{d}/p_.kvc", "-o", "{o}/h_.kvc", "-r", "1", "2", "99999999999"},
     "kvrconvert: range word '99999999999' read as 2147483647\n", 0, " range:     1-2 step 2147483647\n"},
    {"start_above_end", {"-i", "{d}/p_.kvc", "-o", "{o}/b_.kvc", "-r", "5", "1", "1"},
     "kvrconvert: start frame 5 is above end frame 1: no frame converted\n", 0, "converting...\n"},

    // Commands that convert nothing.
    {"step_word_not_a_number", {"-i", "{d}/p_.kvc", "-o", "{o}/n_.kvc", "-r", "1", "2", "x1"},
     "kvrconvert: range word 'x1' read as 0\n"
     "kvrconvert: step 0 never gets from frame 1 to frame 2: nothing converted\n",
     2, "*range:    invalid\n"},
    {"range_without_end", {"-i", "{d}/p_.kvc", "-o", "{o}/n_.kvc", "-r", "1"},
     "kvrconvert: -r needs a start and an end frame (and optionally a step): nothing converted\n", 2,
     "*range:    invalid\n"},
    {"no_output", {"-i", "{d}/p_0001.kvc"}, "kvrconvert: no output cache given (-o)\n", 2, kUsageEnd},
    {"input_path_missing", {"-o", "{o}/a.kvc", "-i"},
     "kvrconvert: -i without a path ignored\nkvrconvert: no input cache given (-i)\n", 2, kUsageEnd},
    {"usage_silences_the_rest", {"stray", "-x", "foo", "-?", "-r", "1.5"}, "", 0, kUsageEnd},
    {"help_word", {"-i", "{d}/p_0001.kvc", "-o", "{o}/a.kvc", "--help"}, "", 0, kUsageEnd},
    {"h_word", {"-h"}, "", 0, kUsageEnd},
    // "-r" reads up to three words, but an option ends it: "-?" too.
    {"range_stops_at_usage_word", {"-i", "{d}/p_.kvc", "-o", "{o}/u_.kvc", "-r", "1", "2", "-?"}, "", 0, kUsageEnd},
    {"range_without_step_before_an_option", {"-i", "{d}/p_.kvc", "-o", "{o}/r_.kvc", "-r", "1", "2", "-x", "fire"}, "",
     0, " range:     1-2 step 1\n minimize:  off\n excluding: fire \n"},
    {"range_with_one_number_before_an_option", {"-i", "{d}/p_.kvc", "-o", "{o}/r_.kvc", "-r", "1", "-x", "fire"},
     "kvrconvert: -r needs a start and an end frame (and optionally a step): nothing converted\n", 2,
     "*range:    invalid\n"},
    // Outside input in a diagnostic: no control byte reaches the terminal, no line runs on.
    {"esc_in_a_channel_word", {"-i", "{d}/p_0001.kvc", "-o", "{o}/a.kvc", "-x", "vel\x1b[2J"},
     "kvrconvert: -x 'vel\\x1b[2J' is not a channel (smoke fire temp col oxy tex vel): ignored\n", 0,
     "converting...\n"},
    {"esc_in_a_range_word", {"-i", "{d}/p_.kvc", "-o", "{o}/e_.kvc", "-r", "1", "2", "\x1b]0;x\x07"},
     "kvrconvert: range word '\\x1b]0;x\\x07' read as 0\n"
     "kvrconvert: step 0 never gets from frame 1 to frame 2: nothing converted\n",
     2, "*range:    invalid\n"},
    {"long_stray_argument", {"-i", "{d}/p_0001.kvc", kLong, "-o", "{o}/a.kvc"}, kLongArgument.c_str(), 0,
     "converting...\n"},
    {"long_repeated_input", {"-i", "{d}/p_0001.kvc", "-o", "{o}/a.kvc", "-i", kLong}, kLongRepeat.c_str(), 0,
     "converting...\n"},
    {"esc_in_a_missing_input", {"-i", "/\x1b[2J/none.kvc", "-o", "{o}/a.kvc"},
     "kvrconvert: /\\x1b[2J/none.kvc: No such file or directory\n", 1, kHeaderFailed},
    {"esc_in_a_missing_series", {"-i", "/\x1b[2J/p_.kvc", "-o", "{o}/s_.kvc", "-r", "1", "2", "1"},
     "kvrconvert: /\\x1b[2J/p_0001.kvc: No such file or directory\n", 1, kHeaderFailed},
    {"long_input", {"-i", "/" + kLong, "-o", "{o}/a.kvc"}, kLongPath.c_str(), 1, kHeaderFailed},
    {"esc_in_a_missing_output_folder", {"-i", "{d}/p_0001.kvc", "-o", "/\x1b[2J/a.kvc"},
     "kvrconvert: /\\x1b[2J/a.kvc: No such file or directory\n", 1, kSaveFailed},
    {"long_output", {"-i", "{d}/p_0001.kvc", "-o", "/" + kLong + "/a.kvc"}, kLongPath.c_str(), 1, kSaveFailed},
    // A single file's line shows the frame number the file holds.
    {"single_file_frame_number", {"-i", "{d}/p_0002.kvc", "-o", "{o}/a.vdb"}, "", 0,
     " frame 2 | [ smoke temp oxy col tex vel fire ] | {d}/p_0002.kvc --> {o}/a.vdb\n"},
};

class ConverterDiagnostics : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() { fixture_ = new Fixture; }
    static void TearDownTestSuite()
    {
        delete fixture_;
        fixture_ = nullptr;
    }
    static Fixture* fixture_;
};

Fixture* ConverterDiagnostics::fixture_ = nullptr;

TEST_P(ConverterDiagnostics, SaysWhatWentWrongOnStderr)
{
    ASSERT_TRUE(fixture_->Ready()) << fixture_->Problem();
    const Row& row = GetParam();
    const std::string d = fixture_->Dir();
    const std::string o = d + "/out/" + row.name;
    ASSERT_TRUE(fs::create_directory(o));
    chmod(o.c_str(), 0777);

    std::vector<std::string> args;
    for (const std::string& a : row.args) args.push_back(Fill(a, d, o));
    RunResult r;
    // A converter that opened a pipe before checking it would wait forever.
    RunBounded([&] { r = RunProgram(kConverter, args, kNobody); }, std::chrono::seconds(120));

    EXPECT_EQ(r.err, Fill(row.err, d, o));
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out;
    EXPECT_NE(r.out.find(Fill(row.stdoutHas, d, o)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("kvrconvert: "), std::string::npos) << "diagnostics go to stderr only\n" << r.out;

    // Nothing a failed run named was replaced or left half-written.
    struct stat st {};
    ASSERT_EQ(stat((d + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat((d + "/dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(fs::is_empty(d + "/dir"));
    EXPECT_TRUE(fs::is_empty(d + "/ro"));
    if (row.exitCode != 0) {
        for (const auto& e : fs::recursive_directory_iterator(o)) {
            if (e.path().filename().string().rfind(".", 0) == 0) ADD_FAILURE() << "temporary left: " << e.path();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConverterDiagnostics, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace KVR_UNITY_ID
