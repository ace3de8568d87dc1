// Include arrows point down the layers only: a folder never includes a folder above it.
// Read from the sources themselves, so a new upward include fails here and not later,
// when the two layers can no longer be built or tested apart.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

// Folders of one layer may include each other; the stage folders sit side by side.
const std::map<std::string, int> kLayer = {
    {"platform", 0}, {"core", 1},       {"cache", 2},   {"formats", 3},   {"solvers", 4}, {"sources", 4},
    {"simulation", 4}, {"gl", 5},       {"preview", 6}, {"converter", 7}, {"tools", 8},
};

// Every project include ("folder/...") of one file.
std::vector<std::string> IncludedFolders(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    static const std::regex include(R"(#[ \t]*include[ \t]*["<]([A-Za-z0-9_]+)/)");
    std::vector<std::string> folders;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), include); it != std::sregex_iterator(); ++it)
        folders.push_back((*it)[1].str());
    return folders;
}

std::vector<std::string> UpwardIncludes(const fs::path& root)
{
    std::vector<std::string> found;
    for (const auto& [folder, layer] : kLayer) {
        if (!fs::is_directory(root / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            for (const std::string& target : IncludedFolders(entry.path())) {
                const auto t = kLayer.find(target);
                if (t != kLayer.end() && t->second > layer)
                    found.push_back(fs::relative(entry.path(), root).string() + " includes " + target + "/");
            }
        }
    }
    return found;
}

// One file of a folder: a header and its source are one unit ("preview/PWVolume").
std::string Unit(const std::string& path)
{
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

// The include arrows between the units of `folder` (includes of the same folder only),
// and one cycle among them as "a -> b -> a", or empty when they run one way.
std::string IncludeCycleIn(const fs::path& root, const std::string& folder)
{
    static const std::regex include(R"(#[ \t]*include[ \t]*["<]([A-Za-z0-9_/.]+)[">])");
    std::map<std::string, std::set<std::string>> arrows;
    if (!fs::is_directory(root / folder)) return {};
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        const std::string from = Unit(fs::relative(entry.path(), root).generic_string());
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        for (auto it = std::sregex_iterator(s.begin(), s.end(), include); it != std::sregex_iterator(); ++it) {
            const std::string to = Unit((*it)[1].str());
            if (to != from && fs::path(to).parent_path() == fs::path(from).parent_path()) arrows[from].insert(to);
        }
    }
    // Depth-first search; a unit met again while it is on the path closes a cycle.
    std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
    std::vector<std::string> path;
    std::string cycle;
    std::function<bool(const std::string&)> visit = [&](const std::string& u) {
        state[u] = 1;
        path.push_back(u);
        for (const std::string& v : arrows[u]) {
            if (state[v] == 1) {
                auto at = std::find(path.begin(), path.end(), v);
                for (; at != path.end(); ++at) cycle += *at + " -> ";
                cycle += v;
                return true;
            }
            if (state[v] == 0 && visit(v)) return true;
        }
        path.pop_back();
        state[u] = 2;
        return false;
    };
    std::vector<std::string> units;
    for (const auto& [unit, targets] : arrows) units.push_back(unit);
    for (const std::string& u : units)
        if (state[u] == 0 && visit(u)) break;
    return cycle;
}

TEST(IncludeArrows, NoFolderIncludesALayerAboveIt)
{
    const fs::path root = KVR_SOURCE_ROOT;
    ASSERT_TRUE(fs::is_regular_file(root / "platform" / "DebugTrace.h")) << root;
    const std::vector<std::string> upward = UpwardIncludes(root);
    std::string list;
    for (const std::string& line : upward) list += line + "\n";
    EXPECT_TRUE(upward.empty()) << list;
}

// The scanner itself sees an upward include where one is planted, and accepts the
// includes a layer may make (its own, a lower one, a side-by-side stage, a system one).
TEST(IncludeArrows, APlantedUpwardIncludeIsFound)
{
    std::string name = (fs::temp_directory_path() / "kvr_arrows_XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    const fs::path root = name;
    struct Row {
        const char* file;
        const char* text;
        bool upward;
    };
    const Row rows[] = {
        {"gl/A.cpp", "#include \"preview/KvrImage.h\"\n", true},
        {"platform/B.h", "#  include <core/Types.h>\n", true},
        {"cache/C.cpp", "#include \"core/X.h\"\n#include \"platform/Y.h\"\n#include \"cache/Z.h\"\n", false},
        {"solvers/D.cpp", "#include \"sources/S.h\"\n#include \"simulation/T.h\"\n", false},
        {"preview/E.cpp", "#include \"gl/G.h\"\n#include <vector>\n#include \"openvdb/openvdb.h\"\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        fs::create_directories((root / row.file).parent_path());
        std::ofstream(root / row.file) << row.text;
        const std::vector<std::string> upward = UpwardIncludes(root);
        EXPECT_EQ(!upward.empty(), row.upward);
        fs::remove(root / row.file);
    }
    fs::remove_all(root);
}

// Inside the preview and the GL wrapper the files' own include arrows run one way: two
// files that include each other cannot be built, read or tested apart.
TEST(IncludeArrows, NoIncludeCycleInsideTheGLAndPreviewFolders)
{
    const fs::path root = KVR_SOURCE_ROOT;
    for (const char* folder : {"gl", "preview"}) {
        ASSERT_TRUE(fs::is_directory(root / folder)) << folder;
        EXPECT_EQ(IncludeCycleIn(root, folder), "") << folder;
    }
}

// The cycle finder sees a planted cycle through three files (a header and a source of
// one unit among them) and accepts arrows that run one way.
TEST(IncludeArrows, APlantedIncludeCycleIsFound)
{
    std::string name = (fs::temp_directory_path() / "kvr_cycles_XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    const fs::path root = name;
    fs::create_directories(root / "preview");
    std::ofstream(root / "preview" / "A.h") << "#include \"preview/B.h\"\n";
    std::ofstream(root / "preview" / "B.cpp") << "#include \"preview/B.h\"\n#include \"preview/C.h\"\n";
    std::ofstream(root / "preview" / "C.h") << "#include <vector>\n#include \"gl/A.h\"\n";
    EXPECT_EQ(IncludeCycleIn(root, "preview"), "");
    std::ofstream(root / "preview" / "C.cpp") << "#include \"preview/A.h\"\n";
    EXPECT_EQ(IncludeCycleIn(root, "preview"), "preview/A -> preview/B -> preview/C -> preview/A");
    fs::remove_all(root);
}

}  // namespace KVR_UNITY_ID
