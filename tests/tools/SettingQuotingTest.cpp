// What the shared settings table's refusals print of a --set the user gave: the name
// and the value quoted on one line, an ESC sequence written out as text and 3000
// characters cut after 80 bytes, whichever way the setting is refused. Run through
// kvrsim, whose --set each refusal answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulation/ToolTable.h"
#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";

TEST(SettingQuoting, RefusedSetNamesAndValuesAreQuotedOnOneLine)
{
    // The usage follows every refusal of the command line; a refusal that quotes
    // nothing gives it.
    const RunResult plain = RunProgram(kSim, {"--set", "dt"});
    ASSERT_EQ(plain.exitCode, 2);
    const std::string first = "kvrsim: --set needs name=value\n";
    ASSERT_EQ(plain.err.substr(0, first.size()), first);
    const std::string usage = plain.err.substr(first.size());

    const std::string esc = "\x1b[2J";
    const std::string escShown = "\\x1b[2J";
    auto refused = [&](const std::string& line) { return "kvrsim: " + line + "\n" + usage; };
    const std::vector<tooltable::Row> rows = {
        {"ESC in a name", {"--set", "d" + esc + "t=1"}, 2,
         refused("no setting named 'd" + escShown + "t' (kvrsim --help names them)")},
        {"3000 characters of a name", {"--set", std::string(3000, 'n') + "=1"}, 2,
         refused("no setting named '" + std::string(80, 'n') + "...' (kvrsim --help names them)")},
        {"ESC in a float value", {"--set", "dt=" + esc}, 2,
         refused("setting 'dt' needs a number, not '" + escShown + "'")},
        {"ESC in a whole-number value", {"--set", "maxIterations=5" + esc}, 2,
         refused("setting 'maxIterations' needs a whole number from 1 to 100000, not '5" + escShown + "'")},
        {"3000 characters of a value", {"--set", "dt=" + std::string(3000, 'x')}, 2,
         refused("setting 'dt' needs a number, not '" + std::string(80, 'x') + "...'")},
        {"3000 digits beyond a float", {"--set", "dt=" + std::string(3000, '9')}, 2,
         refused("setting 'dt' is out of the float range: '" + std::string(80, '9') + "...'")},
        {"3000 characters of a nan", {"--set", "dt=nan(" + std::string(3000, 'a') + ")"}, 2,
         refused("setting 'dt' needs a finite number, not 'nan(" + std::string(76, 'a') + "...'")},
        {"tab and new line in a value", {"--set", "dt=1\t2\n3"}, 2,
         refused("setting 'dt' needs a number, not '1\\t2\\n3'")},
    };
    tooltable::RunRows(rows, [](const std::vector<std::string>& args) { return RunProgram(kSim, args); });
}

}  // namespace KVR_UNITY_ID
