// The source pass (operation 68): the node vectors, the update and apply passes by
// kind, adaptive growth against a twin grown directly, the start grid, gravity, the
// spline-follow preparation, timings, and hostile scenes.
#include <gtest/gtest.h>

#include <cmath>
#include <cwctype>
#include <random>
#include <regex>

#include "SourceFixture.h"

namespace KVR_UNITY_ID {

using scenetest::ElementObject;
using scenetest::ForceFieldDouble;
using scenetest::RecordingEffector;
using scenetest::ScriptedSource;
using scenetest::SetNodes;
using scenetest::SplineFollowStub;
using sourcetest::Scene;

// The rows pin floor division at 160 ticks per frame. -1 gives -1, not 0. -161 gives -2 because
// -161 / 160 is about -1.006. INT32_MIN / 160 is -13421772.8, which floors to -13421773. A zero or
// negative ticksPerFrame leaves the tick count as the frame number, and so does a null host.
TEST(TimeToFrame, RoundsTowardsMinusInfinity)
{
    RecordingHost host;
    host.ticksPerFrame = 160;
    const int rows[][2] = {{-1, -1}, {159, 0}, {160, 1}, {0, 0}, {-160, -1}, {-161, -2}, {INT32_MIN, -13421773}};
    for (const auto& r : rows) EXPECT_EQ(TimeToFrame(r[0], &host), r[1]) << r[0];
    host.ticksPerFrame = 0;  // counts as 1
    EXPECT_EQ(TimeToFrame(-5, &host), -5);
    host.ticksPerFrame = -7;
    EXPECT_EQ(TimeToFrame(12, &host), 12);
    EXPECT_EQ(TimeToFrame(INT32_MIN, nullptr), INT32_MIN);
}

/// An adaptive object over a container of n cells per axis, before its first frame.
struct AdaptiveScene {
    // Members are destroyed in reverse order, so o, which is handed this host's address in the
    // constructor, goes before the host does.
    RecordingHost host;
    std::unique_ptr<SmokeDynamicsMem> o = std::make_unique<SmokeDynamicsMem>();
    explicit AdaptiveScene(const int walls[3], float size = 32.0f)
    {
        o->SetHost(&host);
        o->StartAdaptiveGrid(size, size, size, 1.0f);
        // Each axis takes its wall type as ExpectedUnion reads it: 0 bounds both sides, 1 only the
        // top, 2 only the bottom, and 3 neither.
        for (int a = 0; a < 3; ++a) o->adaptiveWallType[a] = walls[a];
        o->dt = 0.5f;
        o->stepCount = 1;
        o->simToWorld = o->worldToSim = SDMatrix3::Identity;
    }
    // Gives the first cell and the cell count for x, y and z, so the grids of two objects compare
    // in one EXPECT_EQ.
    std::array<int, 6> Extent() const
    {
        return {o->gridCells[0].N0, o->gridCells[0].N, o->gridCells[1].N0,
                o->gridCells[1].N,  o->gridCells[2].N0, o->gridCells[2].N};
    }
};

/// The union the pass is to grow to: boxes kept by the container's bounded sides.
SDBox ExpectedUnion(const std::vector<SDBox>& boxes, const int walls[3], float lmax, bool* any)
{
    // u stays default-constructed when no box is kept, so callers must check *any before using it.
    SDBox u;
    *any = false;
    for (const SDBox& b : boxes) {
        // A box inverted on any axis is dropped before the wall test.
        bool keep = !(b.min.x > b.max.x || b.min.y > b.max.y || b.min.z > b.max.z);
        for (int a = 0; a < 3 && keep; ++a) {
            // x and y run from -lmax/2 to lmax/2, and z runs from 0 to lmax. With lmax 32 and
            // walls[0] 1, a box whose min.x is 20 lies wholly above 16 and is dropped. Wall type 3
            // would keep it.
            const float top = a < 2 ? lmax / 2 : lmax, bottom = a < 2 ? -lmax / 2 : 0.0f;
            if ((walls[a] == 0 || walls[a] == 1) && b.min[a] > top) keep = false;
            if ((walls[a] == 0 || walls[a] == 2) && b.max[a] < bottom) keep = false;
        }
        if (!keep) continue;
        if (!*any) {
            u = b;
            // Only the first kept box has its max raised by 1.1920929e-7 on every axis. Later
            // boxes widen the union by plain min and max.
            for (int a = 0; a < 3; ++a) u.max[a] += 1.1920929e-7f;
        } else {
            for (int a = 0; a < 3; ++a) {
                u.min[a] = std::min(u.min[a], b.min[a]);
                u.max[a] = std::max(u.max[a], b.max[a]);
            }
        }
        *any = true;
    }
    return u;
}

TEST(SourcePass, AdaptiveGrowthMatchesATwinGrownToTheScaledUnion)
{
    // A fixed seed makes the 40 rounds the same on every run.
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> pos(-30.0f, 40.0f), len(0.2f, 12.0f);
    std::uniform_int_distribution<int> wall(0, 3), count(1, 3);
    for (int round = 0; round < 40; ++round) {
        const int walls[3] = {wall(rng), wall(rng), wall(rng)};
        AdaptiveScene s(walls), twin(walls);
        std::vector<ScriptedSource> sources(static_cast<size_t>(count(rng)));
        std::vector<SDBox> boxes;
        std::vector<BaseKVRNode*> nodes;
        for (ScriptedSource& src : sources) {
            // The x and y corners fall in [-46, 24) and z in [-30, 40), so boxes land on both
            // sides of each face of the 32-cell container.
            SDPoint3 lo{pos(rng) - 16.0f, pos(rng) - 16.0f, pos(rng)};
            src.simBox = SDBox(lo, {lo.x + len(rng), lo.y + len(rng), lo.z + len(rng)});
            boxes.push_back(src.simBox);
            nodes.push_back(&src);
        }
        ElementObject obj;  // an object counts with its world box
        obj.worldBox = SDBox({-2, -3, 4}, {1, 2, 5});
        // Odd rounds count the object's world box, which needs no mapping because the transforms
        // are the identity. Even rounds leave it out of both the pass and the expected union.
        obj.affectsBounds = round % 2;
        if (obj.affectsBounds) boxes.push_back(obj.worldBox);
        nodes.push_back(&obj);
        ScriptedSource clearing;  // a clearing source never counts
        clearing.sourceType = kSourceTypeClearing;
        clearing.simBox = SDBox({-100, -100, -100}, {100, 100, 100});
        nodes.push_back(&clearing);
        SetNodes(*s.o, nodes);

        bool any = false;
        SDBox u = ExpectedUnion(boxes, walls, 32.0f, &any);
        // The pass at time 0, with null extra arguments, must report 1 whatever the boxes are.
        ASSERT_EQ(s.o->ApplySources(0, nullptr, nullptr), 1);
        if (any) {
            for (int a = 0; a < 3; ++a) {
                // The expected extent is the union scaled by 1.2 about its centre on each axis.
                // For example, min 0 and max 10 have centre 5 and become -1 and 11.
                const float c = (u.min[a] + u.max[a]) / 2.0f;
                u.min[a] = c + (u.min[a] - c) * 1.2f;
                u.max[a] = c + (u.max[a] - c) * 1.2f;
            }
            // The twin is grown straight to the scaled union, so the pass must reach the same
            // cells by its own route.
            ASSERT_EQ(twin.o->ResizeToInclude(u.min.x, u.max.x, u.min.y, u.max.y, u.min.z, u.max.z), 1);
            bool timed = false;
            // Growth must leave a log line that starts with "ResizeToInclude in ", ends in 's',
            // and carries emphasis 1.
            for (const auto& l : s.host.Logs())
                timed = timed || (l.text.rfind(L"ResizeToInclude in ", 0) == 0 && l.text.back() == L's' && l.emphasis == 1);
            EXPECT_TRUE(timed);
        } else {
            // With nothing kept, the twin runs the pass with no nodes, so both objects should hold
            // the same start grid.
            twin.o->ApplySources(0, nullptr, nullptr);
        }
        EXPECT_EQ(s.Extent(), twin.Extent()) << "round " << round << " walls " << walls[0] << walls[1] << walls[2];
        EXPECT_EQ(s.o->adaptiveFirstFrame, twin.o->adaptiveFirstFrame);
    }
}

TEST(SourcePass, WithoutNodesEveryPassLaysTheStartGridAgainAndAppliesNothing)
{
    const int walls[3] = {0, 0, 0};
    AdaptiveScene s(walls, 40.0f);
    ScriptedSource clearing;
    clearing.sourceType = kSourceTypeClearing;
    // This answer would succeed if the node were applied. The begins count checked below shows it
    // never is.
    clearing.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT&) { return 1; };
    SetNodes(*s.o, {&clearing});
    // Passes at times 0, 1 and 2 must each leave the same start grid and the smoke field
    // allocated.
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_EQ(s.o->ApplySources(pass, nullptr, nullptr), 1);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(s.o->gridCells[a].N, 8);
            EXPECT_EQ(s.o->gridCells[a].N0, 16);  // 40 / 2 - 4: the container's middle
            EXPECT_EQ(s.o->gridAxis[a].origin, 16.0f);
        }
        EXPECT_EQ(s.o->adaptiveFirstFrame, 1);
        EXPECT_TRUE(s.o->IsFieldAllocated(FIELD_SMOKE));
    }
    // The clearing node is updated on every pass, even though it is never applied.
    EXPECT_EQ(clearing.updates, 3);
    EXPECT_EQ(clearing.begins, 0);  // nothing applied on a first frame
    // No pass may log a timing line reading exactly "ApplySources in 0.000s".
    EXPECT_FALSE(s.host.HasLog(L"ApplySources in 0.000s"));
}

