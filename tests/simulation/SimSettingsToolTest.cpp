// kvrsim's --set: values no one can mean are refused at the command line with the
// setting and its range named (exit 2, nothing simulated), the least and most steps of
// a frame are compared once every --set is read (a setting not given standing at the
// scene's value), and --help ends with the reference of every setting, each with a
// line of what it means; an unknown name points to that reference.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";

TEST(SimSettingsTool, RefusesSettingsOutsideTheirRangeBeforeSimulating)
{
    TempFolder f;
    const std::string out = (f.path / "o_.kvc").string();
    struct Row {
        std::vector<std::string> sets;
        std::string line;
    };
    const Row rows[] = {
        {{"buoyancyFactor1=nan"}, "setting 'buoyancyFactor1' needs a finite number, not 'nan'"},
        {{"vorticityAmount=inf"}, "setting 'vorticityAmount' needs a finite number, not 'inf'"},
        {{"dt=NaN"}, "setting 'dt' needs a finite number, not 'NaN'"},
        // Numbers all the same, only not ones a float holds (1e-46 would round to 0).
        {{"dt=1e39"}, "setting 'dt' is out of the float range: '1e39'"},
        {{"dt=1e-46"}, "setting 'dt' is out of the float range: '1e-46'"},
        {{"gravityDirectionZ=-4e38"}, "setting 'gravityDirectionZ' is out of the float range: '-4e38'"},
        {{"minStepsPerFrame=2147483647"},
         "setting 'minStepsPerFrame' must be a whole number from 1 to 1000, not 2147483647"},
        {{"solverType=7"}, "setting 'solverType' must be a whole number 0 or 1, not 7"},
        {{"maxIterations=many"}, "setting 'maxIterations' needs a whole number from 1 to 100000, not 'many'"},
        // kvrsim's own reference gives the scene's values, which a run starts from.
        {{"bogus=1"}, "no setting named 'bogus' (kvrsim --help names them)"},
        // The scene runs up to 4 steps a frame.
        {{"minStepsPerFrame=5"}, "minStepsPerFrame (5) must be at most maxStepsPerFrame (4, the scene's)"},
        {{"maxStepsPerFrame=3", "minStepsPerFrame=3", "maxStepsPerFrame=2"},
         "minStepsPerFrame (3) must be at most maxStepsPerFrame (2)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<std::string> args = {"--out", out, "--frames", "1", "1", "--size", "8", "8", "8"};
        for (const std::string& s : row.sets) {
            args.push_back("--set");
            args.push_back(s);
        }
        // A later option does not hide the comparison of the steps.
        args.push_back("--skip");
        args.push_back("forces,burn");
        const RunResult r = RunProgram(kSim, args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "kvrsim: " + row.line) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fs::is_empty(f.path));

    // Within the scene's range, in either order: the frame is simulated.
    const RunResult ok = RunProgram(kSim, {"--out", out, "--frames", "1", "1", "--size", "8", "8", "8", "--set",
                                           "minStepsPerFrame=3", "--set", "maxStepsPerFrame=6", "--skip",
                                           "forces,burn", "--threads", "1"});
    EXPECT_EQ(ok.exitCode, 0) << ok.out << ok.err;
    EXPECT_TRUE(fs::exists(f.path / "o_0001.kvc"));
}

TEST(SimSettingsTool, HelpEndsWithTheSettingsAndTheScenesValues)
{
    const RunResult r = RunProgram(kSim, {"--help"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const size_t at = r.out.find("settings (--set name=value): name, kind, default, values\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream lines(r.out.substr(at));
    std::string line;
    std::getline(lines, line);
    int rows = 0;
    std::string maxSteps, wallX, wallZ, iterations;
    while (std::getline(lines, line)) {
        std::istringstream row(line);
        std::string name, kind, value;
        ASSERT_EQ(line.find_first_not_of(' '), 2u) << line;
        ASSERT_TRUE(row >> name >> kind >> value) << line;
        // Under each row, indented deeper, a line of what the setting means.
        std::string meaning;
        ASSERT_TRUE(std::getline(lines, meaning)) << name << " has no meaning line";
        EXPECT_EQ(meaning.find_first_not_of(' '), 6u) << name << ": '" << meaning << "'";
        ++rows;
        if (name == "maxStepsPerFrame") maxSteps = line;
        if (name == "wallTypeX") wallX = line;
        if (name == "wallTypeZ") wallZ = line;
        if (name == "maxIterations") iterations = line;
    }
    EXPECT_EQ(rows, 90);
    // The scene's values, not a fresh object's (one step, no walls).
    EXPECT_NE(maxSteps.find(" 4 "), std::string::npos) << maxSteps;
    EXPECT_NE(maxSteps.find("from 1 to 1000"), std::string::npos) << maxSteps;
    EXPECT_NE(wallX.find(" 3 "), std::string::npos) << wallX;
    EXPECT_NE(wallX.find("from 0 to 3 (walls: 0 none, 1 low face, 2 high face, 3 both)"), std::string::npos) << wallX;
    EXPECT_NE(wallZ.find(" 1 "), std::string::npos) << wallZ;
    EXPECT_NE(iterations.find("from 1 to 100000"), std::string::npos) << iterations;
}

}  // namespace KVR_UNITY_ID
