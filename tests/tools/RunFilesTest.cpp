// Whose a file of a cache's folder is, as the records beside it and the locks of the
// runs writing now say (names alone cannot tell: pyro20001.kvc is frame 1 of pyro2.kvc
// and frame 20001 of pyro.kvc), the frames a run takes for its own, whether its record
// lists a file as it is on disk, and which temporaries of a killed writer it removes.
// Records are written as a run writes them; a run writing now is a child process that
// holds the cache's lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cache/FileNaming.h"
#include "platform/WideString.h"
#include "tools/kvrsim/RunFiles.h"
#include "tools/kvrsim/RunLock.h"
#include "tools/kvrsim/RunRecord.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using namespace simscene;

struct Folder {
    fs::path path;
    Folder()
    {
        std::string name = (fs::temp_directory_path() / "kvr-runfiles-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        path = name;
    }
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::wstring W(const std::string& name) const { return FromPath(path / name); }
    std::string N(const std::string& name) const { return (path / name).string(); }
    void Put(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(path / name, std::ios::binary) << bytes;
    }
};

std::string ReadBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// A record of the cache `cache` listing `frames` (frame, size) and, when
/// `snapshotFrame` is 0 or more, the snapshot after that frame.
RunRecord Listing(const std::string& cache, const std::vector<std::pair<int, uint64_t>>& frames,
                  int snapshotFrame = -1, uint64_t snapshotSize = 1)
{
    RunRecord r;
    r.cache = cache;
    r.cells[0] = r.cells[1] = r.cells[2] = 8;
    r.threads = 1;
    for (const auto& [frame, size] : frames) SetFrame(r, RecordedFile{frame, size, 0x1234abcdu});
    if (snapshotFrame >= 0) {
        r.hasSnapshot = true;
        r.snapshot = RecordedFile{snapshotFrame, snapshotSize, 0xfeedu};
    }
    return r;
}

/// Writes the record of the cache `cache` (a file name) into the folder, as a run does.
void WriteRecord(const Folder& f, const std::string& cache, const RunRecord& record)
{
    std::string cause;
    if (!WriteRunRecord(RunRecordBeside(f.W(cache)), record, &cause)) ADD_FAILURE() << cause;
}

/// As the first kvrsim with a record wrote it: it lists no files.
std::string VersionOneRecord(const std::string& cache)
{
    return "# kvrsim run record\nversion 1\ncache " + cache + "\nscene plume\ncells 8 8 8\nvoxel 1\nfactor 1\nskip none\n";
}

/// Another kvrsim writing caches of the folder now: a child process holding an flock
/// on each lock file, until told to end (a byte, or the test's end closing the pipe).
/// It ends as a killed run does, leaving its lock files behind.
class WritingRun {
public:
    explicit WritingRun(std::vector<std::string> lockFiles)
    {
        if (pipe(toChild_) != 0 || pipe(fromChild_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(toChild_[1]);
            close(fromChild_[0]);
            char held = 'y';
            for (const std::string& path : lockFiles) {
                const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
                if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) held = 'n';
            }
            (void)!write(fromChild_[1], &held, 1);
            char go = 0;
            (void)!read(toChild_[0], &go, 1);
            _exit(0);
        }
        close(toChild_[0]);
        close(fromChild_[1]);
        toChild_[0] = fromChild_[1] = -1;
    }
    ~WritingRun() { End(); }
    /// Whether the child holds every lock.
    bool Holding()
    {
        char c = 0;
        return pid_ > 0 && read(fromChild_[0], &c, 1) == 1 && c == 'y';
    }
    /// Lets the child end and waits for it.
    void End()
    {
        for (int& fd : toChild_)
            if (fd >= 0) close(std::exchange(fd, -1));
        for (int& fd : fromChild_)
            if (fd >= 0) close(std::exchange(fd, -1));
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int toChild_[2] = {-1, -1};
    int fromChild_[2] = {-1, -1};
};

/// What one file name of the folder is, for a table: the cache that claims it (a file
/// name; empty for none) and the line that says why.
struct Claim {
    std::string fileName;
    std::string owner;
    std::string whose;
};

void ExpectClaims(const Folder& f, const FolderCaches& caches, const std::vector<Claim>& claims)
{
    for (const Claim& c : claims) {
        SCOPED_TRACE(c.fileName);
        const OtherCache* owner = caches.Owner(WidenBytes(c.fileName));
        if (c.owner.empty()) {
            EXPECT_EQ(owner, nullptr) << NarrowPath(owner->base);
            EXPECT_EQ(caches.Whose(WidenBytes(c.fileName)), "");
            continue;
        }
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->base, f.W(c.owner));
        EXPECT_EQ(owner->record, f.W(c.owner + ".kvrun"));
        EXPECT_EQ(caches.Whose(WidenBytes(c.fileName)), c.whose);
    }
}

TEST(FolderCaches, ARecordClaimsExactlyTheFilesItLists)
{
    Folder f;
    WriteRecord(f, "pyro2.kvc", Listing("pyro2.kvc", {{1, 10}, {2, 10}, {3, 10}}, 2));
    WriteRecord(f, "q_.vdb", Listing("q_.vdb", {{7, 10}}));
    // The run's own record lists its frames and the snapshot: they are not another's.
    WriteRecord(f, "pyro.kvc", Listing("pyro.kvc", {{1, 10}, {20001, 10}}, 1));
    const FolderCaches caches(f.W("pyro.kvc"));
    const std::string pyro2 = " of " + f.N("pyro2.kvc") + " (recorded in " + f.N("pyro2.kvc.kvrun") + ")";
    const std::string q = " of " + f.N("q_.vdb") + " (recorded in " + f.N("q_.vdb.kvrun") + ")";
    ExpectClaims(f, caches,
                 {
                     {"pyro20001.kvc", "pyro2.kvc", "frame 1" + pyro2},
                     {"pyro20003.kvc", "pyro2.kvc", "frame 3" + pyro2},
                     {"pyro2.kvs", "pyro2.kvc", "the snapshot" + pyro2},
                     {"q_0007.vdb", "q_.vdb", "frame 7" + q},
                     // Frames the records do not list, and other names.
                     {"pyro20004.kvc", "", ""},
                     {"pyro20000.kvc", "", ""},
                     {"pyro20001.vdb", "", ""},
                     {"pyro2001.kvc", "", ""},
                     {"pyro2.kvc.kvrun", "", ""},
                     {"q_0007.kvc", "", ""},
                     {"q_0001.vdb", "", ""},
                     {"q_.kvs", "", ""},  // q_.vdb's record lists no snapshot
                     // The run's own.
                     {"pyro0001.kvc", "", ""},
                     {"pyro.kvs", "", ""},
                 });
}

TEST(FolderCaches, ReadForTheNamesOfARunOnlyWhatCanNameThemIsRead)
{
    Folder f;
    WriteRecord(f, "pyro2.kvc", Listing("pyro2.kvc", {{1, 10}, {2, 10}, {3, 10}}, 2));
    WriteRecord(f, "q_.kvc", Listing("q_.kvc", {{7, 10}}));
    // pyro20001.kvc is in the folder; pyro20003.kvc is not, so its listing is not kept.
    const std::set<std::wstring> names = {L"pyro20001.kvc"};
    const FolderCaches caches(f.W("pyro.kvc"), &names);
    const std::string pyro2 = " of " + f.N("pyro2.kvc") + " (recorded in " + f.N("pyro2.kvc.kvrun") + ")";
    ExpectClaims(f, caches,
                 {
                     {"pyro20001.kvc", "pyro2.kvc", "frame 1" + pyro2},
                     {"pyro2.kvs", "pyro2.kvc", "the snapshot" + pyro2},
                     {"pyro20003.kvc", "", ""},
                     // No name of q_.kvc is one of pyro.kvc's: its record is not read.
                     {"q_0007.kvc", "", ""},
                 });
    // A record damaged in a line that is not kept is still damaged.
    f.Put("pyro3.kvc.kvrun", "version 4\ncache pyro3.kvc\ncells 8 8 8\nvoxel 1\nframe 5 1 1\nframe 4 1 1\n");
    const FolderCaches damaged(f.W("pyro.kvc"), &names);
    const OtherCache* owner = damaged.Owner(L"pyro30009.kvc");
    ASSERT_NE(owner, nullptr);
    EXPECT_FALSE(owner->listsFiles);
}

TEST(FolderCaches, ARecordThatListsNoFilesClaimsEveryFrameOfItsSeriesButNotTheSnapshot)
{
    struct Row {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
        {"version 1", VersionOneRecord("n_.kvc")},
        {"damaged", "version 3\ncache n_.kvc\nframe one\n"},
        {"of a newer kvrsim", "version 99\ncache n_.kvc\n"},
        {"not a record at all", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Folder f;
        f.Put("n_.kvc.kvrun", row.text);
        const FolderCaches caches(f.W("p_.kvc"));
        const std::string n = " of " + f.N("n_.kvc") + " (recorded in " + f.N("n_.kvc.kvrun") + ")";
        ExpectClaims(f, caches,
                     {
                         {"n_0001.kvc", "n_.kvc", "frame 1" + n},
                         {"n_0000.kvc", "n_.kvc", "frame 0" + n},
                         {"n_12345.kvc", "n_.kvc", "frame 12345" + n},
                         {"n_2147483647.kvc", "n_.kvc", "frame 2147483647" + n},
                         {"n_.kvs", "", ""},
                         {"n_001.kvc", "", ""},
                         {"n_0001.vdb", "", ""},
                         {"p_0001.kvc", "", ""},
                     });
        const OtherCache* owner = caches.Owner(L"n_0001.kvc");
        ASSERT_NE(owner, nullptr);
        EXPECT_TRUE(owner->hasRecord);
        EXPECT_FALSE(owner->listsFiles);
        EXPECT_FALSE(owner->held);
    }
}

TEST(FolderCaches, ARecordThatListsAFileOutweighsOneThatClaimsItByNameOnly)
{
    Folder f;
    // p10001.kvc is frame 10001 of p.kvc, whose record lists no files, and frame 1 of
    // p1.kvc, whose record lists it; p.kvc comes first in the folder's order.
    f.Put("p.kvc.kvrun", VersionOneRecord("p.kvc"));
    WriteRecord(f, "p1.kvc", Listing("p1.kvc", {{1, 1}}));
    const FolderCaches caches(f.W("x_.kvc"));
    ExpectClaims(f, caches,
                 {
                     {"p10001.kvc", "p1.kvc",
                      "frame 1 of " + f.N("p1.kvc") + " (recorded in " + f.N("p1.kvc.kvrun") + ")"},
                     {"p10002.kvc", "p.kvc",
                      "frame 10002 of " + f.N("p.kvc") + " (recorded in " + f.N("p.kvc.kvrun") + ")"},
                 });
    bool byNameOnly = true;
    ASSERT_NE(caches.Owner(L"p10001.kvc", &byNameOnly), nullptr);
    EXPECT_FALSE(byNameOnly);
    ASSERT_NE(caches.Owner(L"p10002.kvc", &byNameOnly), nullptr);
    EXPECT_TRUE(byNameOnly);
    byNameOnly = true;
    EXPECT_EQ(caches.Owner(L"q0001.kvc", &byNameOnly), nullptr);
    EXPECT_FALSE(byNameOnly);
}

TEST(FolderCaches, ACacheAnotherProcessIsWritingClaimsEveryFrameOfItsSeriesWhileItHoldsTheLock)
{
    Folder f;
    // h_.kvc has no record yet; r_.kvc's record lists frame 1 only; n_.kvc's lock file
    // is one that nobody holds.
    WriteRecord(f, "r_.kvc", Listing("r_.kvc", {{1, 10}}, 1));
    f.Put("n_.kvc.lock", "4321\n");
    const std::string writing = ", which another kvrsim is writing";
    {
        WritingRun run({f.N("h_.kvc.lock"), f.N("r_.kvc.lock")});
        ASSERT_TRUE(run.Holding());
        const FolderCaches caches(f.W("p_.kvc"));
        ExpectClaims(f, caches,
                     {
                         {"h_0001.kvc", "h_.kvc", "frame 1 of " + f.N("h_.kvc") + writing},
                         {"h_99999.kvc", "h_.kvc", "frame 99999 of " + f.N("h_.kvc") + writing},
                         {"r_0001.kvc", "r_.kvc", "frame 1 of " + f.N("r_.kvc") + writing},
                         {"r_0009.kvc", "r_.kvc", "frame 9 of " + f.N("r_.kvc") + writing},
                         // The snapshot being written is guarded by its own lock; what the
                         // record lists is still claimed.
                         {"h_.kvs", "", ""},
                         {"r_.kvs", "r_.kvc", "the snapshot of " + f.N("r_.kvc") + writing},
                         {"h_001.kvc", "", ""},
                         {"h_0001.vdb", "", ""},
                         {"n_0001.kvc", "", ""},
                         {"p_0001.kvc", "", ""},
                     });
        const OtherCache* owner = caches.Owner(L"h_0001.kvc");
        ASSERT_NE(owner, nullptr);
        EXPECT_TRUE(owner->held);
        EXPECT_FALSE(owner->hasRecord);
    }
    // Ended as a killed run ends: its lock files stay, held by no one.
    ASSERT_TRUE(fs::exists(f.path / "h_.kvc.lock"));
    const std::string r = " of " + f.N("r_.kvc") + " (recorded in " + f.N("r_.kvc.kvrun") + ")";
    ExpectClaims(f, FolderCaches(f.W("p_.kvc")),
                 {
                     {"h_0001.kvc", "", ""},
                     {"r_0001.kvc", "r_.kvc", "frame 1" + r},
                     {"r_0009.kvc", "", ""},
                     {"r_.kvs", "r_.kvc", "the snapshot" + r},
                 });
}

TEST(FolderCaches, TheRunsOwnLockAndAMissingFolderClaimNothing)
{
    Folder f;
    // The run's own cache is being written by another process: that is the run's lock to
    // refuse on, not a neighbour's claim on its names.
    WritingRun run({f.N("p_.kvc.lock")});
    ASSERT_TRUE(run.Holding());
    ExpectClaims(f, FolderCaches(f.W("p_.kvc")), {{"p_0001.kvc", "", ""}});
    EXPECT_EQ(FolderCaches(f.W("missing/p_.kvc")).Owner(L"q_0001.kvc"), nullptr);
}

TEST(RunFiles, TheFramesOfTheBaseAreTheRunsUnlessAnotherCacheClaimsThem)
{
    Folder f;
    for (const char* name : {"pyro0001.kvc", "pyro0002.kvc", "pyro20001.kvc", "pyro20002.kvc", "pyro10007.kvc",
                             "pyro30005.kvc", "pyro0003.vdb", "pyro001.kvc", "pyro.kvs", "pyro0004.kvc.tmp-abc123"})
        f.Put(name, "x");
    WriteRecord(f, "pyro2.kvc", Listing("pyro2.kvc", {{1, 1}}));  // pyro20001.kvc
    f.Put("pyro1.kvc.kvrun", VersionOneRecord("pyro1.kvc"));      // every pyro1NNNN.kvc
    RunFiles files;
    files.base = f.W("pyro.kvc");
    files.first = 1;
    files.last = 3;
    {
        WritingRun run({f.N("pyro3.kvc.lock")});  // every pyro3NNNN.kvc
        ASSERT_TRUE(run.Holding());
        files.Read();
        EXPECT_EQ(files.existing, (std::vector<int>{1, 2, 20002}));
        EXPECT_EQ(files.claimed, (std::vector<int>{10007, 20001, 30005}));
        EXPECT_NE(files.others.Owner(L"pyro30005.kvc"), nullptr);
    }
    // Read again once the writer ended and pyro2.kvc's record went: the frames are the
    // run's now, and nothing of the first reading stays.
    fs::remove(f.path / "pyro2.kvc.kvrun");
    files.Read();
    EXPECT_EQ(files.existing, (std::vector<int>{1, 2, 20001, 20002, 30005}));
    EXPECT_EQ(files.claimed, (std::vector<int>{10007}));
    EXPECT_EQ(files.others.Owner(L"pyro30005.kvc"), nullptr);

    // The run's own record listing a frame outweighs a record that claims it by its name
    // only, never one that lists it.
    WriteRecord(f, "pyro2.kvc", Listing("pyro2.kvc", {{1, 1}}));
    files.hasRecord = true;
    files.own = Listing("pyro.kvc", {{1, 1}, {10007, 1}, {20001, 1}});
    files.Read();
    EXPECT_EQ(files.existing, (std::vector<int>{1, 2, 10007, 20002, 30005}));
    EXPECT_EQ(files.claimed, (std::vector<int>{20001}));
    files.own.version = 1;  // lists no files: outweighs nothing
    files.Read();
    EXPECT_EQ(files.claimed, (std::vector<int>{10007, 20001}));

    files.base = f.W("missing/pyro.kvc");
    files.Read();
    EXPECT_TRUE(files.existing.empty());
    EXPECT_TRUE(files.claimed.empty());
}

TEST(RunFiles, ARecordListsAFileAsItIsOnlyAtTheSizeItHasOnDisk)
{
    Folder f;
    f.Put("p_0001.kvc", "12345");
    f.Put("p_0002.kvc", "123456");  // listed at 7 bytes
    f.Put("p_0003.kvc", "123");     // not listed
    f.Put("p_.kvs", "abc");
    fs::create_directory(f.path / "p_0004.kvc");
    f.Put("five", "12345");
    fs::create_symlink(f.path / "five", f.path / "p_0005.kvc");
    RunFiles files;
    files.base = f.W("p_.kvc");
    files.snapshot = f.W("p_.kvs");
    files.record = f.W("p_.kvc.kvrun");
    files.hasRecord = true;
    files.own = Listing("p_.kvc", {{1, 5}, {2, 7}, {4, 4096}, {5, 5}, {6, 1}}, 2, 3);
    struct Row {
        const char* name;
        int frame;
        bool snapshot;
        bool listed;
    };
    const Row rows[] = {
        {"a frame at its size", 1, false, true},
        {"a frame of another size", 2, false, false},
        {"a frame the record does not list", 3, false, false},
        {"a folder at a frame's name", 4, false, false},
        {"a link to a file of the frame's size", 5, false, false},
        {"a missing frame", 6, false, false},
        {"the snapshot at its size", 2, true, true},
        {"the snapshot asked as another frame's", 1, true, false},
    };
    for (const Row& row : rows) EXPECT_EQ(files.ListsAsItIs(row.frame, row.snapshot), row.listed) << row.name;

    files.own.hasSnapshot = false;
    EXPECT_FALSE(files.ListsAsItIs(2, true)) << "a record without the snapshot";
    files.own.version = 1;
    EXPECT_FALSE(files.ListsAsItIs(1, false)) << "a record that lists no files";
    files.own.version = kRunRecordVersion;
    files.hasRecord = false;
    EXPECT_FALSE(files.ListsAsItIs(1, false)) << "no record read";
}

// -------------------------------------------------------------------------------------
// The temporaries a killed writer left.

enum class Kind { File, Folder, Link };

struct TempRow {
    std::string name;
    bool removed;
    Kind kind = Kind::File;
};

struct TempCase {
    const char* name;
    std::string base;  ///< the run's cache, in the case's folder
    int first, last;
    const RunRecord* own;  ///< null: no record of its own
    bool snapshotHeld;
    std::function<void(const Folder&)> beside;  ///< the other caches' records
    std::vector<TempRow> rows;
};

TEST(RunFiles, OnlyWholeNamesOfTheRunsOwnFilesHaveTheirLeftTemporariesRemoved)
{
    const RunRecord own = Listing("p_.kvc", {{2, 1}, {7, 1}}, 2);
    const RunRecord listsNothing = Listing("p_.kvc", {});
    // Names of 200 bytes or more are cut in their temporaries' names. With a stem of
    // 196 bytes the first 200 of frame 1's name end before its ending: the temporary is
    // the same for p.kvc's frame and for the PNG of that frame.
    const std::string s196 = std::string(195, 's') + "_";
    const std::string s191 = std::string(190, 'w') + "_";  // frames 1 to 9999 are 199 bytes
    const std::string l200(200, 'l');
    const std::vector<TempCase> cases = {
        {"the run's frames, record and snapshot", "p_.kvc", 1, 3, &own, true, nullptr,
         {
             {".p_0001.kvc.tmp-Ab12Cd", true},
             {".p_0003.kvc.tmp-zzzzzz", true},
             {".p_0002.kvc.tmp-ZZZZZZ", true},
             {".p_0007.kvc.tmp-a1b2c3", true},  // outside the range, listed
             {".p_.kvc.kvrun.tmp-XYZ789", true},
             {".p_.kvs.tmp-a1B2c3", true},
             // Outside the range and not listed.
             {".p_0000.kvc.tmp-abc123", false},
             {".p_0004.kvc.tmp-abc123", false},
             {".p_99999.kvc.tmp-abc123", false},
             // Not a frame of the cache.
             {".p_001.kvc.tmp-abc123", false},
             {".p_00001.kvc.tmp-abc123", false},
             {".p_-1.kvc.tmp-abc123", false},
             {".p_0001.vdb.tmp-abc123", false},
             {".p_0001.KVC.tmp-abc123", false},
             {".p_.vdb.kvrun.tmp-abc123", false},
             {".p_.kvc.lock.tmp-abc123", false},
             {".p_0001.png.tmp-abc123", false},
             {".q_0001.kvc.tmp-abc123", false},
             {".p_0001_0001.kvc.tmp-abc123", false},
             // Not a writer's temporary.
             {".p_0001.kvc.tmp-abc12", false},
             {".p_0001.kvc.tmp-abc1234", false},
             {".p_0001.kvc.tmp-abc_12", false},
             {".p_0001.kvc.tmp_abc123", false},
             {"p_0001.kvc.tmp-abc123", false},
             {".p_0001.kvc", false},
             {"p_0001.kvc", false},
             {"p_.kvc.lock", false},
             {"p_.kvs", false},
             // The right name on something that is no left file.
             {".p_0002.kvc.tmp-dir123", false, Kind::Folder},
             {".p_0003.kvc.tmp-lnk123", false, Kind::Link},
         }},
        {"the snapshot without its lock", "p_.kvc", 1, 3, &own, false, nullptr,
         {
             {".p_.kvs.tmp-a1B2c3", false},
             {".p_0001.kvc.tmp-abc123", true},
             {".p_.kvc.kvrun.tmp-abc123", true},
         }},
        {"no record of its own", "p_.kvc", 1, 3, nullptr, true, nullptr,
         {
             {".p_0003.kvc.tmp-abc123", true},
             {".p_0007.kvc.tmp-abc123", false},
             {".p_.kvc.kvrun.tmp-abc123", true},
             {".p_.kvs.tmp-abc123", true},
         }},
        {"frames of the neighbours' names", "p.kvc", 10000, 20010, &listsNothing, true,
         [](const Folder& f) {
             WriteRecord(f, "p1.kvc", Listing("p1.kvc", {{5, 1}}));
             f.Put("p2.kvc.kvrun", VersionOneRecord("p2.kvc"));
         },
         {
             {".p10005.kvc.tmp-abc123", false},  // frame 5 of p1.kvc, as its record lists
             {".p10006.kvc.tmp-abc123", true},   // p1.kvc's record does not list frame 6
             {".p20001.kvc.tmp-abc123", false},  // p2.kvc's record lists no files
             {".p1.kvc.kvrun.tmp-abc123", false},
             {".p1.kvs.tmp-abc123", false},
         }},
        {"the snapshot another cache's record lists", "p_.kvc", 1, 1, nullptr, true,
         [](const Folder& f) { WriteRecord(f, "p_.vdb", Listing("p_.vdb", {{1, 1}}, 1)); },
         {
             {".p_.kvs.tmp-abc123", false},
             {".p_0001.kvc.tmp-abc123", true},
             {".p_0001.vdb.tmp-abc123", false},
             {".p_.kvc.kvrun.tmp-abc123", true},
         }},
        {"upper-case ending", "P_.VDB", 1, 1, nullptr, true, nullptr,
         {
             {".P_0001.VDB.tmp-abc123", true},
             {".P_.VDB.kvrun.tmp-abc123", true},
             {".P_.kvs.tmp-abc123", true},
             {".P_0001.vdb.tmp-abc123", false},
             {".P_.vdb.kvrun.tmp-abc123", false},
         }},
        {"names just under the cut", s191 + ".kvc", 1, 10000, nullptr, true, nullptr,
         {
             {"." + s191 + "0001.kvc.tmp-abc123", true},  // 199 bytes, whole
             {"." + s191 + "9999.kvc.tmp-abc123", true},
             {"." + s191 + ".kvs.tmp-abc123", true},
             // 200 bytes: as the start of a longer name would be.
             {"." + s191 + "10000.kvc.tmp-abc123", false},
             // The record's name (201 bytes) cut at 200.
             {"." + (s191 + ".kvc.kvrun").substr(0, 200) + ".tmp-abc123", false},
         }},
        {"names cut in their temporaries", s196 + ".kvc", 1, 3, nullptr, true, nullptr,
         {
             // The start of s196 0001.kvc, and of s196 0001.png.
             {"." + s196 + "0001.tmp-abc123", false},
             {"." + s196 + "0001.k.tmp-abc123", false},
             // The snapshot's whole name, 200 bytes.
             {"." + s196 + ".kvs.tmp-abc123", false},
             // Longer than a writer makes.
             {"." + s196 + "0001.kvc.tmp-abc123", false},
         }},
        {"two stems sharing their first 200 bytes", l200 + "a_.kvc", 1, 3, nullptr, true,
         [&](const Folder& f) { f.Put(l200 + "b_0001.kvc", "x"); },
         {
             {"." + l200 + ".tmp-abc123", false},
         }},
    };
    for (const TempCase& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        f.Put("target", "kept");
        if (c.beside) c.beside(f);
        std::set<std::wstring> expected;
        for (const TempRow& row : c.rows) {
            const fs::path p = f.path / row.name;
            if (row.kind == Kind::File) f.Put(row.name, "x");
            if (row.kind == Kind::Folder) fs::create_directory(p);
            if (row.kind == Kind::Link) fs::create_symlink(f.path / "target", p);
            ASSERT_TRUE(fs::exists(fs::symlink_status(p))) << row.name;
            if (row.removed) expected.insert(FromPath(p));
        }
        RunFiles files;
        files.base = f.W(c.base);
        files.snapshot = SnapshotBeside(files.base);
        files.record = RunRecordBeside(files.base);
        files.first = c.first;
        files.last = c.last;
        files.hasRecord = c.own != nullptr;
        if (c.own) files.own = *c.own;
        files.Read();
        const std::vector<std::wstring> removed = RemoveLeftTemporaries(files, c.snapshotHeld);
        EXPECT_EQ(std::set<std::wstring>(removed.begin(), removed.end()), expected);
        EXPECT_EQ(removed.size(), expected.size());
        for (const TempRow& row : c.rows)
            EXPECT_EQ(fs::exists(fs::symlink_status(f.path / row.name)), !row.removed) << row.name;
        EXPECT_EQ(ReadBytes(f.path / "target"), "kept");
    }
}

TEST(RunFiles, LeftTemporariesOfABaseWithoutAFolderAreLookedForInTheWorkingFolder)
{
    Folder f;
    f.Put(".p_0001.kvc.tmp-abc123", "x");
    f.Put(".p_0009.kvc.tmp-abc123", "x");
    RunFiles files;
    files.base = L"p_.kvc";
    files.snapshot = SnapshotBeside(files.base);
    files.record = RunRecordBeside(files.base);
    files.first = files.last = 1;
    const fs::path before = fs::current_path();
    fs::current_path(f.path);
    files.Read();
    const std::vector<std::wstring> removed = RemoveLeftTemporaries(files, false);
    fs::current_path(before);
    EXPECT_EQ(removed, std::vector<std::wstring>{L".p_0001.kvc.tmp-abc123"});
    EXPECT_TRUE(fs::exists(f.path / ".p_0009.kvc.tmp-abc123"));

    // A missing folder has nothing to remove.
    files.base = f.W("missing/p_.kvc");
    files.snapshot = SnapshotBeside(files.base);
    files.record = RunRecordBeside(files.base);
    files.Read();
    EXPECT_TRUE(RemoveLeftTemporaries(files, true).empty());
}

TEST(NeighbourRecords, AKeptRecordIsReadAgainWhenItChangesAndAnswersAsAFreshRead)
{
    Folder f;
    const std::wstring record = f.W("pyro2.kvc.kvrun");
    auto write = [&](const std::vector<std::pair<int, uint64_t>>& frames) {
        std::string cause;
        ASSERT_TRUE(WriteRunRecord(record, Listing("pyro2.kvc", frames), &cause)) << cause;
    };
    write({{1, 10}, {2, 10}});
    NeighbourRecords kept;
    auto lists = [&](int frame) {
        RunRecord r;
        std::string cause;
        EXPECT_EQ(kept.Read(record, frame, &r, &cause), 1) << cause;
        return FindFrame(r, frame) != nullptr;
    };
    EXPECT_TRUE(lists(1));
    EXPECT_TRUE(lists(2));
    EXPECT_FALSE(lists(3));
    // Rewritten (a new file in its place, as every record is written): read again.
    write({{2, 10}, {3, 10}});
    EXPECT_FALSE(lists(1));
    EXPECT_TRUE(lists(3));
    // Gone, then damaged: each is what a fresh read says.
    fs::remove(f.path / "pyro2.kvc.kvrun");
    RunRecord r;
    std::string cause;
    EXPECT_EQ(kept.Read(record, 3, &r, &cause), 0);
    f.Put("pyro2.kvc.kvrun", "version 5\ncache pyro2.kvc\ncells 8 8 8\nvoxel 1\nframe 2 1 1\nframe 1 1 1\n");
    EXPECT_EQ(kept.Read(record, 1, &r, &cause), -1);
    EXPECT_NE(cause.find("damaged run record"), std::string::npos) << cause;
}

}  // namespace KVR_UNITY_ID
