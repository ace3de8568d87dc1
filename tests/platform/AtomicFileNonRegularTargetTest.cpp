// A writer replaces regular files only: a device, a named pipe or a socket at the end
// of the target's links stays what it was and the save fails, whether it stood there
// at Open or was swapped in while the data was written.
#include "platform/AtomicFile.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/WideString.h"
#include "support/NonRegularFiles.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

using nonregular::Identity;
using nonregular::Kind;
using nonregular::Look;

const Kind kKinds[] = {Kind::Fifo, Kind::CharDevice, Kind::Socket};

std::set<std::string> NamesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Narrow(const std::wstring& text) { return NarrowPath(text); }

/// How the writer is pointed at the non-regular entry "node".
struct Route {
    const char* name;
    const char* target;                                     // what Open is given
    std::vector<std::pair<const char*, const char*>> links;  // link name -> what it names
};

const Route kRoutes[] = {
    {"named directly", "node", {}},
    {"through a link", "link", {{"link", "node"}}},
    {"through a chain with an absolute link", "first", {{"first", "second"}, {"second", "@node"}}},
};

TEST(AtomicFileNonRegularTarget, OpenRefusesANonRegularDestinationAndLeavesItAsItWas)
{
    RunBounded([] {  // an open of a pipe would wait for a reader for ever
        for (const Kind kind : kKinds) {
            for (const Route& route : kRoutes) {
                SCOPED_TRACE(std::string(nonregular::Name(kind)) + ", " + route.name);
                nonregular::PrivateFolder dir;
                ASSERT_TRUE(dir.Made());
                if (!nonregular::Make(kind, dir / "node")) {
                    ASSERT_EQ(kind, Kind::CharDevice) << "only making a device may be refused";
                    continue;
                }
                for (const auto& [link, to] : route.links) {
                    const std::string named = to[0] == '@' ? (dir / (to + 1)).string() : std::string(to);
                    fs::create_symlink(named, dir / link);
                }
                const Identity before = Look(dir / "node");
                const std::set<std::string> names = NamesIn(dir.Path());

                AtomicFileWriter writer;
                EXPECT_FALSE(writer.Open(dir / route.target));
                EXPECT_FALSE(writer.IsOpen());
                EXPECT_NE(writer.ErrorNumber(), 0);
                const std::wstring text = writer.FailureText();
                EXPECT_NE(text.find(L"not a regular file"), std::wstring::npos) << Narrow(text);
                EXPECT_NE(text.find(FromPath(dir / "node")), std::wstring::npos) << Narrow(text);
                EXPECT_NE(text.find(FromPath(dir / route.target)), std::wstring::npos) << Narrow(text);
                EXPECT_EQ(writer.ErrorText(), L"not a regular file");
                // Nothing to write into, nothing to commit.
                EXPECT_FALSE(writer.Write("x", 1));
                EXPECT_FALSE(writer.Commit());

                EXPECT_EQ(Look(dir / "node"), before);
                EXPECT_EQ(NamesIn(dir.Path()), names) << "no temporary is left";
                for (const auto& entry : route.links) EXPECT_TRUE(fs::is_symlink(dir / entry.first));
            }
        }
    }, std::chrono::seconds(60));
}

// The destination is looked at again just before the rename: an entry swapped in
// while the data was written is not replaced. A kept temporary holds the whole data.
TEST(AtomicFileNonRegularTarget, CommitRefusesAnEntrySwappedInMeanwhile)
{
    const std::string data(300000, 'k');
    for (const Kind kind : kKinds) {
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(std::string(nonregular::Name(kind)) + (keep ? ", kept" : ", removed"));
            nonregular::PrivateFolder dir;
            ASSERT_TRUE(dir.Made());
            std::ofstream(dir / "frame.kvc") << "old";
            AtomicFileWriter writer;
            writer.KeepTempIfRenameFails(keep);
            ASSERT_TRUE(writer.Open(dir / "frame.kvc"));
            ASSERT_TRUE(writer.Write(data.data(), data.size()));
            ASSERT_EQ(::unlink((dir / "frame.kvc").c_str()), 0);
            if (!nonregular::Make(kind, dir / "frame.kvc")) {
                ASSERT_EQ(kind, Kind::CharDevice);
                continue;
            }
            const Identity before = Look(dir / "frame.kvc");

            EXPECT_FALSE(writer.Commit());
            EXPECT_EQ(Look(dir / "frame.kvc"), before);
            const std::wstring text = writer.FailureText();
            EXPECT_NE(text.find(L"not a regular file"), std::wstring::npos) << Narrow(text);
            EXPECT_NE(text.find(FromPath(dir / "frame.kvc")), std::wstring::npos) << Narrow(text);
            if (keep) {
                ASSERT_FALSE(writer.KeptTempPath().empty());
                EXPECT_EQ(ReadAll(writer.KeptTempPath()), data);
                EXPECT_EQ(NamesIn(dir.Path()).size(), 2u);
            } else {
                EXPECT_TRUE(writer.KeptTempPath().empty());
                EXPECT_EQ(NamesIn(dir.Path()), std::set<std::string>{"frame.kvc"});
            }
        }
    }
}

// A link put where the resolved file was is no regular file either: the link and the
// file it names both stay as they were.
TEST(AtomicFileNonRegularTarget, CommitRefusesALinkThatReplacedTheDestination)
{
    nonregular::PrivateFolder dir;
    ASSERT_TRUE(dir.Made());
    std::ofstream(dir / "frame.kvc") << "old";
    std::ofstream(dir / "elsewhere.kvc") << "other";
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(dir / "frame.kvc"));
    ASSERT_TRUE(writer.Write("new", 3));
    ASSERT_EQ(::unlink((dir / "frame.kvc").c_str()), 0);
    fs::create_symlink("elsewhere.kvc", dir / "frame.kvc");

    EXPECT_FALSE(writer.Commit());
    EXPECT_TRUE(fs::is_symlink(dir / "frame.kvc"));
    EXPECT_EQ(ReadAll(dir / "elsewhere.kvc"), "other");
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"elsewhere.kvc", "frame.kvc"}));
}

// The refusal is per call: the same writer replaces a regular file once one is there.
TEST(AtomicFileNonRegularTarget, ARefusedWriterOpensAgainOnARegularFile)
{
    nonregular::PrivateFolder dir;
    ASSERT_TRUE(dir.Made());
    ASSERT_TRUE(nonregular::Make(Kind::Fifo, dir / "frame.kvc"));
    AtomicFileWriter writer;
    ASSERT_FALSE(writer.Open(dir / "frame.kvc"));
    ASSERT_EQ(::unlink((dir / "frame.kvc").c_str()), 0);
    std::ofstream(dir / "frame.kvc") << "old";
    ASSERT_TRUE(writer.Open(dir / "frame.kvc"));
    EXPECT_EQ(writer.ErrorNumber(), 0);
    EXPECT_TRUE(writer.FailureText().empty());
    ASSERT_TRUE(writer.Write("new", 3));
    ASSERT_TRUE(writer.Commit());
    EXPECT_EQ(ReadAll(dir / "frame.kvc"), "new");
}

}  // namespace KVR_UNITY_ID
