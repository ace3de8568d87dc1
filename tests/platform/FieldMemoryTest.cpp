#include "platform/FieldMemory.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace KVR_UNITY_ID {

bool AllZero(const void* memory, size_t bytes)
{
    const auto* p = static_cast<const unsigned char*>(memory);
    for (size_t i = 0; i < bytes; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

class FieldMemoryTest : public ::testing::Test {
protected:
    void TearDown() override { SetFieldMemoryFaults({}); }
};

TEST_F(FieldMemoryTest, BothKindsGiveZeroedWritableStorage)
{
    const size_t sizes[] = {1, 4096, 3 * 1024 * 1024 + 5};
    for (size_t bytes : sizes) {
        void* heap = HeapAllocZeroed(bytes);
        ASSERT_NE(heap, nullptr);
        EXPECT_TRUE(AllZero(heap, bytes));
        EXPECT_GE(HeapUsableBytes(heap), bytes);
        std::memset(heap, 0xAB, bytes);
        HeapFree(heap);
        // Storage given back and asked for again is zeroed again.
        heap = HeapAllocZeroed(bytes);
        ASSERT_NE(heap, nullptr);
        EXPECT_TRUE(AllZero(heap, bytes));
        HeapFree(heap);

        void* mapped = MapAllocZeroed(bytes);
        ASSERT_NE(mapped, nullptr);
        EXPECT_TRUE(AllZero(mapped, bytes));
        std::memset(mapped, 0xCD, bytes);
        EXPECT_TRUE(MapFree(mapped, bytes));
    }
    void* tiny = HeapAllocZeroed(0);  // never mistaken for a failure
    EXPECT_NE(tiny, nullptr);
    EXPECT_EQ(HeapUsableBytes(tiny), 0u);
    EXPECT_EQ(HeapUsableBytes(nullptr), 0u);
    HeapFree(tiny);
    HeapFree(nullptr);
    EXPECT_EQ(MapAllocZeroed(0), nullptr);
    EXPECT_TRUE(MapFree(nullptr, 4096));
}

TEST_F(FieldMemoryTest, LargeMappedStorageIsWholeHugePagesGivenBackWhole)
{
    // Large storage starts on a huge-page boundary and runs to the next one, so that
    // all of it can take huge pages; MapFree, told only the length asked for, gives all
    // of it back (a tail left mapped would leak with every frame).
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> residency(2 * (size_t{16} << 20) / page);
    const size_t sizes[] = {2 * kHuge, 2 * kHuge + 1, 4 * kHuge + 12345};
    for (size_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        auto* mapped = static_cast<unsigned char*>(MapAllocZeroed(bytes));
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped) % kHuge, 0u);
        const size_t whole = (bytes + kHuge - 1) / kHuge * kHuge;
        EXPECT_EQ(mapped[bytes - 1], 0);
        mapped[0] = mapped[bytes - 1] = 0xEE;
        EXPECT_EQ(mincore(mapped, whole, residency.data()), 0);
        ASSERT_TRUE(MapFree(mapped, bytes));
        errno = 0;
        EXPECT_EQ(mincore(mapped, whole, residency.data()), -1);
        EXPECT_EQ(errno, ENOMEM);
    }
}

TEST_F(FieldMemoryTest, LargeStorageIsGivenWhereOnlyItsOwnLengthFitsTheAddressSpace)
{
    // The aligned mapping first asks for a huge page more than it keeps; under an
    // address-space limit that leaves room for the storage but not for that page, the
    // storage is still given (and released whole). In a child, whose limit ends with it.
    constexpr size_t kHuge = size_t{2} << 20;
    constexpr size_t kBytes = 4 * kHuge + 12345;  // not whole huge pages: mapped aligned
    constexpr size_t kLength = 5 * kHuge;         // what the mapping holds
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const long page = sysconf(_SC_PAGESIZE);
        unsigned long pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%lu", &pages) != 1) _exit(3);
        std::fclose(statm);
        // Room for the storage and half a huge page more, never for the extra page.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(page) + kLength + kHuge / 2;
        const rlimit bound{limit, limit};
        if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(4);
        // The limit holds: the length with the extra page is refused.
        void* probe = mmap(nullptr, kLength + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (probe != MAP_FAILED) _exit(5);
        auto* mapped = static_cast<unsigned char*>(MapAllocZeroed(kBytes));
        if (mapped == nullptr) _exit(1);
        if (mapped[0] != 0 || mapped[kBytes - 1] != 0) _exit(2);
        mapped[0] = mapped[kBytes - 1] = 0xEE;
        if (!MapFree(mapped, kBytes)) _exit(6);
        // All of it went back: the same length fits again.
        mapped = static_cast<unsigned char*>(MapAllocZeroed(kBytes));
        _exit(mapped != nullptr && MapFree(mapped, kBytes) ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: no storage, 2: not zeroed, 3-5: the limit could not be set, 6-7: not released whole";
}

TEST_F(FieldMemoryTest, RealUnmapFailureIsReported)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* mapped = static_cast<char*>(MapAllocZeroed(2 * page));
    ASSERT_NE(mapped, nullptr);
    EXPECT_FALSE(MapFree(mapped + 1, page));  // not page aligned
    EXPECT_TRUE(MapFree(mapped, 2 * page));
}

TEST_F(FieldMemoryTest, InjectedFaultsHitExactlyTheNextCalls)
{
    SetFieldMemoryFaults({2, 1, 1});
    EXPECT_EQ(HeapAllocZeroed(64), nullptr);
    EXPECT_EQ(HeapAllocZeroed(64), nullptr);
    void* heap = HeapAllocZeroed(64);
    EXPECT_NE(heap, nullptr);
    HeapFree(heap);

    EXPECT_EQ(MapAllocZeroed(4096), nullptr);
    void* mapped = MapAllocZeroed(4096);
    ASSERT_NE(mapped, nullptr);
    EXPECT_FALSE(MapFree(mapped, 4096));  // a failed release keeps the mapping...
    static_cast<char*>(mapped)[0] = 1;     // ...still usable
    EXPECT_TRUE(MapFree(mapped, 4096));

    const FieldMemoryFaults left = PendingFieldMemoryFaults();
    EXPECT_EQ(left.failNextHeapAllocs, 0);
    EXPECT_EQ(left.failNextMapAllocs, 0);
    EXPECT_EQ(left.failNextMapFrees, 0);
}

TEST_F(FieldMemoryTest, FaultCountIsExactUnderConcurrentUse)
{
    constexpr int kFaults = 100, kThreads = 8, kPerThread = 40;
    SetFieldMemoryFaults({kFaults, 0, 0});
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                void* p = HeapAllocZeroed(32);
                if (p == nullptr)
                    ++failed;
                HeapFree(p);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failed.load(), kFaults);
    EXPECT_EQ(PendingFieldMemoryFaults().failNextHeapAllocs, 0);
}

}  // namespace KVR_UNITY_ID