TEST(SourcePass, NodesAreUpdatedAndAppliedByKindWithTheirTransforms)
{
    Scene s(8, 8, 8);
    // At 160 ticks per frame, the time 320 given below is frame 2.
    s.host.ticksPerFrame = 160;
    ScriptedSource box, sampled, clearing, inactive, bridgeLike;
    box.simBox = s.CellBox(1, 1, 1, 2, 2, 2);
    // With smokeMode 2, the answered smoke of 0.9 is expected to be stored unchanged in the box's
    // cells.
    box.smokeMode = 2;
    box.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.smoke = 0.9f;
        return 1;
    };
    sampled.sourceType = 0;
    // There is one sample set holding one point, the centre of cell (5, 5, 5). With tempMode 2,
    // the temperature there must end at exactly 3.
    sampled.sampleSets = {{{s.Centre(5, 5, 5), {}}}};
    sampled.tempMode = 2;
    sampled.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.temperature = 3.0f;
        return 1;
    };
    clearing.sourceType = kSourceTypeClearing | kSourceTypeBox;  // 0x1 is tested first
    clearing.simBox = s.CellBox(6, 6, 6, 6, 6, 6);
    // This node is inactive and covers the whole grid. If it were applied it would touch every
    // cell, yet it must be neither updated nor begun.
    inactive.active = 0;
    inactive.simBox = s.CellBox(0, 0, 0, 7, 7, 7);
    // This node claims the bridge kind. It is updated and walked once, and the pass is expected to
    // switch useSimToWorld on.
    bridgeLike.kind = NODE_NSIM_BRIDGE;
    bridgeLike.worldBox = SDBox({0, 0, 0}, {1, 1, 1});
    bridgeLike.simBox = s.CellBox(3, 3, 3, 3, 3, 3);
    ElementObject obj;
    // One element sits at the centre of cell (4, 1, 1) with velocity (0, 2, 0). The pass must
    // write a y velocity of 2 into that cell.
    obj.elements = {ElementObject::Element{s.Centre(4, 1, 1), {0, 2, 0}, {}, 0x40, 1, true}};
    ForceFieldDouble field;
    // Only the number of calls is checked: 512, one per cell of the 8 x 8 x 8 grid.
    field.force = [](const SDPoint3&) { return SDPoint3{0, 0, 1e-4f}; };
    RecordingEffector effector;
    effector.active = 0;  // asked, and updated all the same
    SplineFollowStub follow;
    follow.setFlag = false;
    std::vector<BaseKVRNode*> nodes = {&box, &sampled, &clearing, &inactive, &bridgeLike, &obj, &field, &effector, &follow};
    SetNodes(*s.o, nodes);
    // Node 0, the box, gets a translation of 1 in x. Its own transform is zeroed, so the check
    // after the pass shows the transform was copied from nodeTransforms.
    SDMatrix3 shifted = SDMatrix3::Identity;
    shifted.m[3][0] = 1.0f;
    s.o->nodeTransforms[0] = shifted;
    box.nodeTransform = SDMatrix3::Zero;

    ASSERT_EQ(s.o->ApplySources(320, nullptr, nullptr), 1);
    EXPECT_EQ(box.nodeTransform.m[3][0], 1.0f);  // rewritten from the transform vector
    EXPECT_EQ(box.updates, 1);
    EXPECT_EQ(inactive.updates, 0);
    EXPECT_EQ(inactive.begins, 0);
    EXPECT_EQ(bridgeLike.updates, 1);
    EXPECT_EQ(s.o->useSimToWorld, 1);
    EXPECT_EQ(effector.updates, 1);
    EXPECT_EQ(follow.updates, 1);
    EXPECT_EQ(follow.prepares, 1);
    EXPECT_EQ(obj.updates, 1);
    // Cell (1, 2, 2) lies inside the box over cells 1 to 2 on each axis.
    EXPECT_EQ(s.F(FIELD_SMOKE)[s.Index(1, 2, 2)], 0.9f);
    EXPECT_FLOAT_EQ(box.seen[0].transform[3][0], -1.0f);  // the inverse of node x world-to-sim
    EXPECT_EQ(s.F(FIELD_TEMPERATURE)[s.Index(5, 5, 5)], 3.0f);
    EXPECT_EQ(clearing.seen.size(), 1u);  // walked as a box
    EXPECT_EQ(bridgeLike.seen.size(), 1u);
    EXPECT_EQ(s.F(FIELD_VELOCITY_Y)[s.Index(4, 1, 1)], 2.0f);
    EXPECT_EQ(field.forceCalls, 512);
    // One timing line, locale-free, three decimals.
    const auto logs = s.host.Logs();
    int timings = 0;
    for (const auto& l : logs)
        if (std::regex_match(std::string(l.text.begin(), l.text.end()), std::regex("ApplySources in [0-9]+\\.[0-9]{3}s"))) {
            ++timings;
            EXPECT_EQ(l.emphasis, 1);
        }
    EXPECT_EQ(timings, 1);
}

