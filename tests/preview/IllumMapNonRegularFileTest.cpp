// Loading an illumination map reads only a regular file: a named pipe at the map's path
// (whose open would wait for a writer for ever), a device or a folder reads as no map,
// at once, and leaves the map in memory as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "IllumFixture.h"
#include "support/NonRegularFiles.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

using nonregular::Kind;

// Begins a 5 x 6 x 7 map with no file, then fills each channel with value plus i % 7: value 3
// gives 3 to 9, value 100 gives 100 to 106, so a map that loads the saved file no longer equals
// the one it held.
void BegunMap(SmokeDynamicsMem& o, float value)
{
    illumtest::MakeGrid(o, 5, 6, 7);
    illumtest::FakeShader shader;
    ASSERT_EQ(o.BeginIllumMap(&shader, nullptr), 1);
    for (float* c : {o.illumRed, o.illumGreen, o.illumBlue})
        for (int64_t i = 0; i < o.cellCount; ++i) c[i] = value + static_cast<float>(i % 7);
}

// Joins red, green and blue in that order into one vector of 3 × cellCount values, so two maps
// compare with one equality.
std::vector<float> MapOf(const SmokeDynamicsMem& o)
{
    std::vector<float> all;
    for (const float* c : {o.illumRed, o.illumGreen, o.illumBlue}) all.insert(all.end(), c, c + o.cellCount);
    return all;
}

TEST(IllumMapNonRegularFile, OnlyARegularFileLoadsAndNothingWaits)
{
    // The whole body runs under RunBounded with a 60-second bound, so a load that blocks on a
    // pipe's open shows as a failed test, not a hung one.
    RunBounded(
        [] {
            nonregular::PrivateFolder dir;
            ASSERT_TRUE(dir.Made());
            // A map saved once, so that a regular file at the path is shown to load.
            SmokeDynamicsMem saver;
            BegunMap(saver, 3.0f);
            saver.illumMapPath = (dir / "saved.kvl").string();
            ASSERT_TRUE(saver.SaveIllumMap());

            // One kind of node per row: its name, whether LoadIllumMap must return true for it,
            // and a maker that creates the node at the path and reports success.
            struct Row {
                const char* name;
                bool loads;
                bool (*make)(const fs::path& path, const fs::path& saved);
            };
            const Row rows[] = {
                {"fifo", false, [](const fs::path& p, const fs::path&) { return nonregular::Make(Kind::Fifo, p); }},
                {"char device", false,
                 [](const fs::path& p, const fs::path&) { return nonregular::Make(Kind::CharDevice, p); }},
                {"socket", false,
                 [](const fs::path& p, const fs::path&) { return nonregular::Make(Kind::Socket, p); }},
                {"folder", false, [](const fs::path& p, const fs::path&) { return fs::create_directory(p); }},
                {"link to a fifo", false,
                 [](const fs::path& p, const fs::path&) {
                     // The link is made first, while its target does not exist yet; the pipe is
                     // then made at the target, so the load must see through the link.
                     fs::create_symlink(p.string() + ".node", p);
                     return nonregular::Make(Kind::Fifo, p.string() + ".node");
                 }},
                {"regular file", true,
                 [](const fs::path& p, const fs::path& saved) { return fs::copy_file(saved, p); }},
            };
            int made = 0;
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                const fs::path path = dir / (std::string(row.name) + ".kvl");
                // A row that could not be made is skipped and not counted.
                if (!row.make(path, dir / "saved.kvl")) {
                    ASSERT_STREQ(row.name, "char device") << "only making a device may be refused";
                    continue;
                }
                ++made;
                // The node's identity is taken before the load and compared after, so a load must
                // neither remove nor replace what sits at the path.
                const nonregular::Identity before = nonregular::Look(path);
                SmokeDynamicsMem o;
                BegunMap(o, 100.0f);
                const std::vector<float> old = MapOf(o);
                o.illumMapPath = path.string();
                EXPECT_EQ(o.LoadIllumMap(), row.loads);
                EXPECT_EQ(nonregular::Look(path), before);
                if (row.loads) {
                    // Within one quantum of the largest value, 9 (values 3 to 9).
                    const std::vector<float> loaded = MapOf(o), saved = MapOf(saver);
                    ASSERT_EQ(loaded.size(), saved.size());
                    size_t off = 0;
                    // Counts values more than one quantum away; 9 / 32767 is the quantum, since 9
                    // is the saver's largest value.
                    for (size_t i = 0; i < loaded.size(); ++i) off += std::fabs(loaded[i] - saved[i]) > 9.0f / 32767.0f;
                    EXPECT_EQ(off, 0u);
                } else
                    EXPECT_EQ(MapOf(o), old) << "a refused path leaves the map alone";
            }
            // Six rows, and only the device may be skipped, so at least five were made.
            EXPECT_GE(made, 5);
        },
        std::chrono::seconds(60));
}

}  // namespace KVR_UNITY_ID
