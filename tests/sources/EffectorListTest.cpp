// Effector lists: the walkers from a list's head, null effectors and null heads, the
// release of all 31 lists, and the voxel record the stages hand to effectors.
#include <gtest/gtest.h>

#include "SourceFixture.h"
#include "support/SceneNodeDoubles.h"

namespace KVR_UNITY_ID {

using scenetest::RecordingEffector;

TEST(EffectorLists, WalkersStartAtTheHeadAndSkipNullEffectors)
{
    RecordingEffector plus, times;
    plus.rule = RecordingEffector::Rule::Add;
    plus.amount = 2.0f;
    times.rule = RecordingEffector::Rule::Multiply;
    times.amount = 3.0f;
    // head (null effector) -> plus -> null -> times
    EffectorListNode* tail = MakeEffectorLink(&times);
    EffectorListNode* gap = MakeEffectorLink(nullptr, tail);
    EffectorListNode* mid = MakeEffectorLink(&plus, gap);
    EffectorListNode* head = MakeEffectorLink(nullptr, mid);
    VoxelDataIN in{};

    float value = 1.0f;
    ApplyEffectorsScalar(head, &in, &value);
    EXPECT_EQ(value, 9.0f);  // (1 + 2) * 3, in list order
    float rgb[3] = {0.0f, 1.0f, 2.0f};
    ApplyEffectorsColor(head, &in, rgb);
    EXPECT_EQ(rgb[0], 6.0f);
    EXPECT_EQ(rgb[2], 12.0f);
    float x = 1, y = 0, z = -1;
    ApplyEffectorsVector(head, &in, &x, &y, &z);
    EXPECT_EQ(x, 9.0f);
    EXPECT_EQ(y, 6.0f);
    EXPECT_EQ(z, 3.0f);
    EXPECT_EQ(plus.scalarCalls + plus.colorCalls + plus.vectorCalls, 3);
    EXPECT_EQ(plus.lastIn.load(), &in);

    // A head whose effector is set runs first; a null list changes nothing.
    EffectorListNode* own = MakeEffectorLink(&times, MakeEffectorLink(&plus));
    value = 1.0f;
    ApplyEffectorsScalar(own, &in, &value);
    EXPECT_EQ(value, 5.0f);
    ApplyEffectorsScalar(nullptr, &in, &value);
    ApplyEffectorsColor(nullptr, &in, rgb);
    ApplyEffectorsVector(nullptr, &in, &x, &y, &z);
    EXPECT_EQ(value, 5.0f);

    EXPECT_EQ(FreeEffectorList(head), 0);
    EXPECT_EQ(head->next, nullptr);
    EXPECT_EQ(head->effector, nullptr);
    FreeEffectorLink(head);
    FreeEffectorList(own);
    FreeEffectorLink(own);
    EXPECT_EQ(FreeEffectorList(nullptr), 0);
}

TEST(EffectorLists, FreeingAllListsTwiceLeavesThemNullAndTheEffectorsAlone)
{
    sourcetest::Scene s;
    RecordingEffector e;
    e.amount = 1.0f;
    for (int i = 0; i < kEffectorListCount; i += 3) {
        EffectorListNode* list = nullptr;
        for (int k = 0; k <= i % 5; ++k) list = MakeEffectorLink(k % 2 ? &e : nullptr, list);
        s.o->effectorLists[i] = list;
    }
    EXPECT_EQ(s.o->FreeEffectorLists(), 0);
    for (EffectorListNode* head : s.o->effectorLists) EXPECT_EQ(head, nullptr);
    EXPECT_EQ(s.o->FreeEffectorLists(), 0);
    for (EffectorListNode* head : s.o->effectorLists) EXPECT_EQ(head, nullptr);
    float v = 1.0f;
    e.ApplyScalar(nullptr, &v);  // the effector itself is still alive
    EXPECT_EQ(v, 2.0f);
}

TEST(EffectorLists, TheVoxelRecordDescribesTheCellAsAsked)
{
    sourcetest::Scene s(8, 9, 10, 0.5f, 0.25f);
    s.Randomise(7, -1.0f);
    const int x = 3, y = 5, z = 7;
    const int64_t i = s.Index(x, y, z);
    s.U(FIELD_FLAGS)[i] = 0x204;

    VoxelDataIN in{};
    in.oxygen = 42.0f;
    SetIdentityTransform(&in);
    FillVoxelDataIN(*s.o, i, x, y, z, {true, false, false}, &in);
    EXPECT_EQ(in.time, 0.25f);
    EXPECT_EQ(in.oxygen, 42.0f);  // not filled
    EXPECT_EQ(in.fuel, s.F(FIELD_FUEL)[i]);
    EXPECT_LT(in.fuel, 0.0f);
    EXPECT_EQ(in.smoke, s.F(FIELD_SMOKE)[i]);
    EXPECT_EQ(in.temperature, s.F(FIELD_TEMPERATURE)[i]);
    EXPECT_FLOAT_EQ(in.color[1], s.U(FIELD_COLOR_G)[i] / 65535.0f);
    EXPECT_EQ(in.flags, 0x204);
    EXPECT_EQ(in.velocity.z, s.F(FIELD_VELOCITY_Z)[i]);
    EXPECT_EQ(in.position.x, s.Centre(x, y, z).x);
    EXPECT_EQ(in.position.z, s.Centre(x, y, z).z);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(in.transform[r][c], r == c ? 1.0f : 0.0f);

    in.time = -3.0f;
    FillVoxelDataIN(*s.o, i, x, y, z, {false, true, true}, &in);
    EXPECT_EQ(in.time, -3.0f);
    EXPECT_EQ(in.oxygen, s.F(FIELD_OXYGEN)[i]);
    EXPECT_FLOAT_EQ(in.position.x, s.Centre(x, y, z).x - 0.25f);  // the low corner

    // A missing field reads 0.
    s.o->FreeField(FIELD_SMOKE);
    FillVoxelDataIN(*s.o, i, x, y, z, {}, &in);
    EXPECT_EQ(in.smoke, 0.0f);
}

TEST(CarryBuffer, HelperRecordsWhatItMadeAndFreesLikeAHostBuffer)
{
    uint16_t* b = AllocateSplineFollowBuffer(1000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SplineFollowBufferCodes(b), 3000u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(b[i], 0);
    FreeSplineFollowBuffer(b);
    // A host's own buffer, made as the host documents, is freed by the same helper and
    // has no recorded size.
    uint16_t* own = new uint16_t[30]();
    EXPECT_EQ(SplineFollowBufferCodes(own), 0u);
    FreeSplineFollowBuffer(own);
    FreeSplineFollowBuffer(nullptr);
    EXPECT_EQ(AllocateSplineFollowBuffer(0), nullptr);
    EXPECT_EQ(AllocateSplineFollowBuffer(UINT64_MAX / 2), nullptr);
}

TEST(CarryBuffer, ResetAndDestructionFreeIt)
{
    sourcetest::Scene s;
    s.o->splineFollowVelocity = AllocateSplineFollowBuffer(s.o->cellCount);
    s.o->splineFollowActive = 1;
    s.o->Reset();
    EXPECT_EQ(s.o->splineFollowVelocity, nullptr);
    EXPECT_EQ(s.o->splineFollowActive, 0);
    s.o->splineFollowVelocity = AllocateSplineFollowBuffer(64);
    s.o.reset();  // LeakSanitizer reports the buffer if the destructor keeps it
}

}  // namespace KVR_UNITY_ID