TEST(SourcePass, MismatchedVectorsNullNodesAndWrongClassesAreSkipped)
{
    Scene s;
    ScriptedSource a, b, claimsEffector, claimsObject, claimsFollow, odd5, odd9;
    // These are ScriptedSources that claim kinds their class does not have, plus the unknown kinds
    // 5 and 9. None of them may be updated or begun.
    claimsEffector.kind = NODE_EFFECTOR;
    claimsObject.kind = NODE_OBJECT;
    claimsFollow.kind = NODE_SPLINE_FOLLOW;
    odd5.kind = 5;
    odd9.kind = 9;
    RecordingEffector claimsForce;
    // A vfEffector claiming to be a force field is not one.
    class Liar : public RecordingEffector {
    public:
        int NodeType() override { return NODE_FORCE_FIELD; }
    } liar;
    // The null at index 1 must be passed over without ending the walk, since node a before it and
    // the nodes after it are still judged.
    s.o->nodes = {&a, nullptr, &claimsEffector, &claimsObject, &claimsFollow, &odd5, &odd9, &liar, &b};
    s.o->nodeTransforms.assign(9, SDMatrix3::Identity);
    s.o->hostNodes.assign(8, nullptr);  // b has no host node: it is past the shortest vector
    ASSERT_EQ(s.o->ApplySources(0, nullptr, nullptr), 1);
    EXPECT_EQ(a.updates, 1);
    EXPECT_EQ(b.updates, 0);
    EXPECT_EQ(b.begins, 0);
    for (ScriptedSource* n : {&claimsEffector, &claimsObject, &claimsFollow, &odd5, &odd9})
        EXPECT_EQ(n->updates + n->begins, 0);
    // A node is taken as a force field only if its class is one, not because of the kind it
    // reports.
    EXPECT_EQ(liar.updates, 0);
}

