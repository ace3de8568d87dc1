// The frame writer's block stream: the bytes are those of encoding every block one after
// another, whatever number of helper threads encodes ahead; a write that fails part way
// stops the stream at the piece it failed in with nothing after it attempted; a large
// save that fails part way leaves the old file and no temporary.
#include "cache/BlockSequence.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/RunLengthCodec.h"
#include "core/SmokeDynamicsMem.h"
#include "KvcFrameFixture.h"
#include "KvcTestFile.h"
#include "platform/AtomicFile.h"
#include "platform/WideString.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace kvctest;

/// Arrays of one grid: smooth stretches, zero runs and speckle, so blocks differ in
/// size and in the time they take to encode.
struct Grid {
    uint64_t count;
    std::vector<float> a, b, d;
    std::vector<uint16_t> raw;

    explicit Grid(uint64_t n, unsigned seed) : count(n), a(n), b(n), d(n), raw(n)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (uint64_t i = 0; i < n; ++i) {
            a[i] = SmoothValue(i, static_cast<int>(seed), 5.0f);
            b[i] = (i / 997) % 3 == 0 ? 0.0f : std::fabs(u(rng)) * 2.0f;
            d[i] = rng() % 4 == 0 ? u(rng) * 100.0f : 0.0f;
            raw[i] = rng() % 3 == 0 ? static_cast<uint16_t>(rng()) : 0;
        }
    }
};

constexpr float kScaleA = 5.0f / 32767.0f, kScaleB = 2.0f / 65535.0f, kScaleD = 100.0f / 32767.0f;

