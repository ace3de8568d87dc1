// A frame file held whole in the reading thread's kept storage: ranges land in their
// places, a range the file no longer holds fails instead of giving stale bytes, a second
// holder on the same thread never shares the first one's storage, and storage is kept
// (and sized by a hint) from frame to frame.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "cache/FrameBytes.h"
#include "KvcTestFile.h"

namespace KVR_UNITY_ID {

using namespace kvctest;

/// A file of `size` bytes whose byte i is a function of i and `seed`.
Bytes Pattern(size_t size, uint8_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 131 + i / 251 + seed);
    return b;
}

class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& p) : fd_(open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile()
    {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

TEST(FrameBytes, RangesLandInTheirPlacesAndNothingOutsideTheFileIsRead)
{
    TempDir dir;
    const Bytes content = Pattern(100003, 7);
    WriteFileBytes(dir / "f.kvc", content);
    OpenFile file(dir / "f.kvc");
    FrameBytes bytes;
    ASSERT_TRUE(bytes.Hold(file.fd(), content.size()));
    ASSERT_EQ(bytes.Size(), content.size());
    // The file's odd offsets (where a frame's 16-bit codes start) lie at even addresses.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.Data() + 1) % 2, 0u);

    // Out of order and from several pieces, as the walk and the counters read them.
    struct Range {
        uint64_t offset, bytes;
    };
    const Range ranges[] = {{50000, 50003}, {0, 79}, {79, 4}, {83, 49917}};
    for (const Range& r : ranges) EXPECT_TRUE(bytes.ReadRange(r.offset, r.bytes)) << r.offset;
    EXPECT_TRUE(std::equal(content.begin(), content.end(), bytes.Data()));

    const Range outside[] = {{0, 100004}, {100003, 1}, {100004, 0}, {UINT64_MAX, 2}, {2, UINT64_MAX}};
    for (const Range& r : outside) EXPECT_FALSE(bytes.ReadRange(r.offset, r.bytes)) << r.offset << " " << r.bytes;
    EXPECT_TRUE(bytes.ReadRange(100003, 0));  // the empty range at the end
}

TEST(FrameBytes, ARangeTheFileNoLongerHoldsFails)
{
    TempDir dir;
    WriteFileBytes(dir / "f.kvc", Pattern(8192, 1));
    OpenFile file(dir / "f.kvc");
    FrameBytes bytes;
    ASSERT_TRUE(bytes.Hold(file.fd(), 8192));
    // Cut short after its size was told, as a file replaced in place while it is read.
    ASSERT_EQ(truncate((dir / "f.kvc").c_str(), 5000), 0);
    EXPECT_TRUE(bytes.ReadRange(0, 5000));
    errno = 0;
    EXPECT_FALSE(bytes.ReadRange(4000, 2000));
    EXPECT_NE(errno, 0);
    EXPECT_FALSE(bytes.ReadRange(6000, 100));
}

TEST(FrameBytes, AHolderInsideAnotherNeverSharesItsStorage)
{
    TempDir dir;
    const Bytes a = Pattern(70000, 3), b = Pattern(90000, 200);
    WriteFileBytes(dir / "a.kvc", a);
    WriteFileBytes(dir / "b.kvc", b);
    OpenFile fa(dir / "a.kvc"), fb(dir / "b.kvc");
    FrameBytes outer;
    ASSERT_TRUE(outer.Hold(fa.fd(), a.size()));
    ASSERT_TRUE(outer.ReadRange(0, a.size()));
    {
        // A host that loads another frame from inside a load.
        FrameBytes inner;
        ASSERT_TRUE(inner.Hold(fb.fd(), b.size()));
        ASSERT_TRUE(inner.ReadRange(0, b.size()));
        EXPECT_TRUE(std::equal(b.begin(), b.end(), inner.Data()));
    }
    EXPECT_TRUE(std::equal(a.begin(), a.end(), outer.Data()));
}

TEST(FrameBytes, TheThreadKeepsItsStorageSizedByTheHint)
{
    TempDir dir;
    WriteFileBytes(dir / "small.kvc", Pattern(3000, 5));
    OpenFile file(dir / "small.kvc");
    // The largest file to come: storage is taken once with room for it, and frames far
    // smaller than it keep it rather than taking storage of their own size again.
    constexpr uint64_t kLargest = uint64_t{3} << 20;
    FrameBytes::HintLargest(kLargest);
    const uint8_t* first = nullptr;
    for (int frame = 0; frame < 3; ++frame) {
        FrameBytes bytes;
        ASSERT_TRUE(bytes.Hold(file.fd(), 3000));
        ASSERT_TRUE(bytes.ReadRange(0, 3000));
        if (frame == 0) first = bytes.Data();
        EXPECT_EQ(bytes.Data(), first) << frame;
        EXPECT_GE(FrameBytes::KeptBytes(), kLargest);
    }
    FrameBytes::HintLargest(0);
}

}  // namespace KVR_UNITY_ID
