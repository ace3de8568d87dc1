// Field storage sized once for the largest grid of the loads to come: kept by every
// smaller grid, cleared over what each grid uses, and never a cause of failure or of a
// warning when the hinted size cannot be had.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Factories.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/FieldMemory.h"
#include "support/RecordingHost.h"

namespace KVR_UNITY_ID {

constexpr ChannelMask kMask = CHANNEL_SMOKE | CHANNEL_VEL;

struct Grid {
    int n[3];
    int64_t Cells() const { return int64_t{n[0]} * n[1] * n[2]; }
};

class FieldStorageHintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetFieldMemoryFaults({});
        object.SetHost(&host);
    }
    void TearDown() override { SetFieldMemoryFaults({}); }

    void Provide(const Grid& g, uint64_t overwritten = 0)
    {
        object.ProvideChannelFields(g.n[0], g.n[1], g.n[2], static_cast<float>(g.n[0]), static_cast<float>(g.n[1]),
                                    static_cast<float>(g.n[2]), 1.0f, kMask, overwritten);
    }
    /// Fills every cell the current grid uses with a non-zero pattern, as a frame's
    /// data would.
    void Dirty()
    {
        for (FieldId id : object.ChannelFieldIds(kMask))
            std::memset(object.fieldData[id], 0x5A, static_cast<size_t>(object.cellCount) * FieldElementSize(id));
    }

    SmokeDynamicsMem object;
    RecordingHost host;
};

bool AllZero(const void* memory, size_t bytes)
{
    const auto* p = static_cast<const unsigned char*>(memory);
    for (size_t i = 0; i < bytes; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST_F(FieldStorageHintTest, StorageTakenForTheHintedGridServesEverySmallerGridAndIsClearedForEach)
{
    // Growing, shrinking far below half, and back to the largest.
    const std::vector<Grid> series = {{{10, 12, 14}}, {{14, 16, 18}}, {{20, 24, 28}}, {{8, 8, 8}}, {{32, 30, 28}},
                                      {{9, 11, 13}}};
    int64_t largest = 0;
    for (const Grid& g : series) largest = std::max(largest, g.Cells());
    HintLargestGrid(&object, largest);

    std::vector<void*> first(kFieldCount, nullptr);
    for (size_t f = 0; f < series.size(); ++f) {
        SCOPED_TRACE(f);
        Provide(series[f]);
        ASSERT_EQ(object.cellCount, series[f].Cells());
        for (FieldId id : object.ChannelFieldIds(kMask)) {
            const size_t need = static_cast<size_t>(object.cellCount) * FieldElementSize(id);
            ASSERT_NE(object.fieldData[id], nullptr) << id;
            EXPECT_TRUE(AllZero(object.fieldData[id], need)) << id;
            if (f == 0) first[id] = object.fieldData[id];
            // One storage per field for the whole series.
            EXPECT_EQ(object.fieldData[id], first[id]) << id;
        }
        Dirty();
    }
    EXPECT_TRUE(host.Logs().empty());
}

TEST_F(FieldStorageHintTest, HintThatCannotBeHadLeavesEachGridItsOwnStorageQuietly)
{
    struct Case {
        const char* name;
        FieldAllocMethod method;  // the field's method before the request, and after it
        FieldMemoryFaults faults;
    };
    // The hinted attempt takes the first fault of its kind; the frame's own request
    // then goes through as without a hint, by the same method.
    const Case cases[] = {
        {"heap refuses the hinted size", ALLOC_HEAP, {1, 0, 0}},
        {"pages refuse the hinted size", ALLOC_VIRTUAL, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmokeDynamicsMem o;
        RecordingHost h;
        o.SetHost(&h);
        o.allocMethod[FIELD_OUT_SMOKE] = c.method;
        o.retryHeap[FIELD_OUT_SMOKE] = 0;  // the method sticks
        HintLargestGrid(&o, int64_t{64} * 64 * 64);
        SetFieldMemoryFaults(c.faults);
        o.ProvideChannelFields(10, 10, 10, 10, 10, 10, 1.0f, CHANNEL_SMOKE, 0);
        const FieldMemoryFaults left = PendingFieldMemoryFaults();
        SetFieldMemoryFaults({});
        EXPECT_EQ(left.failNextHeapAllocs + left.failNextMapAllocs, 0);
        ASSERT_NE(o.fieldData[FIELD_OUT_SMOKE], nullptr);
        EXPECT_EQ(o.allocMethod[FIELD_OUT_SMOKE], c.method);
        EXPECT_TRUE(AllZero(o.fieldData[FIELD_OUT_SMOKE], 1000 * sizeof(float)));
        EXPECT_TRUE(h.Logs().empty());
    }
}

TEST_F(FieldStorageHintTest, GridsAtOrAboveTheHintAndAForgottenHintTakeStorageAsWithoutOne)
{
    // Each row: the hint, then two grids; with the second grid at or above the hint the
    // hint gives no room, so the result matches an object never hinted.
    struct Case {
        int64_t hint;
        Grid a, b;
    };
    const Case cases[] = {
        {int64_t{12} * 12 * 12, {{8, 8, 8}}, {{12, 12, 12}}},
        {int64_t{10} * 10 * 10, {{9, 9, 9}}, {{16, 16, 16}}},
        {0, {{8, 8, 8}}, {{16, 16, 16}}},
        {-5, {{16, 16, 16}}, {{8, 8, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        SmokeDynamicsMem hinted, plain;
        HintLargestGrid(&hinted, c.hint);
        for (SmokeDynamicsMem* o : {&hinted, &plain}) {
            o->ProvideChannelFields(c.a.n[0], c.a.n[1], c.a.n[2], 1, 1, 1, 1.0f, CHANNEL_SMOKE, 0);
            o->ProvideChannelFields(c.b.n[0], c.b.n[1], c.b.n[2], 1, 1, 1, 1.0f, CHANNEL_SMOKE, 0);
        }
        EXPECT_GE(HeapUsableBytes(hinted.fieldData[FIELD_OUT_SMOKE]), c.b.Cells() * sizeof(float));
        if (c.hint <= c.b.Cells()) {
            EXPECT_EQ(HeapUsableBytes(hinted.fieldData[FIELD_OUT_SMOKE]),
                      c.hint > 0 ? c.b.Cells() * sizeof(float) : HeapUsableBytes(plain.fieldData[FIELD_OUT_SMOKE]));
        }
    }
    HintLargestGrid(nullptr, 100);  // ignored
}

}  // namespace KVR_UNITY_ID
