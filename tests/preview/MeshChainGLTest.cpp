// Chains of meshes drawn with the geometry renderer: the drawing order, chains of any
// length, and parts whose indices name vertices out of range.
#include <GL/glew.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gl/GLContext.h"
#include "gl/ZQGLGeometry.h"
#include "preview/Mesh.h"

namespace KVR_UNITY_ID {

constexpr int kSize = 64;
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

/// A mesh of the quads x0..x1 (one part each) over y -1..1 at z = 0, facing +z.
PW_MESH* QuadMesh(const std::vector<std::pair<float, float>>& quads, const float colour[3])
{
    unsigned counts[33] = {};
    for (size_t q = 0; q < quads.size(); ++q)
        counts[q] = 2;
    auto* mesh = new PW_MESH(static_cast<unsigned>(4 * quads.size()), static_cast<unsigned>(quads.size()), counts,
                             kIdentity, SDBox({-1, -1, 0}, {1, 1, 0}));
    SDPoint3* vertices;
    SDPoint3** normals;
    unsigned** indices;
    EXPECT_TRUE(mesh->GetBuffers(&vertices, &normals, &indices));
    for (size_t q = 0; q < quads.size(); ++q) {
        const auto [x0, x1] = quads[q];
        const SDPoint3 corners[4] = {{x0, -1, 0}, {x1, -1, 0}, {x1, 1, 0}, {x0, 1, 0}};
        std::memcpy(vertices + 4 * q, corners, sizeof corners);
        const unsigned base = static_cast<unsigned>(4 * q);
        const unsigned tri[6] = {base, base + 1, base + 2, base, base + 2, base + 3};
        std::memcpy(indices[q], tri, sizeof tri);
    }
    for (size_t p = 0; p < quads.size(); ++p)
        for (size_t v = 0; v < 4 * quads.size(); ++v)
            normals[p][v] = {0, 0, 1};
    std::memcpy(mesh->colour, colour, 3 * sizeof(float));
    return mesh;
}

class MeshChainGLTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(context.Create(kSize, kSize), 0);
        ASSERT_EQ(context.Resize(kSize, kSize), 0);
        glViewport(0, 0, kSize, kSize);
        geometry = std::make_unique<ZQGLGeometry>(&chain);
        ASSERT_FALSE(chain.set) << chain.message;
        // One white light straight down, no shadows: a mesh shows its own colour.
        ZQGLLightBlock block = ZQGLDefaultLightBlock;
        block.nlights = 1;
        block.lights[0].type = 2;
        block.lights[0].dirW[0] = 0;
        block.lights[0].dirW[2] = -1;
        ZQGLSetPolyParams(geometry.get(), false, 1.0f, nullptr, nullptr, nullptr, &block, 0, 0);
        glClearColor(0, 0, 0, 1);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    /// Red, green and blue of pixel (x, y).
    std::vector<int> Pixel(int x, int y)
    {
        unsigned char rgba[4];
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        return {rgba[0], rgba[1], rgba[2]};
    }

    PW_GLCONTEXT context;
    ZQGLError chain;
    std::unique_ptr<ZQGLGeometry> geometry;
};

// The chain is drawn from its tail to its head: with equal depths and LESS the tail's
// colour stays.
TEST_F(MeshChainGLTest, DrawsFromTailToHead)
{
    const float red[3] = {1, 0, 0}, green[3] = {0, 1, 0};
    PW_MESH* head = QuadMesh({{-1, 1}}, red);
    head->Add(QuadMesh({{-1, 1}}, green));
    head->DrawChain(geometry.get(), &chain);
    EXPECT_FALSE(chain.set) << chain.message;
    EXPECT_EQ(Pixel(kSize / 2, kSize / 2), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(glIsEnabled(GL_CULL_FACE), GL_FALSE);  // culling is off again afterwards
    delete head;
}

// A drawable mesh followed by 100,000 part-less meshes: drawn, boxed and deleted
// without recursion, the part-less ones drawing nothing and reporting nothing.
TEST_F(MeshChainGLTest, HundredThousandPartlessMeshes)
{
    const float white[3] = {1, 1, 1};
    PW_MESH* head = QuadMesh({{-1, 0}}, white);
    PW_MESH* tail = head;
    const unsigned none[33] = {};
    for (int k = 0; k < 100000; ++k) {
        auto* m = new PW_MESH(0, 0, none, kIdentity, SDBox({float(k), 0, 0}, {float(k) + 1, 1, 1}));
        tail->Add(m);
        tail = m;
    }
    head->DrawChain(geometry.get(), &chain);
    EXPECT_FALSE(chain.set) << chain.message;
    EXPECT_EQ(Pixel(kSize / 4, kSize / 2), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(Pixel(3 * kSize / 4, kSize / 2), (std::vector<int>{0, 0, 0}));
    const SDBox box = head->GetWBBox();
    EXPECT_EQ(box.min, (SDPoint3{-1, -1, 0}));
    EXPECT_EQ(box.max, (SDPoint3{100000, 1, 1}));
    delete head;
}

// A registered mesh whose second part names vertex 8 of 8 draws its first part only:
// the bad part never reaches glDrawElements, which would read past the vertex buffer.
TEST_F(MeshChainGLTest, PartWithIndexOutOfRangeIsNotDrawn)
{
    const float white[3] = {1, 1, 1};
    PW_MESH* mesh = QuadMesh({{-1, 0}, {0, 1}}, white);
    mesh->indices[1][5] = 8;
    const uint64_t key = PW_MESHREGISTRY::NewKey();
    PW_MESHREGISTRY::Insert(key, mesh);
    PW_MESH* found = PW_MESHREGISTRY::Find(key);
    ASSERT_EQ(found, mesh);
    EXPECT_EQ(found->triangleCounts[1], 0u);
    found->DrawChain(geometry.get(), &chain);
    EXPECT_FALSE(chain.set) << chain.message;
    EXPECT_EQ(Pixel(kSize / 4, kSize / 2), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(Pixel(3 * kSize / 4, kSize / 2), (std::vector<int>{0, 0, 0}));
    PW_MESHREGISTRY::Release(key);
}

}  // namespace KVR_UNITY_ID
