#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/LastError.h"
#include "platform/WideString.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string Pattern(size_t bytes, unsigned seed)
{
    std::string text(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        text[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return text;
}

/// A fresh folder per test, removed afterwards; the fault is always switched off.
class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("kvr-atomic-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        SetAtomicFileWriteFault(-1);
        fs::remove_all(dir_);
    }

    /// The names in the folder, to prove that no temporary is left behind.
    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir_;
};

TEST_F(AtomicFileTest, CommitCreatesOrReplacesTheTarget)
{
    const fs::path target = dir_ / "frame_0001.kvc";
    for (unsigned round = 0; round < 3; ++round) {  // create, then replace twice
        const std::string content = Pattern(1000 + round * 2'500'000, round);
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(target));
        ASSERT_TRUE(writer.Write(content.data(), content.size() / 2));
        // The rest through the stream, as a codec writing with fwrite would.
        const size_t rest = content.size() - content.size() / 2;
        ASSERT_EQ(std::fwrite(content.data() + content.size() / 2, 1, rest, writer.File()), rest);
        ASSERT_TRUE(writer.Commit()) << writer.ErrorNumber();
        EXPECT_EQ(ReadAll(target), content);
        EXPECT_EQ(Names(), std::set<std::string>{"frame_0001.kvc"});
    }
}

TEST_F(AtomicFileTest, TemporaryIsAHiddenFileBesideTheTargetWithUmaskMode)
{
    const mode_t old = umask(027);
    AtomicFileWriter writer;
    const bool opened = writer.Open(dir_ / "out.vdb");
    umask(old);
    ASSERT_TRUE(opened);
    const std::string name = writer.TempPath().filename().string();
    EXPECT_EQ(writer.TempPath().parent_path(), dir_);
    EXPECT_EQ(name.rfind(".out.vdb.tmp-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string(".out.vdb.tmp-").size() + 6);
    struct stat info {};
    ASSERT_EQ(stat(writer.TempPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_FALSE(fs::exists(dir_ / "out.vdb"));
    ASSERT_TRUE(writer.Commit());
    EXPECT_EQ(Names(), std::set<std::string>{"out.vdb"});
}

// A write that fails anywhere (first byte, inside the stream buffer, across buffer
// flushes, in the very last flush of Commit) leaves the old file as it was and no
// temporary behind.
TEST_F(AtomicFileTest, FailedWriteLeavesTheOldFileAndNoTemporary)
{
    const fs::path target = dir_ / "frame_0002.kvc";
    const std::string old = "the previous frame";
    const std::string content = Pattern(3 * 1024 * 1024 + 17, 9);
    const int64_t failAfter[] = {0, 1, 4095, 1 << 20, (1 << 20) + 1, int64_t(content.size()) - 1};
    for (int64_t limit : failAfter) {
        WriteAll(target, old);
        SetAtomicFileWriteFault(limit);
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(target));
        bool ok = true;
        for (size_t at = 0; at < content.size() && ok; at += 100'000)
            ok = writer.Write(content.data() + at, std::min<size_t>(100'000, content.size() - at));
        ok = writer.Commit() && ok;
        EXPECT_FALSE(ok) << "fault after " << limit;
        EXPECT_EQ(writer.ErrorNumber(), ENOSPC);
        EXPECT_FALSE(writer.ErrorText().empty());
        EXPECT_EQ(ReadAll(target), old) << "fault after " << limit;
        EXPECT_EQ(Names(), std::set<std::string>{"frame_0002.kvc"});
    }
    // A budget the file fits in is no fault.
    SetAtomicFileWriteFault(int64_t(content.size()));
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(target));
    ASSERT_TRUE(writer.Write(content.data(), content.size()));
    EXPECT_TRUE(writer.Commit());
    EXPECT_EQ(ReadAll(target), content);
}

TEST_F(AtomicFileTest, UncommittedWriterRemovesItsTemporary)
{
    const fs::path target = dir_ / "keep.kvc";
    WriteAll(target, "old");
    {
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(target));
        ASSERT_TRUE(writer.Write("new", 3));
        EXPECT_EQ(Names().size(), 2u);
    }
    EXPECT_EQ(Names(), std::set<std::string>{"keep.kvc"});
    EXPECT_EQ(ReadAll(target), "old");

    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(target));
    writer.Abandon();
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_FALSE(writer.Commit());
    EXPECT_EQ(Names(), std::set<std::string>{"keep.kvc"});
}

TEST_F(AtomicFileTest, OpenFailuresAreReported)
{
    AtomicFileWriter missingFolder;
    EXPECT_FALSE(missingFolder.Open(dir_ / "no-such-folder" / "x.kvc"));
    EXPECT_EQ(missingFolder.ErrorNumber(), ENOENT);
    EXPECT_FALSE(missingFolder.Write("x", 1));

    AtomicFileWriter noName;
    EXPECT_FALSE(noName.Open(dir_ / ""));

    AtomicFileWriter twice;
    ASSERT_TRUE(twice.Open(dir_ / "a.kvc"));
    EXPECT_FALSE(twice.Open(dir_ / "b.kvc"));
}

// A committed rename cannot replace a folder; the folder survives and the temporary
// is removed.
TEST_F(AtomicFileTest, FailedRenameRemovesTheTemporary)
{
    fs::create_directories(dir_ / "busy.kvc" / "inside");
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(dir_ / "busy.kvc"));
    ASSERT_TRUE(writer.Write("abc", 3));
    EXPECT_FALSE(writer.Commit());
    EXPECT_NE(writer.ErrorNumber(), 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "busy.kvc" / "inside"));
    EXPECT_EQ(Names(), std::set<std::string>{"busy.kvc"});
}

TEST_F(AtomicFileTest, LongTargetNamesStillGetATemporary)
{
    const fs::path target = dir_ / std::string(250, 'n');
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(target)) << writer.ErrorNumber();
    ASSERT_TRUE(writer.Write("x", 1));
    ASSERT_TRUE(writer.Commit());
    EXPECT_EQ(ReadAll(target), "x");
}

