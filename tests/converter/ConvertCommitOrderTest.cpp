// A series' frames reach the disk while the next frame converts; what a run says and
// leaves is still that of a run that finishes each frame before it begins the next. A
// commit that fails (the disk loses a frame's bytes at its sync) is told for its own
// frame, no later frame's line is printed, no later frame's file is replaced, and no
// temporary is left, also when the run ends by an exception. A frame whose input is a
// file an earlier frame of the run replaces or creates reads it as written. A stop
// signal that comes while a frame's commit is in flight and the next frame is being
// written ends the program without either temporary.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "converter/Console.h"
#include "converter/Convert.h"
#include "platform/AtomicFile.h"
#include "platform/CommitQueue.h"
#include "platform/WideString.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";
const std::string kConverter = KVRCONVERT_PATH;
constexpr int kFrames = 3;

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path Numbered(const fs::path& folder, const std::string& stem, int frame, const std::string& ending)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return folder / (stem + digits + "." + ending);
}

std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

/// Converts frames 1 to kFrames of `in` (a pattern) into `out` in this process.
int Convert(const fs::path& in, const fs::path& out, StringConsole& console)
{
    return RunConverter({L"-i", FromPath(in), L"-o", FromPath(out), L"-r", L"1", std::to_wstring(kFrames), L"1"},
                        console);
}

class ConvertCommitOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-commit-order-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "in");
        const RunResult g = RunProgram(kGenerator, {"--out", (dir_ / "in" / "p_.kvc").string(), "--frames", "1",
                                                    std::to_string(kFrames), "--size", "16"});
        ASSERT_EQ(g.exitCode, 0) << g.err;
    }
    void TearDown() override
    {
        SetAtomicFileCommitFault(-1);
        SetCommitQueueHold(false);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(ConvertCommitOrder, AFailedCommitIsToldForItsFrameAndNothingAfterItIsWritten)
{
    RunBounded([&] {
        for (const std::string ending : {"kvc", "vdb", "f3d"}) {
            const fs::path ref = dir_ / ("ref-" + ending);
            fs::create_directories(ref);
            StringConsole refConsole;
            ASSERT_EQ(Convert(dir_ / "in" / "p_.kvc", ref / ("o_." + ending), refConsole), 0) << refConsole.Text();

            for (int failing = 1; failing <= kFrames; ++failing) {
                SCOPED_TRACE(ending + ", the commit of frame " + std::to_string(failing) + " fails");
                const fs::path out = dir_ / ("out-" + ending + "-" + std::to_string(failing));
                fs::create_directories(out);
                std::set<std::string> names;
                for (int f = 1; f <= kFrames; ++f) {
                    std::ofstream(Numbered(out, "o_", f, ending), std::ios::binary) << "old " << f;
                    names.insert(Numbered(out, "o_", f, ending).filename().string());
                }
                SetAtomicFileCommitFault(failing - 1);
                StringConsole console;
                EXPECT_EQ(Convert(dir_ / "in" / "p_.kvc", out / ("o_." + ending), console), 1);
                SetAtomicFileCommitFault(-1);

                // The lines of the frames up to the failed one, then the failure.
                const std::wstring text = console.Text();
                for (int f = 1; f <= kFrames; ++f) {
                    const bool shown = text.find(L" frame " + std::to_wstring(f) + L" |") != std::wstring::npos;
                    EXPECT_EQ(shown, f <= failing) << "frame " << f << "\n" << NarrowPath(text);
                }
                const std::wstring tail = L"error on cache save\n";
                EXPECT_TRUE(text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
                    << NarrowPath(text);
                ASSERT_EQ(console.Errors().size(), 1u);
                const std::wstring& error = console.Errors()[0];
                EXPECT_NE(error.find(FromPath(Numbered(out, "o_", failing, ending))), std::wstring::npos) << NarrowPath(error);
                EXPECT_NE(error.find(L"Input/output error"), std::wstring::npos) << NarrowPath(error);

                for (int f = 1; f <= kFrames; ++f) {
                    const std::string bytes = ReadBytes(Numbered(out, "o_", f, ending));
                    if (f < failing)
                        EXPECT_TRUE(bytes == ReadBytes(Numbered(ref, "o_", f, ending))) << "frame " << f;
                    else
                        EXPECT_EQ(bytes, "old " + std::to_string(f)) << "frame " << f;
                }
                EXPECT_EQ(Names(out), names);
            }
        }
    });
}

TEST_F(ConvertCommitOrder, AFrameReadsTheFileAnEarlierFrameOfTheRunReplacesOrCreates)
{
    RunBounded([&] {
        // Frame 2's output is a link to frame 3's input: frame 3 converts what frame 2
        // wrote there, as it does when each frame is finished before the next. Where the
        // input is gone, the link leads nowhere until frame 2's commit creates it. Each
        // commit waits until the run waits for it, as on a slow disk, so that a read
        // before the commit would show.
        for (const bool dangling : {false, true}) {
            SCOPED_TRACE(dangling ? "frame 3's input is created by frame 2" : "frame 3's input is replaced by frame 2");
            const fs::path in = dir_ / (dangling ? "in-dangling" : "in-replaced");
            fs::create_directories(in);
            for (int f = 1; f <= kFrames; ++f) fs::copy_file(Numbered(dir_ / "in", "p_", f, "kvc"), Numbered(in, "p_", f, "kvc"));
            const std::string third = ReadBytes(Numbered(in, "p_", 3, "kvc"));
            if (dangling) fs::remove(Numbered(in, "p_", 3, "kvc"));
            const fs::path out = dir_ / (dangling ? "out-dangling" : "out-replaced");
            fs::create_directories(out);
            fs::create_symlink(Numbered(in, "p_", 3, "kvc"), Numbered(out, "o_", 2, "kvc"));

            SetCommitQueueHold(true);
            StringConsole console;
            const int converted = Convert(in / "p_.kvc", out / "o_.kvc", console);
            SetCommitQueueHold(false);
            ASSERT_EQ(converted, 0) << NarrowPath(console.Text());
            EXPECT_TRUE(console.Errors().empty());
            ASSERT_NE(ReadBytes(Numbered(in, "p_", 3, "kvc")), third);
            EXPECT_TRUE(fs::is_symlink(Numbered(out, "o_", 2, "kvc")));

            StringConsole again;
            const fs::path check = dir_ / (dangling ? "check-dangling.kvc" : "check-replaced.kvc");
            ASSERT_EQ(RunConverter({L"-i", FromPath(Numbered(in, "p_", 3, "kvc")), L"-o", FromPath(check)}, again), 0);
            EXPECT_TRUE(ReadBytes(Numbered(out, "o_", 3, "kvc")) == ReadBytes(check));
        }
    });
}

/// A console whose frame line of frame 1 cannot be written (no memory for it).
class LineFailingConsole final : public Console {
public:
    void Write(const std::wstring& text) override
    {
        if (text.find(L" frame 1 |") != std::wstring::npos) throw std::bad_alloc();
        text_ += text;
    }
    void WriteError(const std::wstring& line) override { errors_.push_back(line); }
    std::wstring text_;
    std::vector<std::wstring> errors_;
};

TEST_F(ConvertCommitOrder, AFailedCommitIsToldWhenTheRunEndsByAnException)
{
    RunBounded([&] {
        // Frame 1's commit fails while its line cannot be written: the run ends, and the
        // failed save is what it tells, not lost with the queue.
        const fs::path out = dir_ / "out";
        fs::create_directories(out);
        std::set<std::string> names;
        for (int f = 1; f <= kFrames; ++f) {
            std::ofstream(Numbered(out, "o_", f, "kvc"), std::ios::binary) << "old " << f;
            names.insert(Numbered(out, "o_", f, "kvc").filename().string());
        }
        SetAtomicFileCommitFault(0);
        SetCommitQueueHold(true);
        LineFailingConsole console;
        const int converted = RunConverter({L"-i", FromPath(dir_ / "in" / "p_.kvc"), L"-o", FromPath(out / "o_.kvc"),
                                            L"-r", L"1", std::to_wstring(kFrames), L"1"},
                                           console);
        SetCommitQueueHold(false);
        SetAtomicFileCommitFault(-1);
        EXPECT_EQ(converted, 1);
        ASSERT_EQ(console.errors_.size(), 1u) << NarrowPath(console.text_);
        EXPECT_NE(console.errors_[0].find(FromPath(Numbered(out, "o_", 1, "kvc"))), std::wstring::npos)
            << NarrowPath(console.errors_[0]);
        EXPECT_NE(console.errors_[0].find(L"Input/output error"), std::wstring::npos) << NarrowPath(console.errors_[0]);
        for (int f = 1; f <= kFrames; ++f) EXPECT_EQ(ReadBytes(Numbered(out, "o_", f, "kvc")), "old " + std::to_string(f));
        EXPECT_EQ(Names(out), names);
    });
}

TEST_F(ConvertCommitOrder, AStopSignalAfterAnyWriteLeavesNoTemporaryAndTheCommandGivenAgainFinishesTheRun)
{
    RunBounded([&] {
        const fs::path clean = dir_ / "clean";
        fs::create_directories(clean);
        const auto args = [&](const fs::path& out) {
            return std::vector<std::string>{"-i", (dir_ / "in" / "p_.kvc").string(), "-o", (out / "o_.kvc").string(),
                                            "-r", "1", std::to_string(kFrames), "1"};
        };
        const RunResult whole = RunProgram(kConverter, args(clean));
        ASSERT_EQ(whole.exitCode, 0) << whole.err;

        for (const int signal : {SIGINT, SIGTERM}) {
            // After the n-th write of the run (a complete temporary, a folder synced after
            // a rename), until n passes the run's last write.
            for (int n = 1;; ++n) {
                SCOPED_TRACE(std::string(strsignal(signal)) + " after write " + std::to_string(n));
                ASSERT_LE(n, 4 * kFrames);
                const fs::path out = dir_ / ("stopped-" + std::to_string(signal) + "-" + std::to_string(n));
                fs::create_directories(out);
                std::set<std::string> names;
                for (int f = 1; f <= kFrames; ++f) {
                    std::ofstream(Numbered(out, "o_", f, "kvc"), std::ios::binary) << "old " << f;
                    names.insert(Numbered(out, "o_", f, "kvc").filename().string());
                }
                RunControl control;
                control.environment = {"KVR_TEST_KILL_AFTER_WRITES=" + std::to_string(n),
                                       "KVR_TEST_KILL_SIGNAL=" + std::to_string(signal)};
                const RunResult stopped = RunProgram(kConverter, args(out), control);
                const bool finished = stopped.signal == 0;
                if (!finished) {
                    EXPECT_EQ(stopped.signal, signal) << stopped.err;
                }
                EXPECT_EQ(Names(out), names);
                for (int f = 1; f <= kFrames; ++f) {
                    const std::string bytes = ReadBytes(Numbered(out, "o_", f, "kvc"));
                    EXPECT_TRUE(bytes == "old " + std::to_string(f) || bytes == ReadBytes(Numbered(clean, "o_", f, "kvc")))
                        << "frame " << f;
                }
                if (finished) {
                    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
                    EXPECT_GT(n, kFrames);  // a write of every frame came before
                    break;
                }
                // Given again, as a farm gives it after a stop.
                const RunResult again = RunProgram(kConverter, args(out));
                EXPECT_EQ(again.exitCode, 0) << again.err;
                EXPECT_EQ(Names(out), names);
                for (int f = 1; f <= kFrames; ++f)
                    EXPECT_TRUE(ReadBytes(Numbered(out, "o_", f, "kvc")) == ReadBytes(Numbered(clean, "o_", f, "kvc")))
                        << "frame " << f;
            }
        }
    });
}

}  // namespace KVR_UNITY_ID
