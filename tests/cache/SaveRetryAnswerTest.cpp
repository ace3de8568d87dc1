// A save that cannot start asks the host whether to try again, and only Retry means
// yes: a host that answers Ok, 0 or any other button (a tool without dialogs) must
// end the save instead of making it ask for ever.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KvcFrameFixture.h"
#include "KvcTestFile.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "support/RecordingHost.h"
#include "support/NonRegularFiles.h"

namespace KVR_UNITY_ID {

struct AnswerRow {
    const char* name;
    std::vector<int> answers;  // a Cancel follows them all, so a fault cannot loop
    size_t questions;          // how many the save asks
};

const AnswerRow kAnswerRows[] = {
    {"Ok", {HostButton::Ok}, 1},
    {"no button", {0}, 1},
    {"Ignore", {HostButton::Ignore}, 1},
    {"Abort", {HostButton::Abort}, 1},
    {"Yes", {HostButton::Yes}, 1},
    {"No", {HostButton::No}, 1},
    {"an unknown button", {99}, 1},
    {"Cancel", {}, 1},
    {"Retry then Ok", {HostButton::Retry, HostButton::Ok}, 2},
    {"Retry twice", {HostButton::Retry, HostButton::Retry}, 3},
};

/// How the save under test is made: its result when it gave up, and the call.
struct Writer {
    const char* name;
    int64_t failed;
    int64_t (*save)(RecordingHost& host, const std::wstring& path);
};

int64_t SaveFrame(RecordingHost& host, const std::wstring& path)
{
    auto o = kvctest::NewObject();
    kvctest::FillFrame(*o, CHANNEL_SMOKE | CHANNEL_VEL);
    o->SetHost(&host);
    vfFrameIOInfo info;
    return o->SaveOutput(path.c_str(), CHANNEL_SMOKE | CHANNEL_VEL, &info, 2);
}

int64_t SaveSnapshot(RecordingHost& host, const std::wstring& path)
{
    SmokeDynamicsMem sim;
    sim.SetHost(&host);
    sim.adaptiveFirstFrame = 0;
    for (int a = 0; a < 3; ++a) {
        sim.gridCells[a].Nmax = 8;
        sim.gridAxis[a].Lmax = 2.0f;
    }
    EXPECT_TRUE(sim.AllocateSimulationFields(8, 8, 8, 2.0f, 2.0f, 2.0f, 0.25f, false, true, 0));
    sim.GetGeometry(sim.previousGeometry);
    return sim.SaveSim(path.c_str(), nullptr, 1);
}

const Writer kWriters[] = {
    {"native frame", -1, &SaveFrame},
    {"snapshot", 0, &SaveSnapshot},
};

TEST(SaveRetryAnswer, OnlyRetryAsksAgainWhenTheFileCannotBeOpened)
{
    kvctest::TempDir dir;
    for (const Writer& writer : kWriters) {
        for (const AnswerRow& row : kAnswerRows) {
            SCOPED_TRACE(std::string(writer.name) + ", " + row.name);
            const std::filesystem::path target = dir / "no-such-folder" / "frame_0001.kvc";
            RecordingHost host;
            host.messageAnswers.assign(row.answers.begin(), row.answers.end());
            host.messageAnswers.push_back(HostButton::Cancel);
            EXPECT_EQ(writer.save(host, FromPath(target)), writer.failed);
            const auto messages = host.Messages();
            EXPECT_EQ(messages.size(), row.questions);
            for (const auto& m : messages) {
                EXPECT_EQ(m.style, 0x35u) << "a Retry/Cancel question";
                EXPECT_EQ(m.defaultButton, HostButton::Cancel);
            }
            EXPECT_FALSE(std::filesystem::exists(target.parent_path()));
        }
    }
}

// A target that is not a regular file is refused without any question being able to
// change that; the failure line says why.
TEST(SaveRetryAnswer, ATargetThatIsNotARegularFileFailsWithItsReason)
{
    nonregular::PrivateFolder dir;
    ASSERT_TRUE(dir.Made());
    const std::filesystem::path target = dir / "frame_0001.kvc";
    ASSERT_TRUE(nonregular::Make(nonregular::Kind::Fifo, target));
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.name);
        RecordingHost host;
        host.messageAnswers = {HostButton::Retry, HostButton::Cancel};
        EXPECT_EQ(writer.save(host, FromPath(target)), writer.failed);
        EXPECT_EQ(host.Messages().size(), 2u);
        bool explained = false;
        for (const auto& l : host.Logs())
            explained = explained || (l.text.find(L"not a regular file") != std::wstring::npos &&
                                      l.text.find(FromPath(target)) != std::wstring::npos);
        EXPECT_TRUE(explained);
        EXPECT_TRUE(S_ISFIFO(nonregular::Look(target).mode));
    }
}

}  // namespace KVR_UNITY_ID