// What a killed writer leaves is found by its name alone: every temporary a writer
// makes is told as one, holding the part of its target's name the rule keeps, and
// names that only look alike are not.
TEST_F(AtomicFileTest, AWritersTemporaryIsToldByItsName)
{
    for (const std::string& target : {std::string("out.vdb"), std::string("p_0001.kvc"), std::string(250, 'n')}) {
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(dir_ / target)) << writer.ErrorNumber();
        const std::string name = writer.TempPath().filename().string();
        EXPECT_EQ(AtomicTempTargetPart(name), AtomicTempNamePart(target)) << name;
        EXPECT_EQ(AtomicTempTargetPart(name), target.substr(0, 200)) << name;
        writer.Abandon();
    }
    for (const char* other : {"out.vdb", ".out.vdb", ".out.vdb.tmp-", ".out.vdb.tmp-abc", ".out.vdb.tmp-ab.d12",
                              "x.out.vdb.tmp-abc123", "..tmp-abc123", ".out.vdb.tmp-abc12_"})
        EXPECT_EQ(AtomicTempTargetPart(other), "") << other;
    const std::string tooLong = std::string(".").append(201, 'n').append(".tmp-abc123");
    EXPECT_EQ(AtomicTempTargetPart(tooLong), "");
}

// Writers that patch a header after the body need to seek in the stream.
TEST_F(AtomicFileTest, StreamSupportsSeekingBackToPatch)
{
    const fs::path target = dir_ / "patched.kvc";
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(target));
    ASSERT_TRUE(writer.Write("xxxx-body", 9));
    EXPECT_EQ(std::ftell(writer.File()), 9);
    ASSERT_EQ(std::fseek(writer.File(), 0, SEEK_SET), 0);
    ASSERT_TRUE(writer.Write("HEAD", 4));
    ASSERT_EQ(std::fseek(writer.File(), 0, SEEK_END), 0);
    ASSERT_TRUE(writer.Write("!", 1));
    ASSERT_TRUE(writer.Commit());
    EXPECT_EQ(ReadAll(target), "HEAD-body!");
}

TEST_F(AtomicFileTest, PatchesOfPartsAlreadyOnTheirWayToTheDiskLand)
{
    // The encoders' pattern on a frame of megabytes: a block's head with a placeholder,
    // its body, then the head patched. The writer sets the disk to write each few
    // megabytes as they come, so the patches land in parts already on their way.
    const fs::path target = dir_ / "large.kvc";
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(target));
    std::string expected;
    const std::string body(size_t{9} << 20, 'b');
    for (char block : {'1', '2'}) {
        const long head = std::ftell(writer.File());
        ASSERT_TRUE(writer.Write("????", 4));
        ASSERT_TRUE(writer.Write(body.data(), body.size()));
        ASSERT_EQ(std::fseek(writer.File(), head, SEEK_SET), 0);
        const std::string patch = std::string("HD") + block + "|";
        ASSERT_TRUE(writer.Write(patch.data(), patch.size()));
        ASSERT_EQ(std::fseek(writer.File(), 0, SEEK_END), 0);
        expected += patch + body;
    }
    ASSERT_TRUE(writer.Commit());
    EXPECT_TRUE(ReadAll(target) == expected);
}

