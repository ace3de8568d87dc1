// The solvers' log lines and iteration counts in their edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "PressureSystem.h"
#include "core/SmokeDynamicsMem.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace solvertest;

/// The iteration count of a completion line, -1 when the line is not one.
int Iterations(const std::wstring& line)
{
    std::wsmatch m;
    // Matches the two completion forms, such as "CG stopped after 12 iterations (3.5 MVOPS).",
    // with an optional leading Q; group 2 holds the count, here 12.
    static const std::wregex re(L"^Q?CG (done in [0-9.]+ sec with|stopped after) ([0-9]+) iterations \\([0-9.]+ MVOPS\\)\\.$");
    return std::regex_match(line, m, re) ? std::stoi(m[2].str()) : -1;
}

// Zero leaves b at 0, Mixed and Negative use SmoothRhs, and Ones sets b to 1 in every cell that is
// neither solid nor a source.
enum class Rhs { Zero, Mixed, Negative, Ones };

struct Case {
    const char* name;
    int type;          // solverType written by the host
    bool viaProject;   // through Project rather than the solver alone
    Rhs rhs;
    int maxIterations;
    int quality;
    std::vector<std::wstring> prefixes;  // expected log lines, by their start
    int iterations;    // expected count; -2: more than one
    bool xUnchanged;
    bool closedBox = false;  // every face a flagged wall: constants are in the operator's null space
};

TEST(SolverLogs, EdgeCases)
{
    // Caps of 0 and -3 both expect a completion line with 0 iterations and an unchanged x. The two
    // cases with types 5 and 2 expect no log lines at all.
    const std::vector<Case> cases = {
        {"CG zero b", SOLVER_CG, false, Rhs::Zero, 100, 5, {L"CG done in ", L"CG res e:"}, 1, true},
        {"CG negative b is solved", SOLVER_CG, false, Rhs::Negative, 100, 5, {L"CG done in ", L"CG res e:"}, -2, false},
        {"CG no iterations", SOLVER_CG, false, Rhs::Mixed, 0, 5, {L"CG done in ", L"CG res e:"}, 0, true},
        {"CG negative cap", SOLVER_CG, false, Rhs::Mixed, -3, 5, {L"CG done in ", L"CG res e:"}, 0, true},
        {"CG type 5 is silent", 5, false, Rhs::Mixed, 100, 5, {}, 0, false},
        {"CG type 2 via Project is silent", 2, true, Rhs::Mixed, 100, 5, {}, 0, false},
        {"CG via Project", SOLVER_CG, true, Rhs::Mixed, 100, 5, {L"CG done in ", L"CG res e:"}, -2, false},
        {"CG quality 0 limited to 1", SOLVER_CG, false, Rhs::Mixed, 100, 0, {L"CG done in ", L"CG res e:"}, -2, false},
        // In a closed box a constant b gives d^T A d = 0: CG logs the abort line and ends
        // the solve before its first update.
        {"CG alpha 0", SOLVER_CG, false, Rhs::Ones, 100, 5,
         {L"CG cg_alpha = 0, aborting!", L"CG done in ", L"CG res e:"}, 1, true, true},
        {"QCG zero b", SOLVER_QCG, false, Rhs::Zero, 100, 5, {L"QCG done in ", L"QCG res e:"}, 1, true},
        {"QCG negative b is solved", SOLVER_QCG, false, Rhs::Negative, 100, 5, {L"QCG done in ", L"QCG res e:"}, -2,
         false},
        {"QCG no iterations", SOLVER_QCG, false, Rhs::Mixed, 0, 5, {L"QCG done in ", L"QCG res e:"}, 0, true},
        {"QCG via Project", SOLVER_QCG, true, Rhs::Mixed, 100, 5, {L"QCG done in ", L"QCG res e:"}, -2, false},
        {"QCG quality 99 limited to 10", SOLVER_QCG, false, Rhs::Mixed, 100, 99, {L"QCG done in ", L"QCG res e:"}, -2,
         false},
    };
    RunBounded([&] {
        for (const Case& c : cases) {
            SmokeDynamicsMem o;
            RecordingHost host;
            o.SetHost(&host);
            // A closed-box case drops the ball and flags every face as a wall; every other case
            // keeps the floor wall and the ball, and none has a source.
            const Grid g = SetUpPressure(o, {{12, 10, 11}, true, !c.closedBox, false, c.closedBox});
            // With sign -1 every interior non-solid b is at most -0.1; sign 0 keeps the mixed-sign
            // modes.
            if (c.rhs == Rhs::Mixed || c.rhs == Rhs::Negative) SmoothRhs(o, g, c.rhs == Rhs::Negative ? -1.0f : 0.0f);
            if (c.rhs == Rhs::Ones) {
                const uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
                float* b = o.GetField(FIELD_DIVERGENCE);
                for (int64_t i = 0; i < g.Cells(); ++i) b[i] = (f[i] & VOXEL_SOLID_OR_SOURCE) ? 0.0f : 1.0f;
            }
            // Through Project the right-hand side is formed from the velocity: a
            // pressure start value of -b with zero velocity gives the same b.
            if (c.viaProject) {
                // For Project cases the pressure starts as a copy of b; x0 is taken after this
                // copy, so "unchanged" means unchanged from that start value.
                float* p = o.GetField(FIELD_PRESSURE);
                const float* b = o.GetField(FIELD_DIVERGENCE);
                for (int64_t i = 0; i < g.Cells(); ++i) p[i] = b[i];
            }
            const std::vector<float> x0 = Copy(o, FIELD_PRESSURE);
            o.solverType = c.type;
            o.maxIterations = c.maxIterations;
            o.solverQuality = c.quality;
            // Three threads, so the log count and line order are checked under a threaded run.
            o.RunThreaded(3, [&](int i, int n) {
                if (c.viaProject)
                    o.Project(i, n);
                else if (c.type == SOLVER_QCG)
                    o.QCG(i, n);
                else
                    o.CG(i, n);
            });
            const auto logs = host.Logs();
            ASSERT_EQ(logs.size(), c.prefixes.size()) << c.name;
            for (size_t k = 0; k < logs.size(); ++k) {
                // rfind(prefix, 0) == 0 is a starts-with test; every line must also be logged
                // without emphasis.
                EXPECT_EQ(logs[k].text.rfind(c.prefixes[k], 0), 0u) << c.name << ": " << std::string(logs[k].text.begin(), logs[k].text.end());
                EXPECT_EQ(logs[k].emphasis, 0) << c.name;
            }
            if (!logs.empty()) {
                // In every case that logs, the last line is the residual line, so the completion
                // line holding the count is the second to last.
                const int k = Iterations(logs[logs.size() - 2].text);
                if (c.iterations == -2) {
                    EXPECT_GT(k, 1) << c.name;
                } else {
                    EXPECT_EQ(k, c.iterations) << c.name;
                }
            }
            const std::vector<float> x = Copy(o, FIELD_PRESSURE);
            // A bytewise comparison, so any change in bits, even to a value that compares equal,
            // counts as a change.
            const bool same = std::memcmp(x.data(), x0.data(), x.size() * 4) == 0;
            EXPECT_EQ(same, c.xUnchanged) << c.name;
        }
    });
}