/// The same list of pieces for every writer: plain bytes between and around blocks of
/// every kind, blocks next to each other, a block of zeros. Returns the expected bytes
/// and the end offset of every piece, encoded block by block into memory.
void Fill(BlockSequence& out, const Grid& g, Bytes* expected, std::vector<size_t>* ends)
{
    auto block = [&](const Bytes& bytes) {
        if (!expected) return;
        expected->insert(expected->end(), bytes.begin(), bytes.end());
        ends->push_back(expected->size());
    };
    auto encoded = [&](auto encode) {
        MemoryRleOutput m;
        EXPECT_EQ(encode(m), 1);
        return Bytes(m.Bytes().begin(), m.Bytes().end());
    };
    const uint8_t head[16] = {'k', 'v', 'r', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    out.Bytes(head, sizeof head);
    out.F32(kScaleA);
    Bytes first(head, head + 16);
    PutF32(first, kScaleA);
    block(first);
    out.Signed(g.a.data(), kScaleA);
    block(encoded([&](RleOutput& m) { return EncodeShortRLE(m, nullptr, g.a.data(), g.count, kScaleA); }));
    out.Unsigned(g.b.data(), kScaleB);
    block(encoded([&](RleOutput& m) { return EncodeUShortRLE(m, nullptr, g.b.data(), g.count, kScaleB); }));
    out.Raw(g.raw.data());
    block(encoded([&](RleOutput& m) { return EncodeRawShortRLE(m, nullptr, g.raw.data(), g.count); }));
    out.F32(1.0f);
    Bytes one;
    PutF32(one, 1.0f);
    block(one);
    out.Raw(nullptr);
    const std::vector<uint16_t> zeros(g.count, 0);
    block(encoded([&](RleOutput& m) { return EncodeRawShortRLE(m, nullptr, zeros.data(), g.count); }));
    out.Signed(g.d.data(), kScaleD);
    block(encoded([&](RleOutput& m) { return EncodeShortRLE(m, nullptr, g.d.data(), g.count, kScaleD); }));
    out.Signed(g.a.data(), kScaleD);
    block(encoded([&](RleOutput& m) { return EncodeShortRLE(m, nullptr, g.a.data(), g.count, kScaleD); }));
    out.I32(-7);
    Bytes tail;
    PutLE(tail, static_cast<uint32_t>(-7), 4);
    block(tail);
}

Bytes WriteToTemporary(const BlockSequence& out, size_t* written)
{
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    *written = out.WriteTo(f, nullptr);
    std::fflush(f);
    std::rewind(f);
    Bytes bytes;
    uint8_t buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

/// A seekable stream into memory that refuses every write reaching past `limit` bytes
/// (as a full disk does) and counts the writes tried after the first refusal.
struct LimitedSink {
    Bytes data;
    uint64_t position = 0;
    uint64_t limit = 0;
    bool refused = false;
    int triedAfterRefusal = 0;

    static ssize_t Write(void* cookie, const char* buffer, size_t size)
    {
        auto* s = static_cast<LimitedSink*>(cookie);
        if (s->refused) ++s->triedAfterRefusal;
        if (s->refused || s->position + size > s->limit) {
            s->refused = true;
            errno = ENOSPC;
            return 0;  // a cookie stream's write reports an error with 0
        }
        if (s->data.size() < s->position + size) s->data.resize(s->position + size);
        std::memcpy(s->data.data() + s->position, buffer, size);
        s->position += size;
        return static_cast<ssize_t>(size);
    }
    static int Seek(void* cookie, off64_t* offset, int whence)
    {
        auto* s = static_cast<LimitedSink*>(cookie);
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(s->position)
                                                                         : static_cast<int64_t>(s->data.size());
        if (base + *offset < 0) return -1;
        s->position = static_cast<uint64_t>(base + *offset);
        *offset = static_cast<off64_t>(s->position);
        return 0;
    }
};

const std::vector<int> kHelperCounts = {0, 1, 2, 3, 4, 5, 6, 7, 8};

TEST(BlockStreamThread, EveryHelperCountWritesTheBytesOfEncodingOneBlockAfterAnother)
{
    RunBounded([] {
        // A small grid with the helpers forced, and one large enough that the writer
        // chooses its own helpers from its size and the machine's load.
        for (uint64_t cells : {uint64_t{5003}, uint64_t{300007}}) {
            for (unsigned seed : {1u, 2u}) {
                SCOPED_TRACE(testing::Message() << cells << " cells, seed " << seed);
                const Grid g(cells, seed);
                Bytes expected;
                std::vector<size_t> ends;
                {
                    BlockSequence reference(cells);
                    Fill(reference, g, &expected, &ends);
                    ASSERT_EQ(reference.Mark(), ends.size());
                }
                std::vector<int> counts = kHelperCounts;
                counts.push_back(-1);  // the writer's own choice
                for (int helpers : counts) {
                    SCOPED_TRACE(testing::Message() << helpers << " helpers");
                    for (int round = 0; round < 2; ++round) {
                        BlockSequence out(cells);
                        Fill(out, g, nullptr, nullptr);
                        out.SetHelpers(helpers);
                        size_t written = 0;
                        const Bytes got = WriteToTemporary(out, &written);
                        EXPECT_EQ(written, out.Mark());
                        ASSERT_EQ(got.size(), expected.size());
                        EXPECT_TRUE(got == expected);
                    }
                }
            }
        }
    });
}

TEST(BlockStreamThread, AFailingWriteStopsAtThePieceItFailedInAndNothingAfterItIsTried)
{
    RunBounded([] {
        constexpr uint64_t kCells = 20011;
        const Grid g(kCells, 3);
        Bytes expected;
        std::vector<size_t> ends;
        {
            BlockSequence reference(kCells);
            Fill(reference, g, &expected, &ends);
        }
        // Limits inside the first plain bytes, inside blocks, on a piece boundary, and
        // one byte short of the end.
        const std::vector<uint64_t> limits = {0, 10, ends[0] + 30, ends[1], (ends[2] + ends[3]) / 2, ends[4] + 1,
                                              ends[6] - 2, expected.size() - 1};
        for (int helpers : kHelperCounts)
            for (uint64_t limit : limits) {
                SCOPED_TRACE(testing::Message() << helpers << " helpers, limit " << limit);
                LimitedSink sink;
                sink.limit = limit;
                cookie_io_functions_t io{};
                io.write = &LimitedSink::Write;
                io.seek = &LimitedSink::Seek;
                FILE* f = fopencookie(&sink, "w", io);
                ASSERT_NE(f, nullptr);
                std::setvbuf(f, nullptr, _IONBF, 0);  // every write reaches the sink as it is made
                BlockSequence out(kCells);
                Fill(out, g, nullptr, nullptr);
                out.SetHelpers(helpers);
                const size_t written = out.WriteTo(f, nullptr);
                const bool streamFailed = std::ferror(f) != 0;
                const int triedAfterRefusal = sink.triedAfterRefusal;  // before the close's own flush
                std::fclose(f);

                // The piece holding the first byte past the limit is where it stops.
                const size_t failing =
                    static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), limit) - ends.begin());
                EXPECT_EQ(written, failing);
                EXPECT_TRUE(streamFailed);
                EXPECT_TRUE(sink.refused);
                EXPECT_EQ(triedAfterRefusal, 0);
                // Every piece before the failing one reached the sink as it should be,
                // and nothing past the limit did (the failing piece may have left a
                // start of itself).
                const size_t before = failing == 0 ? 0 : ends[failing - 1];
                ASSERT_GE(sink.data.size(), before);
                EXPECT_LE(sink.data.size(), limit);
                EXPECT_TRUE(std::equal(sink.data.begin(), sink.data.begin() + static_cast<std::ptrdiff_t>(before),
                                       expected.begin()));
            }
    });
}

TEST(BlockStreamThread, ALargeSaveThatFailsPartWayLeavesTheOldFileAndNoTemporary)
{
    RunBounded([] {
        TempDir dir;
        auto o = NewObject();
        const ChannelMask mask = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_VEL | CHANNEL_OXY;
        FillFrame(*o, mask, {128, 96, 100});  // large enough for helpers to encode ahead
        vfFrameIOInfo info;
        const auto probe = dir / "probe.kvc";
        ASSERT_EQ(o->SaveOutput(FromPath(probe).c_str(), mask, &info, 2), 1);
        const size_t full = ReadFileBytes(probe).size();
        std::filesystem::remove(probe);

        const auto path = dir / "frame_0001.kvc";
        const Bytes old = {1, 2, 3, 4};
        WriteFileBytes(path, old);
        for (int64_t failAt : {int64_t{100}, int64_t(full / 5), int64_t(full / 2), int64_t(full - 1)}) {
            SCOPED_TRACE(failAt);
            SetAtomicFileWriteFault(failAt);
            const int64_t result = o->SaveOutput(FromPath(path).c_str(), mask, &info, 2);
            SetAtomicFileWriteFault(-1);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(ReadFileBytes(path), old);
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                names.push_back(e.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"frame_0001.kvc"});
        }
        ASSERT_EQ(o->SaveOutput(FromPath(path).c_str(), mask, &info, 2), 1);
        EXPECT_EQ(ReadFileBytes(path).size(), full);
    });
}

}  // namespace KVR_UNITY_ID