// Writers in one folder at the same time, on the same target and on different ones:
// every temporary is distinct, every commit lands whole, nothing is left over.
TEST_F(AtomicFileTest, ConcurrentWritersDoNotCollide)
{
    RunBounded([&] {
        constexpr int kThreads = 6, kRounds = 20;
        std::vector<std::string> contents;
        for (int t = 0; t < kThreads; ++t)
            contents.push_back(Pattern(200'000 + t, t));
        std::vector<int> failures(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    // Half the threads share one target, the others have their own.
                    const fs::path target =
                        dir_ / (t % 2 == 0 ? std::string("shared.kvc") : "own" + std::to_string(t));
                    AtomicFileWriter writer;
                    const bool ok = writer.Open(target) &&
                                    writer.Write(contents[t].data(), contents[t].size()) &&
                                    writer.Commit();
                    failures[t] += !ok;
                }
            });
        for (auto& thread : threads)
            thread.join();
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(failures[t], 0) << "thread " << t;

        std::set<std::string> expectedNames{"shared.kvc"};
        for (int t = 1; t < kThreads; t += 2) {
            expectedNames.insert("own" + std::to_string(t));
            EXPECT_EQ(ReadAll(dir_ / ("own" + std::to_string(t))), contents[t]);
        }
        EXPECT_EQ(Names(), expectedNames);
        const std::string shared = ReadAll(dir_ / "shared.kvc");
        bool whole = false;
        for (int t = 0; t < kThreads; t += 2)
            whole = whole || shared == contents[t];
        EXPECT_TRUE(whole) << "the shared target must hold one writer's complete file";
    });
}

TEST_F(AtomicFileTest, ReplaceFileRenamesInOneStep)
{
    WriteAll(dir_ / "new", "new");
    WriteAll(dir_ / "old", "old");
    EXPECT_TRUE(ReplaceFile(dir_ / "new", dir_ / "old"));
    EXPECT_EQ(ReadAll(dir_ / "old"), "new");
    EXPECT_FALSE(fs::exists(dir_ / "new"));
    errno = 0;
    EXPECT_FALSE(ReplaceFile(dir_ / "missing", dir_ / "old"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ReadAll(dir_ / "old"), "new");
}

// ---- What a replacement keeps ------------------------------------------------------------

/// Writes `content` to `target` through a writer; false when any step fails.
bool Replace(const fs::path& target, const std::string& content, AtomicFileWriter& writer)
{
    return writer.Open(target) && writer.Write(content.data(), content.size()) && writer.Commit();
}

std::set<std::string> NamesIn(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST_F(AtomicFileTest, ReplacingKeepsTheModeBitsOfTheReplacedFile)
{
    const mode_t old = umask(022);
    for (mode_t mode : {0600u, 0640u, 0444u, 0755u, 0604u}) {
        SCOPED_TRACE(mode);
        const fs::path target = dir_ / "frame.kvc";
        WriteAll(target, "old");
        ASSERT_EQ(chmod(target.c_str(), mode), 0);
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.Open(target));
        // Already while the data goes in: a private file's new contents are never
        // readable by others.
        struct stat temp {};
        ASSERT_EQ(stat(writer.TempPath().c_str(), &temp), 0);
        EXPECT_EQ(temp.st_mode & 07777, mode);
        ASSERT_TRUE(writer.Write("new", 3));
        ASSERT_TRUE(writer.Commit());
        struct stat info {};
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(ReadAll(target), "new");
        fs::remove(target);
    }
    umask(old);
}

// Owner and group follow where the process may set them; as root it always may.
TEST_F(AtomicFileTest, ReplacingKeepsOwnerAndGroupWhereAllowed)
{
    const fs::path target = dir_ / "owned.kvc";
    WriteAll(target, "old");
    constexpr uid_t kNobody = 65534;
    const bool privileged = geteuid() == 0;
    if (privileged) { ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0); }
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    AtomicFileWriter writer;
    ASSERT_TRUE(Replace(target, "new", writer)) << writer.ErrorNumber();
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(ReadAll(target), "new");
}

