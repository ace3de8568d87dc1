// The OpenVDB writer's bytes do not depend on how many threads build and prune the
// grids: the property that lets the thread-checking build run those loops serially.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/Watchdog.h"
#include "tests/formats/VdbTestSupport.h"

namespace KVR_UNITY_ID {

using namespace vdbtest;

/// The file's bytes without its identifier (the 36 characters after the magic, the
/// versions and the offsets flag), which is made from the others.
std::vector<uint8_t> BytesWithoutIdentifier(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    constexpr size_t kIdentifierAt = 8 + 4 + 8 + 1, kIdentifierBytes = 36;
    if (b.size() > kIdentifierAt + kIdentifierBytes)
        b.erase(b.begin() + kIdentifierAt, b.begin() + kIdentifierAt + kIdentifierBytes);
    return b;
}

TEST(VdbWriteThread, BytesDoNotDependOnTheThreadCount)
{
    TempDir dir;
    RunBounded(
        [&] {
            SmokeDynamicsMem in;
            Placement p;
            p.N[0] = 70;  // several leaves along every axis, some of them uniform
            p.N[1] = 41;
            p.N[2] = 33;
            p.Nmax[0] = p.Nmax[1] = p.Nmax[2] = 90;
            MakeFrame(in, p);
            std::vector<std::vector<uint8_t>> written, read;
            for (size_t threads : {size_t{1}, size_t{2}, size_t{8}}) {
                tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                const std::string path = dir / ("t" + std::to_string(threads) + "_0001.vdb");
                vfFrameIOInfo info;
                ASSERT_EQ(in.SaveOutput(W(path).c_str(), 0xFFFFF, &info, 2), 1);
                written.push_back(BytesWithoutIdentifier(path));
                // And what is read back does not depend on it either: every decoded field.
                SmokeDynamicsMem out;
                ASSERT_EQ(out.LoadOutput(W(path).c_str(), &info, 0, 0xFFFFF, 0), 1);
                std::vector<uint8_t> fields;
                for (int id = 0; id < kFieldCount; ++id) {
                    if (!out.fieldData[id]) continue;
                    const auto* f = static_cast<const uint8_t*>(out.fieldData[id]);
                    fields.insert(fields.end(), f, f + static_cast<size_t>(out.cellCount) * FieldElementSize(id));
                }
                read.push_back(std::move(fields));
            }
            for (size_t i = 1; i < written.size(); ++i) {
                EXPECT_TRUE(written[i] == written[0]) << "file bytes, run " << i;
                EXPECT_TRUE(read[i] == read[0]) << "decoded fields, run " << i;
            }
            EXPECT_FALSE(read[0].empty());
        },
        std::chrono::seconds(240));
}

}  // namespace KVR_UNITY_ID
