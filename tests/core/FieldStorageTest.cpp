/*
 * Checks how SmokeDynamicsMem obtains, releases, swaps and links per-field storage through the
 * fault-injecting allocator in platform/FieldMemory. AllocateField tries the heap first, falls
 * back to mapped pages, and records the method in allocMethod and the page length in mappedBytes;
 * FreeField, SwapFields and Reset rely on that pair to release each storage the way it was
 * obtained. LinkSimToOutputFields turns simulation fields into aliases of their output partners
 * from kSimOutputPairs, and UnlinkSimFields puts back the storage held before.
 * AllocateChannelFields and AllocateSimulationFields build whole sets from a channel mask or from
 * what the host simulates and exports, and also set the grid geometry the later tests check with
 * worked numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/FieldPairs.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/FieldMemory.h"
#include "support/RecordingHost.h"

namespace KVR_UNITY_ID {

/// Element sizes written out independently of the library's own table.
size_t ExpectedElementSize(int id)
{
    // These ids hold 2-byte elements, id 41 holds 1-byte elements and every other id 4-byte ones;
    // the first test compares this against FieldElementSize, so a change to either table fails
    // there.
    static const std::set<int> kU16 = {14, 29, 30, 31, 42};
    if (kU16.count(id)) return 2;
    if (id == 41) return 1;
    return 4;
}

// Compares byte by byte, so it works for fields of any element width; an empty range counts as all
// zero.
bool AllZero(const void* memory, size_t bytes)
{
    const auto* p = static_cast<const unsigned char*>(memory);
    for (size_t i = 0; i < bytes; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Walks every id from 0 to kFieldCount - 1, so the expected sets in the tests below must list
// every allocated id, including any the code under test adds unasked.
std::set<int> AllocatedIds(SmokeDynamicsMem& o)
{
    std::set<int> ids;
    for (int id = 0; id < kFieldCount; ++id)
        if (o.IsFieldAllocated(static_cast<FieldId>(id))) ids.insert(id);
    return ids;
}

class FieldStorageTest : public ::testing::Test {
protected:
    void SetUp() override { SetFieldMemoryFaults({}); }
    void TearDown() override { SetFieldMemoryFaults({}); }

    static void FailHeap(int count) { SetFieldMemoryFaults({count, 0, 0}); }

    SmokeDynamicsMem object;  // default grid: 8 x 8 x 8
    RecordingHost host;
};

// ---- Element types and pointers ----------------------------------------------------------

TEST_F(FieldStorageTest, EveryFieldGetsZeroedStorageOfItsElementTypeAndOnlyItsOwnGetterHandsItOut)
{
    // Fields are allocated one after another without being freed, so every field can hold storage
    // at the same time.
    for (int i = 0; i < kFieldCount; ++i) {
        const auto id = static_cast<FieldId>(i);
        SCOPED_TRACE(i);
        ASSERT_TRUE(object.AllocateField(id));
        EXPECT_EQ(FieldElementSize(id), ExpectedElementSize(i));
        EXPECT_TRUE(object.IsFieldAllocated(id));
        EXPECT_TRUE(AllZero(object.fieldData[i], object.cellCount * ExpectedElementSize(i)));

        const size_t size = ExpectedElementSize(i);
        // The getters are typed by width: GetField hands out only 4-byte fields, GetFieldU16 only
        // 2-byte and GetFieldU8 only 1-byte ones, and each returns null for a field of another
        // width.
        EXPECT_EQ(object.GetField(id) != nullptr, size == 4);
        EXPECT_EQ(object.GetFieldU16(id) != nullptr, size == 2);
        EXPECT_EQ(object.GetFieldU8(id) != nullptr, size == 1);
        if (size == 4) {
            EXPECT_EQ(object.GetField(id), object.fieldData[i]);
        }
    }
    EXPECT_EQ(object.GetHFenergyField(), object.fieldData[FIELD_HFENERGY]);
}

TEST_F(FieldStorageTest, IdsOutsideTheTableAreRefusedEverywhere)
{
    // -1 lies below the id table and 45 and 1000 beyond it; every entry point must refuse them
    // before indexing its arrays.
    for (int raw : {-1, 45, 1000}) {
        const auto id = static_cast<FieldId>(raw);
        SCOPED_TRACE(raw);
        EXPECT_FALSE(object.AllocateField(id));
        EXPECT_FALSE(object.FreeField(id));
        EXPECT_FALSE(object.IsFieldAllocated(id));
        EXPECT_EQ(object.GetField(id), nullptr);
        EXPECT_EQ(object.GetFieldU16(id), nullptr);
        EXPECT_EQ(object.GetFieldU8(id), nullptr);
        // The id is refused in either position of a swap.
        EXPECT_FALSE(object.SwapFields(id, FIELD_SMOKE));
        EXPECT_FALSE(object.SwapFields(FIELD_SMOKE, id));
    }
}

// ---- Allocation, fall-back and the sticky method -------------------------------------------

TEST_F(FieldStorageTest, HeapFailureFallsBackToPagesAndTheFieldStaysThereUntilRetryHeapIsSet)
{
    object.SetHost(&host);
    // With retryHeap at 0 the method recorded for the id is reused on the next allocation instead
    // of trying the heap again.
    object.retryHeap[FIELD_SMOKE] = 0;
    FailHeap(1);
    ASSERT_TRUE(object.AllocateField(FIELD_SMOKE));
    EXPECT_EQ(object.allocMethod[FIELD_SMOKE], ALLOC_VIRTUAL);
    // The mapped length is the exact request: 512 cells times 4 bytes is 2048, and the page
    // release later needs this length.
    EXPECT_EQ(object.mappedBytes[FIELD_SMOKE], uint64_t(object.cellCount) * 4);
    EXPECT_TRUE(AllZero(object.fieldData[FIELD_SMOKE], object.mappedBytes[FIELD_SMOKE]));
    // Writing the last float shows the mapping covers the whole grid.
    object.GetField(FIELD_SMOKE)[object.cellCount - 1] = 3.0f;  // writable to the end

    ASSERT_TRUE(object.FreeField(FIELD_SMOKE));
    EXPECT_EQ(object.allocMethod[FIELD_SMOKE], ALLOC_VIRTUAL) << "the method stays with the id after a free";

    // The heap would now succeed, but the field does not try it.
    ASSERT_TRUE(object.AllocateField(FIELD_SMOKE));
    // The single heap fault was already used, so staying on pages here comes only from the sticky
    // method.
    EXPECT_EQ(object.allocMethod[FIELD_SMOKE], ALLOC_VIRTUAL);
    EXPECT_TRUE(AllZero(object.fieldData[FIELD_SMOKE], object.mappedBytes[FIELD_SMOKE]));
    ASSERT_TRUE(object.FreeField(FIELD_SMOKE));

    // Setting retryHeap lets the next allocation try the heap again; on success it is cleared back
    // to 0 and mappedBytes goes to 0, since heap storage has no mapped length.
    object.retryHeap[FIELD_SMOKE] = 1;
    ASSERT_TRUE(object.AllocateField(FIELD_SMOKE));
    EXPECT_EQ(object.allocMethod[FIELD_SMOKE], ALLOC_HEAP);
    EXPECT_EQ(object.retryHeap[FIELD_SMOKE], 0);
    EXPECT_EQ(object.mappedBytes[FIELD_SMOKE], 0u);
    // Falling back to pages is silent; only a failure on both paths logs.
    EXPECT_TRUE(host.Logs().empty());
}

TEST_F(FieldStorageTest, WhenHeapAndPagesBothFailTheFieldStaysEmptyAndTheHostIsWarned)
{
    object.SetHost(&host);
    // Heap and pages each fail once, so this one AllocateField gets neither.
    SetFieldMemoryFaults({1, 1, 0});
    EXPECT_FALSE(object.AllocateField(FIELD_TEMPERATURE));
    EXPECT_FALSE(object.IsFieldAllocated(FIELD_TEMPERATURE));
    EXPECT_EQ(object.allocMethod[FIELD_TEMPERATURE], ALLOC_HEAP) << "the next attempt starts with the heap";
    // The warning names the field by number; FIELD_TEMPERATURE is 3 here.
    EXPECT_TRUE(host.HasLog(L"WARNING: Couldn't allocate field 3!"));

    // Without a host the failure is silent but the same.
    object.SetHost(nullptr);
    // The first attempt used both faults, so they are armed again.
    SetFieldMemoryFaults({1, 1, 0});
    EXPECT_FALSE(object.AllocateField(FIELD_TEMPERATURE));
    // Still one entry: the detached host receives nothing from the second failure.
    EXPECT_EQ(host.Logs().size(), 1u);
}

TEST_F(FieldStorageTest, ARequestBeyondTheAddressSpaceIsRefusedWithoutTouchingTheAllocator)
{
    object.SetHost(&host);
    SetFieldMemoryFaults({1, 1, 0});  // would be consumed by any call of the allocator
    // 2^62 and INT64_MAX cells times 4 bytes overflow 64 bits, and -512 is a negative count; each
    // must be refused.
    for (int64_t cells : {int64_t{1} << 62, INT64_MAX, int64_t{-512}}) {
        object.cellCount = cells;
        EXPECT_FALSE(object.AllocateField(FIELD_SMOKE)) << cells;
        // For the 1-byte field 2^62 bytes does not overflow, yet it is still refused, so the size
        // check is not only an overflow test.
        EXPECT_FALSE(object.AllocateField(FIELD_BYTE_MASK)) << cells;
    }
    EXPECT_FALSE(object.IsFieldAllocated(FIELD_SMOKE));
    // Both faults still pending proves neither allocator was called for any of the six refused
    // requests.
    EXPECT_EQ(PendingFieldMemoryFaults().failNextHeapAllocs, 1);
    EXPECT_EQ(PendingFieldMemoryFaults().failNextMapAllocs, 1);
    // A refused size is still reported like any other failed allocation.
    EXPECT_TRUE(host.HasLog(L"WARNING: Couldn't allocate field 4!"));
}

TEST_F(FieldStorageTest, AllocatingAFieldThatHasStorageReleasesItFirstAndSaysSo)
{
    object.SetHost(&host);
    ASSERT_TRUE(object.AllocateField(FIELD_PRESSURE));
    object.GetField(FIELD_PRESSURE)[5] = 7.0f;
    // Allocating a field that already has storage releases it and takes new zeroed storage, so the
    // 7.0f written at cell 5 is gone.
    ASSERT_TRUE(object.AllocateField(FIELD_PRESSURE));
    EXPECT_EQ(object.GetField(FIELD_PRESSURE)[5], 0.0f);
    ASSERT_EQ(host.Logs().size(), 1u);
    EXPECT_EQ(host.Logs()[0].text, L"WARNING: non null pointer to 13, mem freed.");
    // The notice is logged with emphasis 0.
    EXPECT_EQ(host.Logs()[0].emphasis, 0);
}

TEST_F(FieldStorageTest, AllocatingAnAliasDropsItWithoutTouchingTheStorageItPointedInto)
{
    object.SetHost(&host);
    ASSERT_TRUE(object.AllocateField(FIELD_OUT_SMOKE));
    float* shared = object.GetField(FIELD_OUT_SMOKE);
    shared[3] = 9.0f;
    object.LinkSimToOutputFields();
    // After linking, FIELD_SMOKE points into FIELD_OUT_SMOKE's storage and is marked as an alias.
    ASSERT_EQ(object.allocMethod[FIELD_SMOKE], ALLOC_ALIAS);

    ASSERT_TRUE(object.AllocateField(FIELD_SMOKE));
    EXPECT_NE(object.GetField(FIELD_SMOKE), shared);
    EXPECT_EQ(object.allocMethod[FIELD_SMOKE], ALLOC_HEAP);
    EXPECT_EQ(object.GetField(FIELD_OUT_SMOKE), shared);
    EXPECT_EQ(shared[3], 9.0f);
    EXPECT_TRUE(host.Logs().empty());
    object.UnlinkSimFields();
    EXPECT_TRUE(object.IsFieldAllocated(FIELD_SMOKE)) << "storage of its own is kept by the unlink";
}

// ---- Release ---------------------------------------------------------------------------

TEST_F(FieldStorageTest, FreeingAFieldWithoutStorageChangesNothing)
{
    // A method is set on a field without storage to check FreeField leaves it untouched.
    object.allocMethod[FIELD_FUEL] = ALLOC_VIRTUAL;
    // FreeField returns false when there is nothing to release.
    EXPECT_FALSE(object.FreeField(FIELD_FUEL));
    EXPECT_EQ(object.allocMethod[FIELD_FUEL], ALLOC_VIRTUAL);
    EXPECT_FALSE(object.IsFieldAllocated(FIELD_FUEL));
}

TEST_F(FieldStorageTest, AFailedPageReleaseThrowsAndKeepsTheStorageSoALaterFreeCanRetry)
{
    // The heap fault pushes FIELD_OUT_FIRE onto pages so its release goes through the page path.
    FailHeap(1);
    ASSERT_TRUE(object.AllocateField(FIELD_OUT_FIRE));
    ASSERT_EQ(object.allocMethod[FIELD_OUT_FIRE], ALLOC_VIRTUAL);
    void* storage = object.fieldData[FIELD_OUT_FIRE];

    // The third count fails the next page release.
    SetFieldMemoryFaults({0, 0, 1});
    try {
        object.FreeField(FIELD_OUT_FIRE);
        FAIL() << "a failed release must throw";
    } catch (const VfError& e) {
        EXPECT_EQ(e.Message(), L"Unable to VirtualFree memory.");
    }
    // After the throw the pointer is kept, so the mapping is not lost and can still be released.
    EXPECT_EQ(object.fieldData[FIELD_OUT_FIRE], storage);
    // The release fault was used by the first attempt, so this retry succeeds.
    EXPECT_TRUE(object.FreeField(FIELD_OUT_FIRE));
    EXPECT_FALSE(object.IsFieldAllocated(FIELD_OUT_FIRE));
}

TEST_F(FieldStorageTest, AnUnknownMethodThrowsInsteadOfGuessingHowToRelease)
{
    ASSERT_TRUE(object.AllocateField(FIELD_WORK3));
    // Puts a value into allocMethod that FreeField has no release path for.
    object.allocMethod[FIELD_WORK3] = static_cast<FieldAllocMethod>(7);
    try {
        object.FreeField(FIELD_WORK3);
        FAIL() << "expected a throw";
    } catch (const VfError& e) {
        EXPECT_EQ(e.Message(), L"Wrong memory allocation method.");
    }
    // Restoring the real method lets the heap storage go, so nothing is left behind.
    object.allocMethod[FIELD_WORK3] = ALLOC_HEAP;
    EXPECT_TRUE(object.FreeField(FIELD_WORK3));
}

TEST_F(FieldStorageTest, ResetPassesAFailedReleaseOnAfterFreeingEveryOtherField)
{
    // Only FIELD_SMOKE, allocated first, lands on pages; the other two go to the heap.
    FailHeap(1);
    ASSERT_TRUE(object.AllocateField(FIELD_SMOKE));  // on pages
    ASSERT_TRUE(object.AllocateField(FIELD_FUEL));
    ASSERT_TRUE(object.AllocateField(FIELD_OUT_OXYGEN));
    SetFieldMemoryFaults({0, 0, 1});
    // Reset keeps freeing the remaining fields after the page release throws, then passes the
    // error on.
    EXPECT_THROW(object.Reset(), VfError);
    EXPECT_FALSE(object.IsFieldAllocated(FIELD_FUEL));
    EXPECT_FALSE(object.IsFieldAllocated(FIELD_OUT_OXYGEN));
    EXPECT_TRUE(object.IsFieldAllocated(FIELD_SMOKE));
    // The release fault was used, so a second Reset releases the kept FIELD_SMOKE and throws
    // nothing.
    EXPECT_NO_THROW(object.Reset());
    EXPECT_TRUE(AllocatedIds(object).empty());
}

// ---- Swap -----------------------------------------------------------------------------

TEST_F(FieldStorageTest, SwapRefusesDifferentElementTypesAndChangesNothing)
{
    ASSERT_TRUE(object.AllocateField(FIELD_SMOKE));
    ASSERT_TRUE(object.AllocateField(FIELD_FLAGS));
    void* smoke = object.fieldData[FIELD_SMOKE];
    void* flags = object.fieldData[FIELD_FLAGS];
    // FIELD_SMOKE has 4-byte elements and FIELD_FLAGS 2-byte ones; FIELD_BYTE_MASK has 1-byte and
    // FIELD_WORK_U16 2-byte ones, so both swaps are refused.
    EXPECT_FALSE(object.SwapFields(FIELD_SMOKE, FIELD_FLAGS));
    EXPECT_FALSE(object.SwapFields(FIELD_BYTE_MASK, FIELD_WORK_U16));
    EXPECT_EQ(object.fieldData[FIELD_SMOKE], smoke);
    EXPECT_EQ(object.fieldData[FIELD_FLAGS], flags);
    // Fields of equal width swap even when one holds no storage: the flags storage moves to
    // FIELD_WORK_U16 and FIELD_FLAGS is left empty.
    EXPECT_TRUE(object.SwapFields(FIELD_FLAGS, FIELD_WORK_U16));
    EXPECT_EQ(object.fieldData[FIELD_WORK_U16], flags);
    EXPECT_FALSE(object.IsFieldAllocated(FIELD_FLAGS));
}

TEST_F(FieldStorageTest, SwapCarriesTheMethodAndTheMappedLengthWithTheStorage)
{
    FailHeap(1);
    ASSERT_TRUE(object.AllocateField(FIELD_WORK0));  // pages
    // The one heap fault was used by FIELD_WORK0, so this field gets heap storage.
    ASSERT_TRUE(object.AllocateField(FIELD_OUT_SMOKE));  // heap
    void* mapped = object.fieldData[FIELD_WORK0];
    const uint64_t length = object.mappedBytes[FIELD_WORK0];

    // Pointer, method and mapped length move together, so each storage is still released through
    // the path it came from.
    ASSERT_TRUE(object.SwapFields(FIELD_WORK0, FIELD_OUT_SMOKE));
    EXPECT_EQ(object.fieldData[FIELD_OUT_SMOKE], mapped);
    EXPECT_EQ(object.allocMethod[FIELD_OUT_SMOKE], ALLOC_VIRTUAL);
    EXPECT_EQ(object.mappedBytes[FIELD_OUT_SMOKE], length);
    EXPECT_EQ(object.allocMethod[FIELD_WORK0], ALLOC_HEAP);
    EXPECT_EQ(object.mappedBytes[FIELD_WORK0], 0u);

    // Each storage is released the way it was obtained (a wrong length or method
    // would throw here or show up under the address sanitizer).
    EXPECT_TRUE(object.FreeField(FIELD_WORK0));
    EXPECT_TRUE(object.FreeField(FIELD_OUT_SMOKE));
}

// ---- Links between the two sets --------------------------------------------------------

class FieldLinkTest : public FieldStorageTest {
protected:
    void SetUp() override
    {
        FieldStorageTest::SetUp();
        object.SetHost(&host);
        // Builds the simulation set and then the output set on an 8 x 9 x 10 grid.
        ASSERT_TRUE(object.AllocateSimulationFields(8, 9, 10, 8, 9, 10, 1.0f, false, true, 0));
        // The mask leaves out CHANNEL_HFENERGY; the loop below asserts both sides of every pair
        // were allocated so each link test starts from full pairs.
        object.AllocateChannelFields(8, 9, 10, 8, 9, 10, 1.0f, 0x3FE & ~CHANNEL_HFENERGY);
        for (const SimOutputPair& p : kSimOutputPairs) {
            ASSERT_TRUE(object.IsFieldAllocated(p.simulation));
            ASSERT_TRUE(object.IsFieldAllocated(p.output));
        }
    }
    // A snapshot of the three parallel per-field arrays; they are plain arrays of kFieldCount, so
    // memcpy copies them whole.
    struct State {
        void* data[kFieldCount];
        FieldAllocMethod method[kFieldCount];
        uint64_t mapped[kFieldCount];
    };
    State Capture()
    {
        State s;
        std::memcpy(s.data, object.fieldData, sizeof s.data);
        std::memcpy(s.method, object.allocMethod, sizeof s.method);
        std::memcpy(s.mapped, object.mappedBytes, sizeof s.mapped);
        return s;
    }
    void ExpectState(const State& s)
    {
        // Compares every id, not only the pairs, so a link that touches an unrelated field also
        // fails.
        for (int id = 0; id < kFieldCount; ++id) {
            SCOPED_TRACE(id);
            EXPECT_EQ(object.fieldData[id], s.data[id]);
            EXPECT_EQ(object.allocMethod[id], s.method[id]);
            EXPECT_EQ(object.mappedBytes[id], s.mapped[id]);
        }
    }
};

TEST_F(FieldLinkTest, LinkMakesAliasesOfTheOutputPartnersAndUnlinkGivesBackWhatWasThere)
{
    // One simulation field lives on pages, so the restore must bring its length back.
    ASSERT_TRUE(object.FreeField(FIELD_FUEL));
    // The field was freed above, so this heap fault and the sticky method put it on pages.
    FailHeap(1);
    object.retryHeap[FIELD_FUEL] = 0;
    ASSERT_TRUE(object.AllocateField(FIELD_FUEL));
    ASSERT_EQ(object.allocMethod[FIELD_FUEL], ALLOC_VIRTUAL);
    const State before = Capture();

    object.LinkSimToOutputFields();
    for (const SimOutputPair& p : kSimOutputPairs) {
        EXPECT_EQ(object.fieldData[p.simulation], object.fieldData[p.output]);
        EXPECT_EQ(object.allocMethod[p.simulation], ALLOC_ALIAS);
    }
    // A write through the simulation name lands in the output storage because the two share one
    // pointer.
    object.SetSimSmoke(4, 2.5f);
    EXPECT_EQ(object.GetSmoke(4), 2.5f) << "the simulation name reaches the output storage";

    // Unlink returns 0 here and puts back each pointer, method and mapped length, including
    // FIELD_FUEL's page length.
    EXPECT_EQ(object.UnlinkSimFields(), 0);
    ExpectState(before);
}

TEST_F(FieldLinkTest, RelinkingAfterTheOutputsWereRebuiltFollowsTheNewStorageAndStillRestores)
{
    const State before = Capture();
    object.LinkSimToOutputFields();
    // Rebuilding the output set while linked with only smoke and velocity leaves
    // FIELD_TEMPERATURE's output partner without storage.
    object.AllocateChannelFields(8, 9, 10, 8, 9, 10, 1.0f, CHANNEL_SMOKE | CHANNEL_VEL);
    object.LinkSimToOutputFields();
    EXPECT_EQ(object.fieldData[FIELD_SMOKE], object.fieldData[FIELD_OUT_SMOKE]);
    // Relinking follows the current outputs, so an alias whose partner is gone is null.
    EXPECT_EQ(object.fieldData[FIELD_TEMPERATURE], nullptr);
    // The storage put aside by the first link is still there to restore after the second.
    object.UnlinkSimFields();
    for (const SimOutputPair& p : kSimOutputPairs) {
        EXPECT_EQ(object.fieldData[p.simulation], before.data[p.simulation]);
        EXPECT_EQ(object.allocMethod[p.simulation], before.method[p.simulation]);
    }
}

TEST_F(FieldLinkTest, FreesBetweenLinkAndUnlinkReleaseEveryStorageExactlyOnce)
{
    // Each row frees in a different way while linked; the address sanitizer reports a
    // second release, and its leak check any storage that was put aside and lost.
    object.LinkSimToOutputFields();
    EXPECT_TRUE(object.FreeField(FIELD_SMOKE));
    EXPECT_TRUE(object.IsFieldAllocated(FIELD_OUT_SMOKE)) << "unlinking an alias leaves the partner alone";
    // Releases the output storage the aliases pointed into while still linked.
    object.FreeOutputFields();
    // Reset releases the simulation storage put aside by the link.
    object.Reset();
    // With everything already released, unlink returns 0 and leaves no field allocated.
    EXPECT_EQ(object.UnlinkSimFields(), 0);
    EXPECT_TRUE(AllocatedIds(object).empty());
    EXPECT_NO_THROW(object.Reset());
}

TEST_F(FieldLinkTest, DestroyingALinkedObjectReleasesEverythingOnce)
{
    // Built outside the fixture so the destructor runs on an object that is still linked.
    auto linked = std::make_unique<SmokeDynamicsMem>();
    ASSERT_TRUE(linked->AllocateSimulationFields(8, 8, 8, 8, 8, 8, 1.0f, false, true, 0));
    linked->LinkSimToOutputFields();
    linked.reset();  // the sanitizer reports double frees and leaks
}

TEST_F(FieldLinkTest, ExchangingTheSetsTwiceRestoresEveryPointerAndMethod)
{
    FailHeap(1);
    // The heap fault puts one output field on pages, so the exchange must also carry a mapped
    // length.
    ASSERT_TRUE(object.AllocateField(FIELD_OUT_TEXTURE_BY));  // one field on pages
    const State before = Capture();
    // Each pair exchanges pointer, method and mapped length, so two exchanges return to the exact
    // snapshot.
    object.SwapSimAndOutputFields();
    for (const SimOutputPair& p : kSimOutputPairs) {
        EXPECT_EQ(object.fieldData[p.simulation], before.data[p.output]);
        EXPECT_EQ(object.allocMethod[p.simulation], before.method[p.output]);
        EXPECT_EQ(object.mappedBytes[p.simulation], before.mapped[p.output]);
    }
    object.SwapSimAndOutputFields();
    ExpectState(before);
}

// ---- The output set (operations 3 and 77) -----------------------------------------------

struct ChannelRow {
    // One row: the channel mask, the baseDivergenceField setting and the exact ids the output set
    // must hold.
    ChannelMask mask;
    uint8_t baseDivergence;
    std::set<int> fields;
};

class ChannelFieldsTest : public FieldStorageTest, public ::testing::WithParamInterface<ChannelRow> {};

TEST_P(ChannelFieldsTest, AllocatesExactlyTheFieldsOfTheMask)
{
    const ChannelRow& row = GetParam();
    // baseDivergenceField adds id 12 to the output set, as the rows with 1 show.
    object.baseDivergenceField = row.baseDivergence;
    object.AllocateChannelFields(8, 8, 8, 8, 8, 8, 1.0f, row.mask);
    EXPECT_EQ(AllocatedIds(object), row.fields);
    object.FreeOutputFields();
    EXPECT_TRUE(AllocatedIds(object).empty());
}

// Every row with a non-zero mask holds 14; HFENERGY with TEX takes 28 in place of 25, 26 and 27,
// and HFENERGY or FLAGS alone take only 14.
INSTANTIATE_TEST_SUITE_P(
    Masks, ChannelFieldsTest,
    ::testing::Values(ChannelRow{0, 0, {}}, ChannelRow{0, 1, {12}}, ChannelRow{CHANNEL_TEMP, 0, {14, 19}},
                      ChannelRow{CHANNEL_FIRE | CHANNEL_OXY, 0, {14, 21, 44}},
                      ChannelRow{CHANNEL_SMOKE | CHANNEL_VEL, 0, {14, 16, 17, 18, 20}},
                      ChannelRow{CHANNEL_COL, 0, {14, 29, 30, 31}},
                      ChannelRow{CHANNEL_TEX, 0, {14, 22, 23, 24, 25, 26, 27}},
                      ChannelRow{CHANNEL_TEX | CHANNEL_HFENERGY, 0, {14, 22, 23, 24, 28}},
                      ChannelRow{CHANNEL_HFENERGY, 0, {14}}, ChannelRow{CHANNEL_FLAGS, 0, {14}},
                      ChannelRow{CHANNEL_ALL, 1, {12, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 28, 29, 30, 31, 44}}));

TEST_F(FieldStorageTest, ChannelFieldsSetTheGeometryOfTheFrameIn64Bits)
{
    // Set beforehand to check the call leaves cell offsets alone.
    object.gridCells[0].N0 = 3;
    // Ny of 3 is below the minimum of 8; the voxel size 0.01 gives invVoxelSize 100.
    object.AllocateChannelFields(2000, 3, 1500, 20.0f, 0.3f, 15.0f, 0.01f, 0);
    EXPECT_EQ(object.Nx(), 2000);
    EXPECT_EQ(object.Ny(), 8) << "every dimension is at least 8";
    EXPECT_EQ(object.Nz(), 1500);
    // strideX is Ny times Nz: 8 times 1500 is 12000.
    EXPECT_EQ(object.strideX, int64_t{8} * 1500);
    // 2000 * 8 * 1500 is 24,000,000 cells, computed in 64 bits.
    EXPECT_EQ(object.cellCount, int64_t{2000} * 8 * 1500);
    EXPECT_EQ(object.gridCells[0].N0, 3) << "cell offsets are left as they are";
    EXPECT_FLOAT_EQ(object.invVoxelSize, 100.0f);
    EXPECT_EQ(object.gridAxis[0].Lmax, 20.0f);
    // halfLmax is half the side, 0.3 / 2 = 0.15; x and y are centred on 0 while z runs from 0 to
    // Lmax.
    EXPECT_EQ(object.halfLmax.y, 0.15f);
    EXPECT_EQ(object.worldBounds.min, SDPoint3(-10.0f, -0.15f, 0.0f));
    EXPECT_EQ(object.worldBounds.max, SDPoint3(10.0f, 0.15f, 15.0f));

    // With allocate off only the geometry is set, so 3000^3 = 27,000,000,000 cells, which
    // overflows 32 bits, takes no storage.
    object.AllocateSimulationFields(3000, 3000, 3000, 1, 1, 1, 1.0f, false, false, 0);
    EXPECT_EQ(object.cellCount, int64_t{27000000000});
}

TEST_F(FieldStorageTest, ChannelFieldsFailingAnyFieldFreesTheRestAndThrows)
{
    object.SetHost(&host);
    ASSERT_TRUE(object.AllocateField(FIELD_OUT_SMOKE));  // an earlier frame's field is released first
    SetFieldMemoryFaults({1, 1, 0});                      // the first wanted field (19) gets neither
    try {
        object.AllocateChannelFields(8, 8, 8, 8, 8, 8, 1.0f, CHANNEL_TEMP | CHANNEL_SMOKE | CHANNEL_COL);
        FAIL() << "expected a throw";
    } catch (const VfError& e) {
        // The throw comes after the whole set is released, including the earlier frame's
        // FIELD_OUT_SMOKE.
        EXPECT_EQ(e.Message(), L"Not enough memory to load simulation output!");
    }
    EXPECT_TRUE(AllocatedIds(object).empty());
    EXPECT_TRUE(host.HasLog(L"WARNING: Couldn't allocate field 19!"));
    // Both faults were used on field 19, so later fields succeed and log nothing.
    EXPECT_FALSE(host.HasLog(L"WARNING: Couldn't allocate field 20!")) << "later fields were still attempted";
}

TEST_F(FieldStorageTest, FreeOutputFieldsAnswersForTheProjectionSpareAndLeavesSimulationFields)
{
    ASSERT_TRUE(object.AllocateField(FIELD_SMOKE));
    ASSERT_TRUE(object.AllocateField(FIELD_DIVERGENCE));
    ASSERT_TRUE(object.AllocateField(FIELD_OUT_OXYGEN));
    // The return reports the projection spare only: false while it has no storage, even though
    // FIELD_OUT_OXYGEN was released.
    EXPECT_FALSE(object.FreeOutputFields());
    // FIELD_SMOKE (4) and FIELD_DIVERGENCE (12) stay, since neither is in the output set here.
    EXPECT_EQ(AllocatedIds(object), (std::set<int>{4, 12})) << "12 belongs to the output set only with baseDivergenceField";
    ASSERT_TRUE(object.AllocateField(FIELD_PROJECTION_SPARE));
    EXPECT_TRUE(object.FreeOutputFields());
}

// ---- The simulation set (operation 78) ---------------------------------------------------

TEST_F(FieldStorageTest, SimulationFieldsWithoutAHostAreTheCoreSetOnly)
{
    // Without a host only the core set is taken, whatever the last argument; success sets
    // fieldsAllocated to 1.
    ASSERT_TRUE(object.AllocateSimulationFields(8, 8, 8, 8, 8, 8, 1.0f, false, true, 0x5A));
    EXPECT_EQ(AllocatedIds(object), (std::set<int>{0, 1, 2, 3, 12, 13, 14, 16, 17, 18}));
    EXPECT_EQ(object.fieldsAllocated, 1);
}

TEST_F(FieldStorageTest, SimulationFieldsFollowWhatTheHostSimulatesAndExports)
{
    object.SetHost(&host);
    host.simulated = CHANNEL_SMOKE | CHANNEL_COL;
    host.exported = 0;
    ASSERT_TRUE(object.AllocateSimulationFields(8, 8, 8, 8, 8, 8, 1.0f, false, true, 0));
    // Simulated smoke adds 4 and simulated colour adds 29, 30 and 31 to the core set; success logs
    // "Memory Allocated".
    EXPECT_EQ(AllocatedIds(object), (std::set<int>{0, 1, 2, 3, 4, 12, 13, 14, 16, 17, 18, 29, 30, 31}));
    EXPECT_TRUE(host.HasLog(L"Memory Allocated"));

    host.simulated = CHANNEL_FIRE | CHANNEL_OXY;
    host.exported = CHANNEL_TEX;
    object.eigMode = 1;
    // Taken again, fields no longer simulated, 4 and 29 to 31, are released.
    ASSERT_TRUE(object.AllocateSimulationFields(8, 8, 8, 8, 8, 8, 1.0f, false, true, 0));
    EXPECT_EQ(AllocatedIds(object), (std::set<int>{0, 1, 2, 3, 5, 6, 7, 8, 12, 13, 14, 16, 17, 18, 22, 23, 24, 43}));

    object.eigMode = 0;
    ASSERT_TRUE(object.AllocateSimulationFields(8, 8, 8, 8, 8, 8, 1.0f, false, true, 0));
    // eigMode 0 adds 9, 10, 11 and 25, 26, 27, which eigMode 1 leaves out.
    EXPECT_EQ(AllocatedIds(object),
              (std::set<int>{0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 22, 23, 24, 25, 26, 27, 43}));
}

// Taken again for a grid of about the same size, the simulation fields keep the storage
// they had and start as new ones do: zeroed, the texture sets at their coordinates;
// fields no longer taken are released, and a grid far smaller gets storage of its size.
TEST_F(FieldStorageTest, SimulationFieldsTakenAgainKeepTheirStorageAndStartAsNew)
{
    object.SetHost(&host);
    host.simulated = CHANNEL_SMOKE | CHANNEL_COL;
    host.exported = CHANNEL_TEX;
    ASSERT_TRUE(object.AllocateSimulationFields(20, 16, 12, 20, 16, 12, 1.0f, false, true, 0));
    const std::set<int> taken = AllocatedIds(object);
    void* smoke = object.fieldData[FIELD_SMOKE];
    void* textureX = object.fieldData[FIELD_TEXTURE_X];
    // A non-zero pattern over every field shows the reused storage is cleared again.
    for (int id : taken)
        std::memset(object.fieldData[id], 0x5A, static_cast<size_t>(object.cellCount) * ExpectedElementSize(id));

    SmokeDynamicsMem fresh;
    fresh.SetHost(&host);
    // A new object at 20 x 16 x 11 is the reference for what fresh fields hold.
    ASSERT_TRUE(fresh.AllocateSimulationFields(20, 16, 11, 20, 16, 11, 1.0f, false, true, 0));
    // 3520 cells against the 3840 held before is close enough for each field to keep its storage.
    ASSERT_TRUE(object.AllocateSimulationFields(20, 16, 11, 20, 16, 11, 1.0f, false, true, 0));
    EXPECT_EQ(AllocatedIds(object), taken);
    EXPECT_EQ(object.fieldData[FIELD_SMOKE], smoke);
    EXPECT_EQ(object.fieldData[FIELD_TEXTURE_X], textureX);
    for (int id : taken) {
        const size_t bytes = static_cast<size_t>(object.cellCount) * ExpectedElementSize(id);
        // Byte equality with the new object shows zeroed fields and rewritten texture coordinates.
        EXPECT_EQ(std::memcmp(object.fieldData[id], fresh.fieldData[id], bytes), 0) << "field " << id;
    }
    EXPECT_EQ(object.GetMemoryUsed(), fresh.GetMemoryUsed());

    // Colour no longer simulated: released. A far smaller grid: new storage.
    host.simulated = CHANNEL_SMOKE;
    // 512 cells against 3520 is far smaller, so the storage is taken anew.
    ASSERT_TRUE(object.AllocateSimulationFields(8, 8, 8, 8, 8, 8, 1.0f, false, true, 0));
    EXPECT_EQ(object.fieldData[FIELD_COLOR_R], nullptr);
    // 2 * 512 * 4 + 64 = 4160 bytes, below the 14080 the 3520-cell storage held, so the old
    // storage was not kept.
    EXPECT_LE(HeapUsableBytes(object.fieldData[FIELD_SMOKE]), 2 * 512 * sizeof(float) + 64);
    EXPECT_TRUE(AllZero(object.fieldData[FIELD_SMOKE], 512 * sizeof(float)));
}

TEST_F(FieldStorageTest, SimulationFieldsFailingAnyFieldResetTheObject)
{
    object.SetHost(&host);
    // An unrelated field held beforehand must also be gone after the failure.
    ASSERT_TRUE(object.AllocateField(FIELD_WORK5));
    SetFieldMemoryFaults({1, 1, 0});  // the flags, the first field attempted
    EXPECT_FALSE(object.AllocateSimulationFields(8, 8, 8, 8, 8, 8, 1.0f, false, true, 0));
    EXPECT_TRUE(AllocatedIds(object).empty());
    // fieldsAllocated is 0 after the failed call.
    EXPECT_EQ(object.fieldsAllocated, 0);
    EXPECT_TRUE(host.HasLog(L"WARNING: Couldn't allocate field 14!"));
    // "Memory Allocated" is logged only on success.
    EXPECT_FALSE(host.HasLog(L"Memory Allocated"));
}

TEST_F(FieldStorageTest, SimulationGeometryOfFixedAndAdaptiveGrids)
{
    // Fixed: the grid is the container.
    object.gridCells[1].N0 = 4;
    // Fixed grid with allocate off: sides 5, 6 and 2 with voxel 0.5.
    ASSERT_TRUE(object.AllocateSimulationFields(10, 12, 4, 5.0f, 6.0f, 2.0f, 0.5f, false, false, 0));
    // Nz of 4 is raised to 8 and Nmax equals N for a fixed grid.
    EXPECT_EQ(object.gridCells[2].N, 8);
    EXPECT_EQ(object.gridCells[2].Nmax, 8);
    // Fixed grids reset each cell offset to 0.
    EXPECT_EQ(object.gridCells[1].N0, 0);
    EXPECT_EQ(object.gridAxis[1].Lmax, 6.0f);
    EXPECT_EQ(object.halfLmax, SDPoint3(2.5f, 3.0f, 1.0f));
    // Bounds run from -half to +half in x and y, and from 0 to Lmax in z.
    EXPECT_EQ(object.worldBounds.max, SDPoint3(2.5f, 3.0f, 2.0f));
    EXPECT_TRUE(AllocatedIds(object).empty()) << "allocate off only sets the geometry";

    // Adaptive: sizes follow the cells, the grid sits at its offset in the container.
    object.gridAxis[0].Lmax = object.gridAxis[1].Lmax = object.gridAxis[2].Lmax = 40.0f;
    object.gridCells[0].N0 = 6;
    object.adaptiveFirstFrame = 0;
    // The adaptive call ignores the 99.0f sizes and derives them from cells and voxel size.
    ASSERT_TRUE(object.AllocateSimulationFields(16, 8, 8, 99.0f, 99.0f, 99.0f, 0.5f, true, false, 0));
    EXPECT_EQ(object.adaptive, 1);
    // L is N times the voxel size: 16 * 0.5 = 8.
    EXPECT_EQ(object.gridAxis[0].L, 8.0f);
    // origin is N0 times the voxel size: 6 * 0.5 = 3.
    EXPECT_EQ(object.gridAxis[0].origin, 3.0f);
    // halfLmax comes from the container side, 40 / 2 = 20.
    EXPECT_EQ(object.halfLmax.x, 20.0f);
    EXPECT_EQ(object.worldBounds.min, SDPoint3(3.0f - 20.0f, -20.0f, 0.0f));
    // x runs from 3 - 20 = -17 to 3 + 8 - 20 = -9; y from -20 to 4 - 20 = -16; z from 0 to 4.
    EXPECT_EQ(object.worldBounds.max, SDPoint3(3.0f + 8.0f - 20.0f, 4.0f - 20.0f, 4.0f));

    object.adaptiveFirstFrame = 1;
    // On the first adaptive frame the offsets and origin are reset to 0.
    ASSERT_TRUE(object.AllocateSimulationFields(16, 8, 8, 99.0f, 99.0f, 99.0f, 0.5f, true, false, 0));
    EXPECT_EQ(object.gridCells[0].N0, 0);
    EXPECT_EQ(object.gridAxis[0].origin, 0.0f);
}

TEST_F(FieldStorageTest, StartTextureCoordinatesAreTheCellPositionsThroughTheSimToWorldTransform)
{
    object.SetHost(&host);
    host.simulated = 0;
    host.exported = CHANNEL_TEX;
    object.adaptive = 1;
    object.adaptiveFirstFrame = 0;
    for (int a = 0; a < 3; ++a) object.gridAxis[a].Lmax = 64.0f;
    object.gridCells[0].N0 = 2;
    object.gridCells[1].N0 = 5;
    object.gridCells[2].N0 = 1;
    object.useSimToWorld = 1;
    object.simToWorld = SDMatrix3({0, 2, 0}, {1, 0, 0}, {0, 0, -1}, {10, 20, 30});
    // Adaptive with offsets (2, 5, 1), voxel 0.25 and the transform on, so texture coordinates are
    // transformed cell positions.
    ASSERT_TRUE(object.AllocateSimulationFields(8, 9, 10, 0, 0, 0, 0.25f, true, true, 0));

    const float scale = 0.25f;
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 9; ++y)
            for (int z = 0; z < 10; ++z) {
                // Cells are laid out x-major: the stride of x is 9 * 10 = 90 and of y is 10.
                const uint64_t i = uint64_t(x) * 90 + uint64_t(y) * 10 + z;
                const SDPoint3 p{(2 + x) * scale, (5 + y) * scale, (1 + z) * scale};
                // For cell (0, 0, 0), p is (0.5, 1.25, 0.25), so the coordinate is (11.25, 21,
                // 29.75).
                const SDPoint3 expected{p.y + 10.0f, 2.0f * p.x + 20.0f, 30.0f - p.z};
                SDPoint3 sim, out;
                object.GetSimTexture(i, sim);
                object.GetTexture(i, out);
                ASSERT_EQ(sim, expected) << x << "," << y << "," << z;
                ASSERT_EQ(out, expected);
                float bx, by, bz;
                // All three readers, simulation, output and per-component, must agree.
                object.GetTextureBXYZ(i, &bx, &by, &bz);
                ASSERT_EQ(SDPoint3(bx, by, bz), expected);
            }
}

TEST_F(FieldStorageTest, StartTextureCoordinatesInEigModeAreScaledByTheLargestContainerSide)
{
    // eigMode divides by the largest container side, here 8.
    object.eigMode = 1;
    object.gridAxis[0].Lmax = 4.0f;
    object.gridAxis[1].Lmax = 8.0f;
    object.gridAxis[2].Lmax = 2.0f;
    ASSERT_TRUE(object.AllocateField(FIELD_TEXTURE_Y));
    object.InitTextureCoordField(FIELD_TEXTURE_Y, 1);
    // Index y * 8 + 3 is cell x = 0, z = 3; the value depends only on y, e.g. y = 3 gives 3 * 1.0
    // * 0.125 = 0.375.
    for (int y = 0; y < 8; ++y) EXPECT_EQ(object.GetField(FIELD_TEXTURE_Y)[y * 8 + 3], float(y) * 1.0f * 0.125f);
}

// ---- Copy, memory use, flags --------------------------------------------------------------

TEST_F(FieldStorageTest, CopyFromTakesTheOtherFramesGeometryAndEveryChannelBothHold)
{
    SmokeDynamicsMem source;
    source.adaptive = 1;
    for (int a = 0; a < 3; ++a) {
        source.gridAxis[a].Lmax = 30.0f;
        source.gridCells[a].Nmax = 60;
        source.gridCells[a].N0 = 3 + a;
        source.gridAxis[a].origin = float(3 + a) * 0.5f;
    }
    // FIELD_HFENERGY is left out of the mask and allocated alone.
    source.AllocateChannelFields(9, 10, 11, 4.5f, 5.0f, 5.5f, 0.5f, CHANNEL_ALL & ~CHANNEL_HFENERGY);
    ASSERT_TRUE(source.AllocateField(FIELD_HFENERGY));
    // A fixed seed makes the random bytes repeatable, so memcmp catches any byte copied wrong.
    std::mt19937 random(7);
    for (int id = 0; id < kFieldCount; ++id) {
        if (!source.IsFieldAllocated(static_cast<FieldId>(id))) continue;
        auto* bytes = static_cast<unsigned char*>(source.fieldData[id]);
        for (int64_t b = 0; b < source.cellCount * int64_t(FieldElementSize(id)); ++b) bytes[b] = uint8_t(random());
    }

    SmokeDynamicsMem copy;
    // FIELD_SMOKE (4) is missing from the copied set, so CopyFrom resets the target before
    // copying.
    ASSERT_TRUE(copy.AllocateField(FIELD_SMOKE));  // the copy starts from a reset object
    // The mask leaves out fire and HFENERGY, so 21 and 28 are not copied although the source holds
    // them.
    const ChannelMask mask = CHANNEL_ALL & ~(CHANNEL_FIRE | CHANNEL_HFENERGY);
    EXPECT_EQ(copy.CopyFrom(&source, mask), 1);

    EXPECT_EQ(copy.adaptive, 1);
    EXPECT_EQ(copy.channelMask, mask);
    EXPECT_EQ(copy.cellCount, source.cellCount);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(copy.gridCells[a].N, source.gridCells[a].N);
        EXPECT_EQ(copy.gridCells[a].N0, source.gridCells[a].N0);
        EXPECT_EQ(copy.gridCells[a].Nmax, 60);
        EXPECT_EQ(copy.gridAxis[a].L, source.gridAxis[a].L);
        EXPECT_EQ(copy.gridAxis[a].origin, float(3 + a) * 0.5f);
    }
    EXPECT_EQ(copy.worldBounds.min, source.worldBounds.min);

    const std::set<int> copied = {14, 16, 17, 18, 19, 20, 22, 23, 24, 25, 26, 27, 29, 30, 31, 44};
    EXPECT_EQ(AllocatedIds(copy), copied);
    for (int id : copied)
        EXPECT_EQ(std::memcmp(copy.fieldData[id], source.fieldData[id], source.cellCount * FieldElementSize(id)), 0)
            << id;
    // Copying onto itself returns 1 and changes nothing.
    EXPECT_EQ(copy.CopyFrom(&copy, 0), 1);
    EXPECT_EQ(AllocatedIds(copy), copied) << "copying onto itself changes nothing";
}

TEST_F(FieldStorageTest, MemoryUsedCountsHeapStorageOnlyAndAddsTheBaseObject)
{
    ASSERT_TRUE(object.AllocateField(FIELD_SMOKE));      // 4 bytes a cell
    ASSERT_TRUE(object.AllocateField(FIELD_COLOR_R));    // 2
    ASSERT_TRUE(object.AllocateField(FIELD_BYTE_MASK));  // 1
    ASSERT_TRUE(object.AllocateField(FIELD_OUT_SMOKE));
    FailHeap(1);
    ASSERT_TRUE(object.AllocateField(FIELD_WORK1));  // pages: not counted
    object.LinkSimToOutputFields();                  // aliases: not counted
    // 512 cells times 11 bytes is 5632.
    EXPECT_EQ(object.GetMemoryUsed(), 512.0f * (4 + 2 + 1 + 4));

    SmokeDynamicsMem base;
    ASSERT_TRUE(base.AllocateField(FIELD_FLAGS));
    object.baseObject = &base;
    // The base object's 2-byte flags add 512 * 2 = 1024, giving 6656.
    EXPECT_EQ(object.GetMemoryUsed(), 512.0f * (4 + 2 + 1 + 4 + 2));
    // Cleared before base goes out of scope at the end of the body, so object holds no pointer to
    // it.
    object.baseObject = nullptr;
    object.UnlinkSimFields();
}

TEST_F(FieldStorageTest, ClearFlagsZeroesTheWholeFlagsFieldAndIgnoresAMissingOne)
{
    // Without a flags field ClearFlags does nothing.
    object.ClearFlags();
    ASSERT_TRUE(object.AllocateField(FIELD_FLAGS));
    // i + 1 makes every cell non-zero, cell 0 included; 512 fits in 16 bits.
    for (int64_t i = 0; i < object.cellCount; ++i) object.SetFlags(i, uint16_t(i + 1));
    object.ClearFlags();
    // The whole field is cellCount times 2 bytes, 1024 here.
    EXPECT_TRUE(AllZero(object.fieldData[FIELD_FLAGS], object.cellCount * 2));
}

}  // namespace KVR_UNITY_ID
