// Commits finished on the queue's thread keep the outcome of a loop that commits each
// file before it writes the next: the files before a failed commit are in place, the
// failed one and every one handed after it keep their old bytes, no temporary is left,
// and the failure names the writer it belongs to, whether the queue's thread makes the
// commits or never runs and the caller makes each as it waits.
#include "platform/CommitQueue.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class CommitQueueThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("kvr-commits-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        SetCommitQueueHold(false);
        SetAtomicFileCommitFault(-1);
        SetAtomicFileWriteFault(-1);
        fs::remove_all(dir_);
    }
    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        return names;
    }
    fs::path File(int n) const { return dir_ / ("f_" + std::to_string(n)); }
    static std::string NewBytes(int n) { return std::string(size_t{300'000} + n, static_cast<char>('a' + n)); }

    /// Writes file n's new bytes and hands its writer; the result of Hand.
    static bool HandNew(CommitQueue& queue, const fs::path& path, int n)
    {
        AtomicFileWriter writer;
        if (!writer.Open(path) || !writer.Write(NewBytes(n).data(), NewBytes(n).size())) return false;
        return queue.Hand(writer);
    }

    fs::path dir_;
};

TEST_F(CommitQueueThread, AFailedCommitStopsTheFilesAfterItAsALoopWould)
{
    RunBounded([&] {
        constexpr int kFiles = 4;
        // The queue's thread makes the commits, or never runs (a busy machine that gives
        // it no processor), and the caller makes each when it waits for it.
        for (const bool held : {false, true})
        // 0: no fault; k: the k-th commit fails.
        for (int failing = 0; failing <= kFiles; ++failing) {
            SCOPED_TRACE(std::string(held ? "thread never runs" : "thread runs") + ", failing commit " +
                         std::to_string(failing));
            SetCommitQueueHold(held);
            std::set<std::string> names;
            for (int n = 1; n <= kFiles; ++n) {
                WriteAll(File(n), "old " + std::to_string(n));
                names.insert(File(n).filename().string());
            }
            if (failing > 0) SetAtomicFileCommitFault(failing - 1);
            CommitQueue queue;
            const uint64_t before = queue.Handed();
            for (int n = 1; n <= kFiles; ++n) {
                ASSERT_TRUE(HandNew(queue, File(n), n));
                EXPECT_EQ(queue.Handed(), before + static_cast<uint64_t>(n));
                // Held, the file handed last waits for the caller.
                if (held) {
                    EXPECT_EQ(ReadAll(File(n)), "old " + std::to_string(n));
                }
                // The commits before the one in flight are settled by each hand.
                EXPECT_EQ(queue.SettledOk(), failing == 0 || n <= failing);
            }
            EXPECT_EQ(queue.Wait(), failing == 0);
            EXPECT_EQ(queue.FailedHand(), static_cast<uint64_t>(failing));
            EXPECT_EQ(queue.ErrorNumber(), failing == 0 ? 0 : EIO);
            EXPECT_EQ(queue.FailureText().empty(), failing == 0);
            if (failing > 0) {
                EXPECT_NE(queue.FailureText().find(File(failing).wstring()), std::wstring::npos);
            }
            for (int n = 1; n <= kFiles; ++n) {
                const bool replaced = failing == 0 || n < failing;
                EXPECT_EQ(ReadAll(File(n)), replaced ? NewBytes(n) : "old " + std::to_string(n)) << "file " << n;
            }
            EXPECT_EQ(Names(), names);

            // A Wait starts over: the queue commits again.
            ASSERT_TRUE(HandNew(queue, dir_ / "after", 7));
            EXPECT_TRUE(queue.Wait());
            EXPECT_EQ(ReadAll(dir_ / "after"), NewBytes(7));
            fs::remove(dir_ / "after");
        }
    });
}

TEST_F(CommitQueueThread, AWriteThatFailsAtTheHandIsTheCallersAndLeavesTheQueueAsItWas)
{
    RunBounded([&] {
        WriteAll(File(1), "old");
        CommitQueue queue;
        ASSERT_TRUE(HandNew(queue, File(2), 2));  // in flight while the next write fails
        SetAtomicFileWriteFault(1000);
        {
            AtomicFileWriter writer;
            ASSERT_TRUE(writer.Open(File(1)));
            // The stream keeps the bytes; the failure comes when the hand flushes them.
            ASSERT_TRUE(writer.Write(NewBytes(1).data(), 5000));
            EXPECT_FALSE(queue.Hand(writer));
            EXPECT_EQ(writer.ErrorNumber(), ENOSPC);
            EXPECT_FALSE(writer.TempPath().empty());
            writer.Abandon();
        }
        SetAtomicFileWriteFault(-1);
        EXPECT_EQ(queue.Handed(), 1u);
        EXPECT_TRUE(queue.Wait());
        EXPECT_EQ(ReadAll(File(1)), "old");
        EXPECT_EQ(ReadAll(File(2)), NewBytes(2));
        EXPECT_EQ(Names(), (std::set<std::string>{"f_1", "f_2"}));
    });
}

TEST_F(CommitQueueThread, AQueueGoneBeforeItsWaitStillFinishesTheCommitInFlight)
{
    RunBounded([&] {
        {
            CommitQueue queue;
            ASSERT_TRUE(HandNew(queue, File(1), 1));
        }
        EXPECT_EQ(ReadAll(File(1)), NewBytes(1));
        EXPECT_EQ(Names(), std::set<std::string>{"f_1"});
    });
}

}  // namespace KVR_UNITY_ID