TEST(SourcePass, GravityDirectionIsNormalisedOrReplaced)
{
    Scene s;
    // Each row holds x, y, z and a flag for replacement. (0, 3, 4) becomes unit length (0, 0.6,
    // 0.8). The zero, NaN and infinite directions must become (0, 0, -1). (3e38, 3e38, 0), whose
    // float squares overflow, must still come out at unit length.
    const float rows[][4] = {{0, 3, 4, 0}, {0, 0, 0, 1}, {NAN, 0, 1, 1}, {INFINITY, 0, 0, 1}, {3e38f, 3e38f, 0, 0}};
    for (const auto& r : rows) {
        // Type 0 is reset each row so that every direction goes through the same branch.
        s.o->gravityType = 0;
        for (int a = 0; a < 3; ++a) s.o->gravityDirection[a] = r[a];
        s.o->ApplySources(0, nullptr, nullptr);
        const float* g = s.o->gravityDirection;
        if (r[3] != 0) {
            EXPECT_EQ(g[0], 0.0f);
            EXPECT_EQ(g[1], 0.0f);
            EXPECT_EQ(g[2], -1.0f);
        } else {
            EXPECT_NEAR(std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]), 1.0f, 1e-6f);
        }
    }
    // With gravity type 1, the direction is left as it was, even when it is not a unit vector.
    s.o->gravityType = 1;
    s.o->gravityDirection[0] = 5.0f;
    s.o->ApplySources(0, nullptr, nullptr);
    EXPECT_EQ(s.o->gravityDirection[0], 5.0f);
}

