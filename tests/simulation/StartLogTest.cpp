// The settings log of the start, line by line, for every advection type and the Extra
// Detail switches; and the same lines when the process formats numbers with a comma.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "RunFixture.h"

namespace KVR_UNITY_ID {

using runtest::SimRun;
namespace fs = std::filesystem;

struct LogRow {
    const char* name;
    int mode;
    int advection;
    int eigMode;
    std::vector<std::wstring> lines;
};

std::vector<LogRow> Rows()
{
    auto common = [](const wchar_t* modeLine, const wchar_t* simulating, const wchar_t* advection,
                     const wchar_t* stride) {
        std::vector<std::wstring> v = {L"#START#",
                                       modeLine,
                                       L" ",
                                       simulating,
                                       L"Exporting:   Smoke  Temp. Vel.",
                                       L" ",
                                       L"Solver=QCG, Quality=7, Max. iterations=20",
                                       L"Max. simulation steps=6",
                                       L"Vorticity type=Vorticity II",
                                       advection};
        if (stride) v.push_back(stride);
        v.push_back(L"Time scale=2.50");
        v.push_back(L" ");
        return v;
    };
    const wchar_t* plain = L"Starting simulation (1 - 5).";
    const wchar_t* fuelSmoke = L"Simulating: Fuel Smoke ";
    return {
        {"Default", MODE_START, 0, 0,
         common(plain, fuelSmoke, L"Advection=Default, Cubic interpolation", L"Advection stride=1.25")},
        {"Advanced (fields)", MODE_START, 1, 0,
         common(plain, fuelSmoke, L"Advection=Advanced (fields), Cubic interpolation", L"Advection stride=1.25")},
        {"Advanced (all): no stride", MODE_START, 2, 0,
         common(plain, fuelSmoke, L"Advection=Advanced (all), Cubic interpolation", nullptr)},
        {"Forward: no stride", MODE_START, 3, 0,
         common(plain, fuelSmoke, L"Advection=Forward, Cubic interpolation", nullptr)},
        {"Conservative", MODE_START, 4, 0,
         common(plain, fuelSmoke, L"Advection=Conservative, Cubic interpolation", L"Advection stride=1.25")},
        {"Extra Detail start: empty mode line", MODE_WAVELET_START, 0, 1,
         common(L"", L"Simulating: Fuel Smoke Extra Detail", L"Advection=Default, Cubic interpolation",
                L"Advection stride=1.25")},
    };
}

/// Runs a start of each row and compares its first log lines.
void ExpectSettingsLog()
{
    for (const LogRow& row : Rows()) {
        SCOPED_TRACE(row.name);
        SimRun r;
        r.host.simulated = CHANNEL_FIRE | CHANNEL_SMOKE;
        r.host.detailPath = r.folder.W("detail_.kvc");
        r.o.mode = row.mode;
        r.o.advectionType = row.advection;
        r.o.eigMode = row.eigMode;
        r.o.cubicInterpolation = 1;
        r.o.advectionStride = 1.25f;
        r.o.solverType = SOLVER_QCG;
        r.o.solverQuality = 7;
        r.o.maxStepsPerFrame = 6;
        r.o.vorticityType = VORTICITY_II;
        r.o.timeScale = 2.5f;
        r.Start(1, 5, 12.0f, 12.0f, 16.0f, 1.0f, 2.0f);
        const auto logs = r.host.Logs();
        ASSERT_GE(logs.size(), row.lines.size());
        for (size_t i = 0; i < row.lines.size(); ++i) {
            EXPECT_EQ(logs[i].text, row.lines[i]) << "line " << i;
            EXPECT_EQ(logs[i].emphasis, 0) << "line " << i;
        }
        if (row.mode == MODE_START) {
            EXPECT_EQ(logs[row.lines.size()].text, L"Calculating simulation");
            // The frame loop's numbers are written the same way.
            float* z = r.o.GetField(FIELD_VELOCITY_Z);
            for (int64_t i = 0; i < r.o.cellCount; ++i) z[i] = 0.5f;
            r.host.progressAnswer = 0;
            r.o.cflFactor = 0.25f;
            r.o.SimulateFrame(1, 1, nullptr, nullptr);
            EXPECT_TRUE(r.host.HasLog(L"Vmax=0.500, dtReq=0.50, steps=2, CFL'=0.25"));
        }
    }
}

TEST(StartLog, SettingsLinesVerbatimForEveryAdvectionType) { ExpectSettingsLog(); }

/// A locale that writes numbers with a decimal comma, compiled for this test; empty
/// when the system cannot make one.
std::string MakeCommaLocale(const fs::path& folder)
{
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 && !fs::exists(folder / "de_DE.UTF-8")) return {};
    return "de_DE.UTF-8";
}

TEST(StartLog, SettingsLinesKeepTheirDecimalPointUnderACommaLocale)
{
    runtest::TempFolder locales;
    const std::string name = MakeCommaLocale(locales.path);
    if (name.empty()) GTEST_SKIP() << "no locale with a decimal comma can be made here (localedef)";
    const char* oldLocPath = std::getenv("LOCPATH");
    const std::string keptLocPath = oldLocPath ? oldLocPath : "";
    setenv("LOCPATH", locales.path.c_str(), 1);
    const std::string keptNumeric = std::setlocale(LC_NUMERIC, nullptr);
    const char* taken = std::setlocale(LC_NUMERIC, name.c_str());
    // The locale is loaded now; the search path is not needed while it is in force.
    if (oldLocPath) setenv("LOCPATH", keptLocPath.c_str(), 1); else unsetenv("LOCPATH");
    if (taken == nullptr) GTEST_SKIP() << "the comma locale does not load";
    // The locale is in force: the C library writes a comma now.
    wchar_t probe[16];
    std::swprintf(probe, 16, L"%.2f", 2.5);
    EXPECT_EQ(std::wstring(probe), L"2,50");

    ExpectSettingsLog();

    std::setlocale(LC_NUMERIC, keptNumeric.c_str());
}

}  // namespace KVR_UNITY_ID
