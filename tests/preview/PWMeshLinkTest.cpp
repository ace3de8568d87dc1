// The scene data's meshes through the real registry: a host's chain is registered
// under a new key, copies of a state share it by reference, and it is deleted once,
// when the last state holding it goes; a chain without vertices is not registered.
#include <gtest/gtest.h>

#include "PWFixture.h"
#include "preview/Mesh.h"
#include "preview/PWMeshLink.h"
#include "preview/PWRenderState.h"

namespace KVR_UNITY_ID {

using pwtest::FakeSource;

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct CountedMesh : PW_MESH {
    CountedMesh(int* deaths, unsigned vertices) : PW_MESH(vertices, 1, Counts(), kIdentity, SDBox()), deaths_(deaths) {}
    ~CountedMesh() override { ++*deaths_; }
    static const unsigned* Counts()
    {
        static const unsigned counts[33] = {1};
        return counts;
    }
    int* deaths_;
};

TEST(PWMeshLink, CopiesShareTheRegisteredChainUntilBothStatesAreGone)
{
    int deaths = 0;
    PW_MESH* head = nullptr;
    int64_t key = -1;
    {
        auto* source = new FakeSource;
        auto* a = new PW_RENDER_STATE(KVRPW_STATE::AccessorDefault, source);
        source->makeChain = [&deaths, &head] {
            head = new CountedMesh(&deaths, 3);
            head->Add(new CountedMesh(&deaths, 4));
            return head;
        };
        a->sceneData.UpdateMeshes(*a, true);
        key = a->sceneData.registeredMeshKey;
        ASSERT_GE(key, 1);
        EXPECT_EQ(PWGetMeshLink().chainVertexCount(head), 7u) << "summed along the chain";
        EXPECT_EQ(PW_MESHREGISTRY::Find(static_cast<uint64_t>(key)), head);
        EXPECT_EQ(PW_MESHREGISTRY::Count(static_cast<uint64_t>(key)), 1u);
        EXPECT_GT(PW_MESHREGISTRY::NewKey(), static_cast<uint64_t>(key)) << "keys come from the registry's counter";

        auto* b = new PW_RENDER_STATE(KVRPW_STATE::AccessorDefault, new FakeSource);
        b->CopyFrom(*a);
        EXPECT_EQ(b->sceneData.registeredMeshKey, key);
        EXPECT_EQ(PW_MESHREGISTRY::Count(static_cast<uint64_t>(key)), 2u);
        b->CopyFrom(*a);  // copying the same chain again keeps the count
        EXPECT_EQ(PW_MESHREGISTRY::Count(static_cast<uint64_t>(key)), 2u);

        delete a;
        EXPECT_EQ(deaths, 0);
        EXPECT_EQ(PW_MESHREGISTRY::Find(static_cast<uint64_t>(key)), head);
        delete b;
    }
    EXPECT_EQ(deaths, 2) << "both meshes of the chain deleted";
    EXPECT_EQ(PW_MESHREGISTRY::Count(static_cast<uint64_t>(key)), 0u);
    EXPECT_EQ(PW_MESHREGISTRY::Find(static_cast<uint64_t>(key)), nullptr);
}

TEST(PWMeshLink, AChainWithoutVerticesIsDeletedAtOnce)
{
    int deaths = 0;
    auto* source = new FakeSource;
    PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, source);
    source->makeChain = [&deaths] {
        auto* head = new CountedMesh(&deaths, 0);  // cleared: no vertices
        head->Add(new CountedMesh(&deaths, 0));
        return head;
    };
    s.sceneData.UpdateMeshes(s, true);
    EXPECT_EQ(s.sceneData.registeredMeshKey, -1);
    EXPECT_EQ(deaths, 2);
}

}  // namespace KVR_UNITY_ID
