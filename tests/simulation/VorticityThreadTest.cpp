// Vorticity confinement: a vortex tube keeps its swirl, the host's hook acts on its own
// object only and only while open, Vorticity II scales by its base alone where the
// vorticity turns, its work memory failing cancels the step cleanly, and the work arrays
// it keeps from call to call give the bits of fresh ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/FieldMemory.h"
#include "sources/SceneNodes.h"
#include "support/SceneNodeDoubles.h"
#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;

/// A scene for the vorticity stages: no buoyancy, no noise, no damping.
struct VortexScene : Scene {
    explicit VortexScene(int n, int nz = 0) : Scene(n, n, nz ? nz : n)
    {
        o.buoyancyFactor1 = 0.0f;
        o.gravityStrength = 0.0f;
        host.skipAnswer[RecordingHost::kSkipForces] = 0;
    }
    void Forces(int threads)
    {
        o.RunThreaded(threads, [&](int t, int n) { o.ApplyForces(t, n); });
    }
    /// A Gaussian vortex around the z axis through (cx, cy) with radius r.
    void Tube(float cx, float cy, float r, float strength)
    {
        for (int x = 0; x < g.nx; ++x)
            for (int y = 0; y < g.ny; ++y)
                for (int z = 0; z < g.nz; ++z) {
                    const float dx = x - cx, dy = y - cy;
                    const float e = strength * std::exp(-(dx * dx + dy * dy) / (r * r));
                    F(FIELD_VELOCITY_X)[I(x, y, z)] = -dy * e;
                    F(FIELD_VELOCITY_Y)[I(x, y, z)] = dx * e;
                    F(FIELD_VELOCITY_Z)[I(x, y, z)] = 0.0f;
                }
    }
    /// Largest half curl magnitude over the cells two or more from a face.
    float PeakVorticity()
    {
        const float* v[3] = {F(FIELD_VELOCITY_X), F(FIELD_VELOCITY_Y), F(FIELD_VELOCITY_Z)};
        const int64_t sx = int64_t(g.ny) * g.nz, sy = g.nz;
        float peak = 0.0f;
        for (int x = 2; x < g.nx - 2; ++x)
            for (int y = 2; y < g.ny - 2; ++y)
                for (int z = 2; z < g.nz - 2; ++z) {
                    const int64_t i = I(x, y, z);
                    const float w[3] = {v[2][i + sy] - v[2][i - sy] - v[1][i + 1] + v[1][i - 1],
                                        v[0][i + 1] - v[0][i - 1] - v[2][i + sx] + v[2][i - sx],
                                        v[1][i + sx] - v[1][i - sx] - v[0][i + sy] + v[0][i - sy]};
                    peak = std::max(peak, 0.5f * std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]));
                }
        return peak;
    }
    std::vector<float> Field(FieldId id) { return std::vector<float>(F(id), F(id) + g.Cells()); }
};

TEST(VorticityThread, VortexTubeKeepsMoreSwirlWithConfinement)
{
    float peak[2][2];  // [type][amount on]
    for (int type : {VORTICITY_I, VORTICITY_II}) {
        for (int on : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", amount " << on);
            VortexScene s(20, 12);
            s.Tube(10.0f, 10.0f, 3.0f, 0.5f);
            s.o.vorticityType = type;
            s.o.vorticityAmount = on ? 0.4f : 0.0f;
            const float start = s.PeakVorticity();
            RunBounded([&] {
                for (int k = 0; k < 10; ++k) ASSERT_EQ(s.o.RunStep(3, k), 1);
            });
            peak[type][on] = s.PeakVorticity();
            EXPECT_LT(peak[type][on], start * 4.0f) << "confinement must not blow up";
            EXPECT_GT(peak[type][on], 0.0f);
        }
        EXPECT_GT(peak[type][1], peak[type][0] * 1.05f) << "type " << type << ": " << peak[type][1] << " against " << peak[type][0];
    }
}