TEST(SourcePass, SplineFollowFlagRecordsTheGridOrFreesTheBuffer)
{
    // Unequal axes keep the recorded box from hiding a mix-up of x, y and z.
    Scene s(8, 9, 10);
    SplineFollowStub follow;
    SmokeDynamicsMem* seen = nullptr;
    follow.prepare = [&](SmokeDynamicsMem* o) { seen = o; };
    SetNodes(*s.o, {&follow});
    ASSERT_EQ(s.o->ApplySources(0, nullptr, nullptr), 1);
    EXPECT_EQ(seen, s.o.get());
    EXPECT_EQ(s.o->splineFollowActive, 1);
    ASSERT_NE(s.o->splineFollowVelocity, nullptr);
    // There are 720 cells (8 x 9 x 10), and the buffer reports three codes for each.
    EXPECT_EQ(SplineFollowBufferCodes(s.o->splineFollowVelocity), 3u * 720u);
    // The recorded box holds the cell counts 8, 9 and 10, followed by three zeros.
    const int32_t box[6] = {8, 9, 10, 0, 0, 0};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(s.o->splineFollowBox[k], box[k]);

    // Once the node stops setting the flag, the next pass must clear splineFollowActive and
    // release the buffer.
    follow.setFlag = false;
    ASSERT_EQ(s.o->ApplySources(1, nullptr, nullptr), 1);
    EXPECT_EQ(s.o->splineFollowActive, 0);
    EXPECT_EQ(s.o->splineFollowVelocity, nullptr);

    follow.setFlag = true;
    follow.active = 0;  // an inactive node is not prepared
    ASSERT_EQ(s.o->ApplySources(2, nullptr, nullptr), 1);
    // The node was prepared on the first two passes, flag or not, but not on the third, once
    // inactive.
    EXPECT_EQ(follow.prepares, 2);
    EXPECT_EQ(s.o->splineFollowVelocity, nullptr);
}

TEST(SourcePass, HostileNodeAnswersNeverBreakThePass)
{
    // Type 3 on every axis means no bounded side, so no box is dropped for lying outside the
    // container.
    const int walls[3] = {3, 3, 3};
    AdaptiveScene s(walls);
    const float F = 3.4028235e38f;
    // The boxes are: one with a NaN corner, one spanning the whole float range, one with infinite
    // ends, and one far out at 1e30.
    std::vector<SDBox> boxes = {SDBox({NAN, 0, 0}, {1, 1, 1}), SDBox({-F, -F, -F}, {F, F, F}),
                                SDBox({-INFINITY, 0, 0}, {INFINITY, 1, 1}), SDBox({1e30f, 0, 0}, {2e30f, 1, 1})};
    std::vector<ScriptedSource> sources(boxes.size());
    std::vector<BaseKVRNode*> nodes;
    for (size_t k = 0; k < boxes.size(); ++k) {
        sources[k].simBox = boxes[k];
        sources[k].smokeMode = 1;
        // Every cell answer is a NaN smoke and a motion with huge and NaN components.
        sources[k].answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
            out.smoke = NAN;
            out.motion = {3e38f, -3e38f, NAN};
            return 1;
        };
        nodes.push_back(&sources[k]);
    }
    SetNodes(*s.o, nodes);
    // A negative step count is added on top of the hostile boxes and answers.
    s.o->stepCount = -5;
    // Whatever the grid grows to, the pass ends with a result and the sanitizers judge.
    const int result = s.o->ApplySources(0, nullptr, nullptr);
    EXPECT_TRUE(result == 0 || result == 1);
}

}  // namespace KVR_UNITY_ID
