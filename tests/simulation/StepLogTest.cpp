// The step's log lines reach the host whole at any length: a line naming a long path
// is neither cut nor garbled, the arguments after the path still land in it, and a
// line that cannot be formatted at all still ends (bounded) with what came before.
#include <gtest/gtest.h>

#include <string>

#include "simulation/StepSupport.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

std::wstring PathOf(size_t length)
{
    std::wstring path = L"/tmp";
    // Folders with a few characters beyond ASCII, as users name them.
    const std::wstring folder = L"/caf\u00e9-\u96ea-";
    for (size_t i = 0; path.size() < length; ++i) path += folder + std::to_wstring(i);
    path.resize(length);
    return path;
}

TEST(StepLog, LinesOfAnyLengthReachTheHostWhole)
{
    const std::wstring head = L"Saving frame 17 to ";
    const std::wstring tail = L" (1.25 sec)";
    const size_t fits = 255 - head.size() - tail.size();  // the longest path of a 255-character line
    for (size_t length : {size_t{0}, size_t{40}, fits, fits + 1, size_t{300}, size_t{4096}, size_t{70000}}) {
        SCOPED_TRACE(length);
        SmokeDynamicsMem o;
        RecordingHost host;
        o.SetHost(&host);
        const std::wstring path = PathOf(length);
        step::Log(o, 1, L"Saving frame %d to %ls (%.2f sec)", 17, path.c_str(), 1.25);
        const auto logs = host.Logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].emphasis, 1);
        EXPECT_EQ(logs[0].text.size(), head.size() + length + tail.size());
        EXPECT_TRUE(logs[0].text == head + path + tail);
    }
}

TEST(StepLog, ANarrowPathIsWidenedWhole)
{
    SmokeDynamicsMem o;
    RecordingHost host;
    o.SetHost(&host);
    std::string narrow = "/data";
    while (narrow.size() < 1000) narrow += "/frames_" + std::to_string(narrow.size());
    step::Log(o, 0, L"Cannot open %s: %ls", narrow.c_str(), L"No such file or directory");
    ASSERT_EQ(host.Logs().size(), 1u);
    EXPECT_TRUE(host.Logs()[0].text ==
                L"Cannot open " + std::wstring(narrow.begin(), narrow.end()) + L": No such file or directory");
}

TEST(StepLog, ALineThatCannotBeFormattedStillEnds)
{
    // A narrow argument that is no character in the C locale fails at every length: the
    // formatting gives up at its bound and passes on what came before the argument.
    SmokeDynamicsMem o;
    RecordingHost host;
    o.SetHost(&host);
    const std::string prefix(600, 'a');
    RunBounded([&] { step::Log(o, 0, L"%s: %s", prefix.c_str(), "\xff\xfe"); }, std::chrono::seconds(60));
    const auto logs = host.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_LE(logs[0].text.size(), step::kLongestLogLine);
    EXPECT_EQ(logs[0].text.substr(0, 600), std::wstring(600, L'a'));
}

}  // namespace KVR_UNITY_ID