TEST(VorticityThread, HostHookRows)
{
    const int64_t target[3] = {5, 6, 4};
    struct Row {
        const char* name;
        float amount;      ///< the stage's own amount
        float hookAmount;  ///< pushed by the host at the target cell during the hook
        float sameAs;      ///< the run without hook it must equal at the target (NaN: unchanged velocity)
    } rows[] = {
        {"amount 0 discards what the host added", 0.0f, 0.7f, 0.0f},
        {"the host's push adds to the stage's", 0.2f, 0.3f, 0.5f},
        {"the host alone pushes nothing extra with amount 0", 0.0f, 0.0f, 0.0f},
    };
    for (const Row& r : rows) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << r.name << ", " << threads << " threads");
            auto run = [&](float amount, float hookAmount, bool hook) {
                auto s = std::make_unique<VortexScene>(12);
                s->Tube(6.0f, 6.5f, 2.5f, 0.4f);
                s->o.vorticityAmount = amount;
                if (hook)
                    s->host.onVorticityHook = [&, o = &s->o] {
                        o->AddVorticityAt(int(target[0]), int(target[1]), int(target[2]), hookAmount);
                    };
                RunBounded([&] { s->Forces(threads); });
                EXPECT_EQ(s->host.vorticityHookCalls.load(), 1);
                return s;
            };
            auto hooked = run(r.amount, r.hookAmount, true);
            auto plain = run(r.sameAs, 0.0f, false);
            auto own = run(r.amount, 0.0f, false);
            const int64_t c = hooked->I(int(target[0]), int(target[1]), int(target[2]));
            for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z}) {
                EXPECT_NEAR(hooked->F(id)[c], plain->F(id)[c], 1e-6f) << id;
                // Every other cell is what the stage alone gives.
                std::vector<float> a = hooked->Field(id), b = own->Field(id);
                a[c] = b[c] = 0.0f;
                EXPECT_EQ(a, b) << id;
            }
            if (r.hookAmount != 0.0f && r.amount != 0.0f) {
                EXPECT_NE(hooked->F(FIELD_VELOCITY_X)[c], own->F(FIELD_VELOCITY_X)[c]) << "the hook must act";
            }
        }
    }
}

TEST(VorticityThread, FacesBecomeZeroOnlyWithConfinementOn)
{
    for (float amount : {0.0f, 0.3f}) {
        VortexScene s(10);
        s.UniformVelocity(0.5f, -0.25f, 1.0f);
        s.o.vorticityAmount = amount;
        s.Forces(2);
        const float* vx = s.F(FIELD_VELOCITY_X);
        int zeroFaces = 0, faces = 0;
        for (int y = 0; y < 10; ++y)
            for (int z = 0; z < 10; ++z) {
                ++faces;
                zeroFaces += vx[s.I(0, y, z)] == 0.0f;
            }
        if (amount != 0.0f) {
            EXPECT_EQ(zeroFaces, faces);
        } else {
            EXPECT_EQ(zeroFaces, 0);
        }
        EXPECT_EQ(vx[s.I(5, 5, 5)], 0.5f) << "a uniform flow has no swirl to confine";
    }
}

TEST(VorticityThread, AddVorticityAtActsOnlyInsideItsObjectsHookAndGrid)
{
    VortexScene a(10), b(10);
    for (VortexScene* s : {&a, &b}) {
        s->Tube(5.0f, 5.0f, 2.0f, 0.5f);
        s->o.vorticityAmount = 0.25f;
    }
    // Outside any hook: nothing, also with a magnitude field in place.
    const auto before = b.Snapshot();
    b.o.AddVorticityAt(5, 4, 5, 100.0f);
    EXPECT_EQ(b.Snapshot(), before);

    // During a's hook: b is not open, and a ignores cells without inner neighbours.
    auto reference = std::make_unique<VortexScene>(10);
    reference->Tube(5.0f, 5.0f, 2.0f, 0.5f);
    reference->o.vorticityAmount = 0.25f;
    reference->Forces(2);
    a.host.onVorticityHook = [&] {
        b.o.AddVorticityAt(5, 4, 5, 100.0f);
        const int bad[] = {0, 9, -1, 10, INT_MIN, INT_MAX};
        for (int v : bad) {
            a.o.AddVorticityAt(v, 4, 5, 100.0f);
            a.o.AddVorticityAt(5, v, 5, 100.0f);
            a.o.AddVorticityAt(5, 4, v, 100.0f);
        }
    };
    a.Forces(2);
    EXPECT_EQ(b.Snapshot(), before);
    EXPECT_EQ(a.Snapshot(), reference->Snapshot());
    EXPECT_EQ(a.o.vorticityHookOpen.load(), 0);
}

