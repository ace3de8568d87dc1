// The real kvrconvert loads OpenVDB, HDF5 and the OpenGL libraries only for a frame that
// needs them: its usage text and a native conversion load none of them, a conversion into
// one foreign format loads that format's library and nothing of the other or of the
// preview. The loader's own record (LD_DEBUG=libs) says what a run opened. When a format
// library is missing beside the converter's library, a frame of that format fails with
// a line naming the library and the loader's reason, and native frames still convert.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/GeneratedFrame.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kConverter = KVRCONVERT_PATH;
const std::string kBaseLibrary = std::string(KVR_TOOLS_DIR) + "/libkvrbase.so";

// What a run may open, by the names the loader prints.
const std::vector<std::string> kVdb = {"libkvrvdb.so", "libopenvdb", "libtbb"};
const std::vector<std::string> kF3D = {"libkvrf3d.so", "libhdf5"};
const std::vector<std::string> kGL = {"libkvrgl.so", "libGL.so", "libOpenGL", "libEGL", "libGLEW", "libpng",
                                      "libfreetype"};

/// Runs the converter with extra environment entries ("NAME=value").
RunResult RunConverter(const std::vector<std::string>& env, const std::vector<std::string>& args)
{
    std::vector<std::string> all = env;
    all.push_back(kConverter);
    all.insert(all.end(), args.begin(), args.end());
    RunResult r;
    RunBounded([&] { r = RunProgram("/usr/bin/env", all); }, std::chrono::seconds(300));
    return r;
}

class ConverterLazyLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-lazyload-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        input_ = GenerateFrame(dir_, 1, 12);
        ASSERT_FALSE(input_.empty());
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    /// A folder holding only the converter's own library: the format libraries are
    /// not beside it.
    std::string StrippedLibraryFolder()
    {
        const fs::path stripped = dir_ / "lib";
        fs::create_directory(stripped);
        fs::copy_file(kBaseLibrary, stripped / "libkvrbase.so");
        return stripped.string();
    }

    fs::path dir_;
    std::string input_;
};

struct LoadRow {
    const char* name;
    const char* output;  ///< "" for the usage text
    std::vector<const std::vector<std::string>*> loaded, notLoaded;
};

TEST_F(ConverterLazyLoad, OpensOnlyTheLibrariesAFrameNeeds)
{
    const std::vector<LoadRow> rows = {
        {"usage", "", {}, {&kVdb, &kF3D, &kGL}},
        {"native", "o_.kvc", {}, {&kVdb, &kF3D, &kGL}},
        {"openvdb", "o_.vdb", {&kVdb}, {&kF3D, &kGL}},
        {"field3d", "o_.f3d", {&kF3D}, {&kVdb, &kGL}},
    };
    for (const LoadRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> args =
            *row.output ? std::vector<std::string>{"-i", Path("f_.kvc"), "-o", Path(row.output), "-r", "1", "1", "1"}
                        : std::vector<std::string>{"-?"};
        const RunResult r = RunConverter({"LD_DEBUG=libs"}, args);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        // The record says which libraries were opened; it must cover the base library,
        // or the check below would pass on an empty record.
        ASSERT_NE(r.err.find("libkvrbase.so"), std::string::npos) << r.err;
        for (const auto* group : row.loaded)
            for (const std::string& lib : *group)
                EXPECT_NE(r.err.find(lib), std::string::npos) << lib << " was not loaded";
        for (const auto* group : row.notLoaded)
            for (const std::string& lib : *group)
                EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << " was loaded";
    }
}

TEST_F(ConverterLazyLoad, MissingFormatLibraryFailsThatFormatsFramesWithItsName)
{
    // A Field3D input written while the libraries are all there.
    const RunResult f3d = RunConverter({}, {"-i", Path("f_.kvc"), "-o", Path("in_.f3d"), "-r", "1", "1", "1"});
    ASSERT_EQ(f3d.exitCode, 0) << f3d.out << f3d.err;
    const std::string stripped = "LD_LIBRARY_PATH=" + StrippedLibraryFolder();

    // Saving into the missing format: no file, and the library named with the reason.
    const RunResult save = RunConverter({stripped}, {"-i", Path("f_.kvc"), "-o", Path("o_.vdb"), "-r", "1", "1", "1"});
    EXPECT_EQ(save.exitCode, 1) << save.out << save.err;
    EXPECT_NE(save.out.find("error on cache save\n"), std::string::npos) << save.out;
    EXPECT_NE(save.err.find("kvrconvert: " + Path("o_0001.vdb") + ": the OpenVDB format library cannot be loaded: "),
              std::string::npos)
        << save.err;
    EXPECT_NE(save.err.find("libkvrvdb.so"), std::string::npos) << save.err;
    EXPECT_FALSE(fs::exists(Path("o_0001.vdb")));

    // Reading from it: the header load fails the same way.
    const RunResult load = RunConverter({stripped}, {"-i", Path("in_.f3d"), "-o", Path("o_.kvc"), "-r", "1", "1", "1"});
    EXPECT_EQ(load.exitCode, 1) << load.out << load.err;
    EXPECT_NE(load.out.find("Error on cache header load\n"), std::string::npos) << load.out;
    EXPECT_NE(load.err.find("kvrconvert: " + Path("in_0001.f3d") + ": the Field3D format library cannot be loaded: "),
              std::string::npos)
        << load.err;
    EXPECT_NE(load.err.find("libkvrf3d.so"), std::string::npos) << load.err;
    EXPECT_FALSE(fs::exists(Path("o_0001.kvc")));

    // Native frames need neither library: the same bytes as with the libraries there.
    const RunResult plain = RunConverter({}, {"-i", Path("f_.kvc"), "-o", Path("a_.kvc"), "-r", "1", "1", "1"});
    ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    const RunResult bare = RunConverter({stripped}, {"-i", Path("f_.kvc"), "-o", Path("b_.kvc"), "-r", "1", "1", "1"});
    ASSERT_EQ(bare.exitCode, 0) << bare.out << bare.err;
    EXPECT_EQ(bare.err, "");
    EXPECT_EQ(FileBytes(Path("b_0001.kvc")), FileBytes(Path("a_0001.kvc")));
    EXPECT_FALSE(FileBytes(Path("a_0001.kvc")).empty());
}

}  // namespace KVR_UNITY_ID