// A link stays a link and the file it names gets the data; the temporary is made beside
// that file, so no temporary is left in either folder.
TEST_F(AtomicFileTest, SymbolicLinksStayAndTheFileTheyNameIsReplaced)
{
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link -> what it names
        std::string target;                                     // the path given to the writer
        std::string named;                                      // the file that must get the data
        bool namedExists;
    };
    const std::vector<Row> rows = {
        {"OneLink", {{"a/link.kvc", "real.kvc"}}, "a/link.kvc", "a/real.kvc", true},
        {"Chain", {{"a/first.kvc", "second.kvc"}, {"a/second.kvc", "../b/third.kvc"}, {"b/third.kvc", "real.kvc"}},
         "a/first.kvc", "b/real.kvc", true},
        {"IntoAnotherFolder", {{"a/link.kvc", "../b/real.kvc"}}, "a/link.kvc", "b/real.kvc", true},
        {"AbsoluteLink", {{"a/link.kvc", "@b/real.kvc"}}, "a/link.kvc", "b/real.kvc", true},
        {"Dangling", {{"a/link.kvc", "../b/new.kvc"}}, "a/link.kvc", "b/new.kvc", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_ / "a");
        fs::remove_all(dir_ / "b");
        fs::create_directories(dir_ / "a");
        fs::create_directories(dir_ / "b");
        if (row.namedExists) WriteAll(dir_ / row.named, "old");
        for (const auto& [link, to] : row.links) {
            const std::string named = to[0] == '@' ? (dir_ / to.substr(1)).string() : to;
            fs::create_symlink(named, dir_ / link);
        }
        const auto aBefore = NamesIn(dir_ / "a");
        const auto bBefore = NamesIn(dir_ / "b");

        AtomicFileWriter writer;
        ASSERT_TRUE(Replace(dir_ / row.target, "new data", writer)) << writer.ErrorNumber();
        EXPECT_EQ(writer.Destination().lexically_normal(), fs::path(dir_ / row.named).lexically_normal())
            << writer.Destination();
        EXPECT_EQ(ReadAll(dir_ / row.named), "new data");
        EXPECT_EQ(ReadAll(dir_ / row.target), "new data");
        for (const auto& [link, to] : row.links) EXPECT_TRUE(fs::is_symlink(dir_ / link)) << link;
        // Nothing new in either folder but the named file (when it was new).
        auto bExpected = bBefore;
        auto aExpected = aBefore;
        (row.named[0] == 'a' ? aExpected : bExpected).insert(fs::path(row.named).filename().string());
        EXPECT_EQ(NamesIn(dir_ / "a"), aExpected);
        EXPECT_EQ(NamesIn(dir_ / "b"), bExpected);
    }
}

TEST_F(AtomicFileTest, ALinkLoopFailsTheOpenAndWritesNothing)
{
    fs::create_symlink("two.kvc", dir_ / "one.kvc");
    fs::create_symlink("one.kvc", dir_ / "two.kvc");
    fs::create_symlink("self.kvc", dir_ / "self.kvc");
    for (const char* name : {"one.kvc", "self.kvc"}) {
        AtomicFileWriter writer;
        EXPECT_FALSE(writer.Open(dir_ / name));
        EXPECT_EQ(writer.ErrorNumber(), ELOOP);
        const std::wstring text = writer.FailureText();
        EXPECT_NE(text.find(L"loop"), std::wstring::npos) << std::string(text.begin(), text.end());
        EXPECT_NE(text.find(FromPath(dir_ / name)), std::wstring::npos);
        EXPECT_FALSE(writer.Commit());
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"one.kvc", "self.kvc", "two.kvc"}));
}

// The failure line names the folder and gives the system's text for the cause.
TEST_F(AtomicFileTest, ATemporaryThatCannotBeCreatedIsExplained)
{
    const fs::path folder = dir_ / "no-such-folder";
    AtomicFileWriter writer;
    ASSERT_FALSE(writer.Open(folder / "x.kvc"));
    const std::wstring text = writer.FailureText();
    EXPECT_NE(text.find(L"temporary"), std::wstring::npos);
    EXPECT_NE(text.find(FromPath(folder)), std::wstring::npos);
    EXPECT_NE(text.find(L"(" + ErrorText(ENOENT) + L")"), std::wstring::npos);

    AtomicFileWriter fine;
    EXPECT_TRUE(fine.FailureText().empty());
}

// Another name of a hard-linked target keeps the old contents: the rename gives the
// target's name a new file, which is what keeps the replacement atomic.
TEST_F(AtomicFileTest, AHardLinkedTargetIsSplitFromItsOtherNames)
{
    WriteAll(dir_ / "frame.kvc", "old");
    fs::create_hard_link(dir_ / "frame.kvc", dir_ / "other-name.kvc");
    AtomicFileWriter writer;
    ASSERT_TRUE(Replace(dir_ / "frame.kvc", "new", writer));
    EXPECT_EQ(ReadAll(dir_ / "frame.kvc"), "new");
    EXPECT_EQ(ReadAll(dir_ / "other-name.kvc"), "old");
}

}  // namespace KVR_UNITY_ID