/// vx = f(y mod 4) with f = 0, 1, 1, 0: the z vorticity is -1, -1, +1, +1 along y, so
/// every inner cell has a neighbour turning the other way.
void AlternatingShear(VortexScene& s)
{
    const float f[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    for (int x = 0; x < s.g.nx; ++x)
        for (int y = 0; y < s.g.ny; ++y)
            for (int z = 0; z < s.g.nz; ++z) s.F(FIELD_VELOCITY_X)[s.I(x, y, z)] = f[y % 4];
}

std::vector<float> VorticityII(void (*setUp)(VortexScene&), float amount, float base)
{
    VortexScene s(10);
    setUp(s);
    s.o.vorticityType = VORTICITY_II;
    s.o.vorticityAmount = amount;
    s.o.vorticityIIBase = base;
    s.o.dt = 0.5f;
    s.o.TakeForceSettings();
    s.o.RunThreaded(3, [&](int t, int n) { s.o.VorticityConfinementII(t, n); });
    std::vector<float> out;
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
        for (int x = 1; x < 9; ++x)
            for (int y = 1; y < 9; ++y)
                for (int z = 1; z < 9; ++z) out.push_back(s.F(id)[s.I(x, y, z)]);
    return out;
}

TEST(VorticityThread, VorticityTwoScalesByItsBaseAloneWhereTheVorticityTurns)
{
    auto shear = [](VortexScene& s) { AlternatingShear(s); };
    auto tube = [](VortexScene& s) { s.Tube(5.0f, 5.0f, 2.5f, 0.5f); };
    const std::vector<float> original = VorticityII(shear, 0.0f, 0.0f);  // amount 0: copied through
    // Where every cell sees a sign change the amount has no say.
    EXPECT_EQ(VorticityII(shear, 0.5f, 0.3f), VorticityII(shear, 5.0f, 0.3f));
    EXPECT_NE(VorticityII(shear, 0.5f, 0.3f), original) << "the base must act";
    EXPECT_EQ(VorticityII(shear, 0.5f, 0.0f), original) << "base 0 scales the turning vorticity to nothing";
    // A smooth vortex has no sign change: there the amount counts.
    EXPECT_NE(VorticityII(tube, 0.5f, 0.3f), VorticityII(tube, 5.0f, 0.3f));
}

TEST(VorticityThread, VorticityTwoWithoutMemoryCancelsAndKeepsTheVelocity)
{
    for (int threads : {1, 3}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        auto make = [](float amount) {
            auto s = std::make_unique<VortexScene>(10);
            s->Tube(5.0f, 5.0f, 2.5f, 0.5f);
            s->o.vorticityType = VORTICITY_II;
            s->o.vorticityAmount = amount;
            return s;
        };
        // Amount 0 copies the velocity through: the velocity as the force pass left it.
        auto reference = make(0.0f);
        reference->Forces(threads);
        auto s = make(0.25f);
        FieldMemoryFaults faults;
        faults.failNextHeapAllocs = 1;
        SetFieldMemoryFaults(faults);
        RunBounded([&] { s->Forces(threads); });
        SetFieldMemoryFaults({});
        EXPECT_EQ(s->o.cancelFlag.load(), 1);
        int lines = 0;
        for (const auto& l : s->host.Logs()) lines += l.text.find(L"Vorticity II") != std::wstring::npos;
        EXPECT_EQ(lines, 1);
        for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
            EXPECT_EQ(s->Field(id), reference->Field(id)) << id;
        for (float* w : s->o.vorticityWork) EXPECT_EQ(w, nullptr);
        // The next step runs whole.
        s->host.skipAnswer[RecordingHost::kSkipProjection] = 1;
        RunBounded([&] { EXPECT_EQ(s->o.RunStep(threads, 1), 1); });
        EXPECT_NE(s->Field(FIELD_VELOCITY_X), reference->Field(FIELD_VELOCITY_X));
    }
}

// Vorticity II keeps its work arrays from call to call. The series changes the grid's
// size and its obstacles, so the kept arrays hold last call's values exactly where the
// next call must read zeros (faces of a smaller grid, cells that became obstacles); every
// call must give the bits of an object that never ran the stage.
TEST(VorticityThread, VorticityTwoReusesItsArraysWithTheBitsOfAFreshObject)
{
    struct Setup {
        int n, nz;
        float cx, cy;
        bool ball;
        bool reuses;  ///< no larger than any grid before: no new arrays
    };
    const Setup series[] = {
        {12, 14, 6.3f, 5.7f, false, false}, {12, 14, 5.0f, 6.0f, true, true}, {9, 10, 4.2f, 4.6f, false, true},
        {9, 10, 4.5f, 4.5f, true, true},    {13, 12, 6.0f, 6.5f, true, false},
    };
    auto prepare = [](VortexScene& s, const Setup& u) {
        s.Tube(u.cx, u.cy, 2.5f, 0.5f);
        if (u.ball) solvertest::AddBall(s.o, s.g, u.cx + 1.0f, u.cy, 0.5f * float(u.nz), 1.6f);
        s.o.vorticityType = VORTICITY_II;
        s.o.vorticityAmount = 0.35f;
        s.o.vorticityIIBase = 0.2f;
        s.o.dt = 0.5f;
        s.o.TakeForceSettings();
    };
    // The arrays travel from object to object as one object's would from grid to grid.
    float* work[3] = {};
    double* inverse = nullptr;
    int64_t largest = 0;
    for (const Setup& u : series) {
        SCOPED_TRACE(testing::Message() << u.n << "x" << u.n << "x" << u.nz << (u.ball ? " with a ball" : ""));
        VortexScene fresh(u.n, u.nz), kept(u.n, u.nz);
        prepare(fresh, u);
        prepare(kept, u);
        std::copy(work, work + 3, kept.o.vorticityWork);
        kept.o.vorticityInverse = inverse;
        RunBounded([&] {
            fresh.o.RunThreaded(1, [&](int t, int n) { fresh.o.VorticityConfinementII(t, n); });
            kept.o.RunThreaded(3, [&](int t, int n) { kept.o.VorticityConfinementII(t, n); });
        });
        ASSERT_EQ(kept.o.cancelFlag.load(), 0);
        for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
            EXPECT_EQ(kept.Field(id), fresh.Field(id)) << id;
        largest = std::max(largest, kept.o.cellCount);
        EXPECT_EQ(HeapUsableBytes(kept.o.vorticityInverse), size_t(largest) * sizeof(double))
            << "sized for the largest grid so far";
        for (float* w : kept.o.vorticityWork) EXPECT_EQ(HeapUsableBytes(w), size_t(largest) * sizeof(float));
        if (u.reuses) {
            EXPECT_EQ(kept.o.vorticityWork[0], work[0]);
        }
        std::copy(kept.o.vorticityWork, kept.o.vorticityWork + 3, work);
        inverse = kept.o.vorticityInverse;
        for (float*& w : kept.o.vorticityWork) w = nullptr;
        kept.o.vorticityInverse = nullptr;
        // An object that ran the stage keeps its arrays until Reset.
        ASSERT_NE(fresh.o.vorticityWork[0], nullptr);
        ASSERT_NE(fresh.o.vorticityInverse, nullptr);
        fresh.o.Reset();
        for (float* w : fresh.o.vorticityWork) EXPECT_EQ(w, nullptr);
        EXPECT_EQ(fresh.o.vorticityInverse, nullptr);
    }
    VortexScene last(8);
    std::copy(work, work + 3, last.o.vorticityWork);
    last.o.vorticityInverse = inverse;  // released with the object
}

TEST(VorticityThread, EveryCellOfARowGetsTheSameArithmetic)
{
    // Rows are computed four cells at a time with a per-cell tail, and cell by cell
    // when a list gives the amount: a list that keeps the amount must give the same
    // bits, and the magnitude must be half the curl's length in every cell.
    auto run = [](bool list) {
        auto s = std::make_unique<VortexScene>(11, 14);  // 12 inner z cells: lanes and a tail
        s->Tube(5.3f, 4.8f, 2.5f, 0.5f);
        s->F(FIELD_VELOCITY_Z)[s->I(5, 5, 7)] = 0.3f;
        s->o.GetFieldU16(FIELD_FLAGS)[s->I(4, 5, 6)] = VOXEL_SOURCE;
        s->o.GetFieldU16(FIELD_FLAGS)[s->I(6, 5, 9)] = VOXEL_OBSTACLE;
        s->o.vorticityAmount = 0.35f;
        scenetest::RecordingEffector keep;
        keep.rule = scenetest::RecordingEffector::Rule::Multiply;
        keep.amount = 1.0f;
        if (list) s->o.effectorLists[1] = MakeEffectorLink(&keep);
        s->o.TakeForceSettings();
        s->o.RunThreaded(2, [&](int t, int n) { s->o.ComputeVorticityMagnitude(t, n); });
        const float peak = s->PeakVorticity();
        float largest = 0.0f;
        for (float m : s->Field(FIELD_DIVERGENCE)) largest = std::max(largest, m);
        EXPECT_GE(largest, peak);
        s->o.RunThreaded(2, [&](int t, int n) { s->o.VorticityConfinement(t, n); });
        if (list) {
            EXPECT_GT(keep.scalarCalls.load(), 0);
            FreeEffectorLink(s->o.effectorLists[1]);
            s->o.effectorLists[1] = nullptr;
        }
        return s;
    };
    auto plain = run(false), listed = run(true);
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_DIVERGENCE})
        EXPECT_EQ(plain->Field(id), listed->Field(id)) << id;
    // Vorticity II's scale pass likewise.
    auto second = [](bool list) {
        auto s = std::make_unique<VortexScene>(11, 14);
        s->Tube(5.3f, 4.8f, 2.5f, 0.5f);
        s->F(FIELD_VELOCITY_Z)[s->I(5, 5, 7)] = 0.3f;
        s->o.GetFieldU16(FIELD_FLAGS)[s->I(4, 5, 6)] = VOXEL_SOURCE;
        s->o.GetFieldU16(FIELD_FLAGS)[s->I(6, 5, 9)] = VOXEL_OBSTACLE;
        s->o.vorticityType = VORTICITY_II;
        s->o.vorticityAmount = 0.35f;
        s->o.vorticityIIBase = 0.2f;
        scenetest::RecordingEffector keep;
        keep.rule = scenetest::RecordingEffector::Rule::Multiply;
        keep.amount = 1.0f;
        if (list) s->o.effectorLists[1] = MakeEffectorLink(&keep);
        s->o.TakeForceSettings();
        s->o.RunThreaded(2, [&](int t, int n) { s->o.VorticityConfinementII(t, n); });
        if (list) {
            EXPECT_GT(keep.scalarCalls.load(), 0);
            FreeEffectorLink(s->o.effectorLists[1]);
            s->o.effectorLists[1] = nullptr;
        }
        return s;
    };
    auto plainII = second(false), listedII = second(true);
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_DIVERGENCE})
        EXPECT_EQ(plainII->Field(id), listedII->Field(id)) << id;
    EXPECT_NE(plainII->Field(FIELD_VELOCITY_X), plain->Field(FIELD_VELOCITY_X));
    // The magnitude cell by cell, as written out here.
    auto fresh = std::make_unique<VortexScene>(11, 14);
    const int64_t sx = int64_t(fresh->g.ny) * fresh->g.nz, sy = fresh->g.nz;
    fresh->Tube(5.3f, 4.8f, 2.5f, 0.5f);
    fresh->F(FIELD_VELOCITY_Z)[fresh->I(5, 5, 7)] = 0.3f;
    fresh->o.GetFieldU16(FIELD_FLAGS)[fresh->I(6, 5, 9)] = VOXEL_OBSTACLE;
    fresh->o.TakeForceSettings();
    fresh->o.RunThreaded(2, [&](int t, int n) { fresh->o.ComputeVorticityMagnitude(t, n); });
    const float* u[3] = {fresh->F(FIELD_VELOCITY_X), fresh->F(FIELD_VELOCITY_Y), fresh->F(FIELD_VELOCITY_Z)};
    for (int x = 1; x < 10; ++x)
        for (int y = 1; y < 10; ++y)
            for (int z = 1; z < 13; ++z) {
                const int64_t i = fresh->I(x, y, z);
                const float w0 = u[2][i + sy] - u[2][i - sy] - u[1][i + 1] + u[1][i - 1];
                const float w1 = u[0][i + 1] - u[0][i - 1] - u[2][i + sx] + u[2][i - sx];
                const float w2 = u[1][i + sx] - u[1][i - sx] - u[0][i + sy] + u[0][i - sy];
                const float expected =
                    (x == 6 && y == 5 && z == 9) ? 0.0f : 0.5f * std::sqrt(w0 * w0 + w1 * w1 + w2 * w2);
                ASSERT_EQ(fresh->F(FIELD_DIVERGENCE)[i], expected) << x << ' ' << y << ' ' << z;
            }
}

}  // namespace KVR_UNITY_ID