TEST(SolverLogs, HigherQualityTakesMoreIterations)
{
    for (int type : {SOLVER_CG, SOLVER_QCG}) {
        // previous starts at 0, so even quality 1 must report at least one iteration, and each
        // later quality must report strictly more than the one before.
        int previous = 0;
        for (int quality : {1, 3, 6}) {
            SmokeDynamicsMem o;
            RecordingHost host;
            o.SetHost(&host);
            const Grid g = SetUpPressure(o, {{14, 12, 12}, true, true, false, false});
            SmoothRhs(o, g);
            o.solverType = type;
            o.solverQuality = quality;
            o.maxIterations = 1000;
            o.RunThreaded(2, [&](int i, int n) { type == SOLVER_QCG ? o.QCG(i, n) : o.CG(i, n); });
            const auto logs = host.Logs();
            ASSERT_FALSE(logs.empty());
            // No abort is expected here, so the first logged line is the completion line.
            const int k = Iterations(logs[0].text);
            EXPECT_GT(k, previous) << "type " << type << " quality " << quality;
            previous = k;
        }
    }
}

TEST(SolverLogs, FlooredDensityIsReportedOncePerObject)
{
    SmokeDynamicsMem o;
    RecordingHost host;
    o.SetHost(&host);
    const Grid g = SetUpPressure(o, {{10, 10, 10}, true, false, false, false});
    o.AllocateField(FIELD_TEMPERATURE);
    float* t = o.GetField(FIELD_TEMPERATURE);
    // Every third cell gets temperature 5; with weight 1 its density 1 - 5 is negative, which
    // triggers the floor.
    for (int64_t i = 0; i < g.Cells(); ++i) t[i] = (i % 3 == 0) ? 5.0f : 0.0f;  // rho = 1 - 5 < 0
    o.temperatureDensityWeight = 1.0f;
    o.useDensityWeights = 1;
    SmoothRhs(o, g);
    // Two projections on the same object, so the floor message is checked across runs and not only
    // within one.
    for (int run = 0; run < 2; ++run) o.RunThreaded(2, [&](int i, int n) { o.Project(i, n); });
    int floored = 0;
    // Counts exact matches only; other lines are ignored.
    for (const auto& line : host.Logs()) floored += line.text == L"Projection: density floored";
    EXPECT_EQ(floored, 1);
    for (FieldId id : {FIELD_PRESSURE, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
        for (float v : Copy(o, id)) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace KVR_UNITY_ID
