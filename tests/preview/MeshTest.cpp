// Meshes and the mesh registry: block layout, cleared meshes, sizes that do not fit,
// chains of any length, the registry's counts and its one-time index check.
#include <GL/glew.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DebugTrace.h"
#include "platform/Sanitizers.h"
#include "preview/Mesh.h"

namespace KVR_UNITY_ID {

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

/// A mesh that counts its destructions, to see which meshes a call deleted.
struct CountedMesh : PW_MESH {
    CountedMesh(int* deaths, unsigned vertices = 3, unsigned parts = 1)
        : PW_MESH(vertices, parts, Counts(1), kIdentity, SDBox()), deaths_(deaths)
    {
    }
    ~CountedMesh() override { ++*deaths_; }
    static const unsigned* Counts(unsigned first)
    {
        static unsigned counts[33];
        counts[0] = first;
        return counts;
    }
    int* deaths_;
};

std::string TracePath(const char* stem)
{
    return (std::filesystem::temp_directory_path() / (std::string(stem) + std::to_string(getpid()) + ".trace"))
        .string();
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct LayoutCase {
    const char* name;
    unsigned vertices;
    unsigned parts;
    std::vector<unsigned> triangles;
    bool usable;
    uint64_t bytes;        ///< storage block
    uint32_t indexCount;
};

// The block holds the vertices, then every part's normals, then every part's indices;
// a mesh that cannot be drawn is cleared and says so through GetBuffers.
TEST(Mesh, LayoutOrClearedMesh)
{
    const std::vector<LayoutCase> cases = {
        {"3 vertices, 1 part of 1 triangle", 3, 1, {1}, true, 84, 3},
        {"parts of 1, 0 and 2 triangles", 4, 3, {1, 0, 2}, true, 48 + 3 * 48 + 9 * 4, 9},
        {"counts past the part count are not counted", 3, 1, {1, 7, 7}, true, 84, 3},
        {"33 parts", 3, 33, std::vector<unsigned>(33, 1), true, 36 + 33 * 36 + 33 * 12, 99},
        {"34 parts", 3, 34, std::vector<unsigned>(33, 1), false, 0, 0},
        {"no parts", 3, 0, {1}, false, 0, 0},
        {"no vertices", 0, 1, {1}, false, 0, 0},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned counts[33] = {};
        std::copy(c.triangles.begin(), c.triangles.end(), counts);
        const float tm[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 5, 6, 7, 1};
        PW_MESH mesh(c.vertices, c.parts, counts, tm, SDBox({0, 0, 0}, {1, 1, 1}));
        SDPoint3* vertices = nullptr;
        SDPoint3** normals = nullptr;
        unsigned** indices = nullptr;
        ASSERT_EQ(mesh.GetBuffers(&vertices, &normals, &indices), c.usable);
        EXPECT_EQ(mesh.storage.byteSize, c.bytes);
        EXPECT_EQ(mesh.indexCount, c.indexCount);
        EXPECT_EQ(std::memcmp(mesh.GetTM(), tm, sizeof tm), 0);
        EXPECT_EQ(mesh.colour[0], 0.5f);
        EXPECT_EQ(mesh.colour[3], 1.0f);
        if (!c.usable) {
            EXPECT_EQ(mesh.vertexCount, 0u);
            EXPECT_EQ(mesh.partCount, 0u);
            for (unsigned p = 0; p < PW_MESH::kMaxParts; ++p)
                EXPECT_TRUE(mesh.triangleCounts[p] == 0 && !mesh.normals[p] && !mesh.indices[p]);
            continue;
        }
        const uint8_t* base = mesh.storage.data;
        ASSERT_EQ(reinterpret_cast<uint8_t*>(vertices), base);
        uint64_t normalAt = c.vertices * 12ull, indexAt = c.vertices * 12ull * (1 + c.parts);
        for (unsigned p = 0; p < c.parts; ++p) {
            EXPECT_EQ(reinterpret_cast<uint8_t*>(normals[p]) - base, static_cast<ptrdiff_t>(normalAt));
            EXPECT_EQ(reinterpret_cast<uint8_t*>(indices[p]) - base, static_cast<ptrdiff_t>(indexAt));
            normalAt += c.vertices * 12ull;
            indexAt += counts[p] * 12ull;
        }
        EXPECT_EQ(indexAt, c.bytes);  // the last index array ends the block
        // Every array can be written whole (ASan catches a block that is too small).
        std::memset(mesh.storage.data, 0xAB, mesh.storage.byteSize);
    }
}

// Counts that wrap in 32 bits or that one GL draw cannot address leave a cleared mesh,
// never a short block that later writes run past.
TEST(Mesh, SizesThatDoNotFitClearTheMesh)
{
    static_assert(sizeof(PW_MESH::triangleCounts[0]) == 4 && sizeof(PW_MESH::indexCount) == 4 &&
                      sizeof(PW_MESH::vertexCount) == 4,
                  "member widths are kept");
    struct Case {
        const char* name;
        unsigned vertices, parts, triangles;
    };
    const Case cases[] = {
        {"33 parts of 2^32 - 1 triangles wrap 32 bits", 3, 33, 0xFFFFFFFFu},
        {"index count 3 x 715827883 above 2^31 - 1", 3, 1, 715827883u},
        {"2^31 vertices", 0x80000000u, 1, 1},
        {"2^32 - 1 vertices", 0xFFFFFFFFu, 33, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned counts[33];
        std::fill(std::begin(counts), std::end(counts), c.triangles);
        PW_MESH mesh(c.vertices, c.parts, counts, kIdentity, SDBox());
        EXPECT_FALSE(mesh.GetBuffers(nullptr, nullptr, nullptr));
        EXPECT_EQ(mesh.indexCount, 0u);
        EXPECT_EQ(mesh.storage.byteSize, 0u);
    }
}

// Counts that fit but a block nobody can have (about 900 GB): a cleared mesh. A suite of
// its own, whose CTest entry hands the failed allocation back to the program under
// AddressSanitizer (tests/CMakeLists.txt), as an ordinary build's allocator does.
TEST(MeshNoMemory, NoStorageClearsTheMesh)
{
#if KVR_ASAN
    const char* options = std::getenv("ASAN_OPTIONS");
    ASSERT_TRUE(options && std::strstr(options, "allocator_may_return_null=1"))
        << "AddressSanitizer ends the program at a failed allocation unless ASAN_OPTIONS holds "
           "allocator_may_return_null=1, as the entry preview.MeshNoMemory gives it";
#endif
    unsigned counts[33];
    std::fill(std::begin(counts), std::end(counts), 1u);
    PW_MESH mesh(0x7FFFFFFFu, 33, counts, kIdentity, SDBox());
    EXPECT_FALSE(mesh.GetBuffers(nullptr, nullptr, nullptr));
    EXPECT_EQ(mesh.vertexCount, 0u);
    EXPECT_EQ(mesh.triangleCounts[0], 0u);
}

// A chain of 100,000 meshes is boxed and deleted by loops (recursion would overflow
// the stack long before), and boxes include exactly as box inclusion says.
TEST(Mesh, LongChainsAreBoxedAndDeletedWithoutRecursion)
{
    int deaths = 0;
    auto* head = new CountedMesh(&deaths);
    PW_MESH* tail = head;
    constexpr int kCount = 100000;
    for (int k = 1; k < kCount; ++k) {
        auto* m = new CountedMesh(&deaths, 0, 0);  // part-less: cleared
        m->worldBox = SDBox({float(k), 0, -float(k)}, {float(k) + 1, 1, 0});
        ASSERT_TRUE(tail->Add(m));
        tail = m;
    }
    EXPECT_FALSE(head->Add(nullptr));
    head->worldBox = SDBox({-1, -1, -1}, {0.5f, 0.5f, 0.5f});
    const SDBox box = head->GetWBBox();
    EXPECT_EQ(box.min, (SDPoint3{-1, -1, -float(kCount - 1)}));
    EXPECT_EQ(box.max, (SDPoint3{float(kCount), 1, 0.5f}));
    delete head;
    EXPECT_EQ(deaths, kCount);
}

// Three meshes: deleting the head deletes the chain; an empty head box takes the rest's
// box with its maximum raised by 2^-23.
TEST(Mesh, ChainOfThree)
{
    int deaths = 0;
    auto* a = new CountedMesh(&deaths);
    auto* b = new CountedMesh(&deaths);
    auto* c = new CountedMesh(&deaths);
    b->worldBox = SDBox({0, 0, 0}, {1, 1, 1});
    c->worldBox = SDBox({-2, 0.5f, 0}, {0.5f, 3, 0.5f});
    a->Add(b);
    a->Add(c);  // after the last, not after the head
    ASSERT_EQ(a->next, b);
    ASSERT_EQ(b->next, c);
    const SDBox box = a->GetWBBox();
    const float e = SDBox::kFirstIncludeExtent;
    EXPECT_EQ(box.min, (SDPoint3{-2, 0, 0}));
    EXPECT_EQ(box.max, (SDPoint3{1 + e, 3 + e, 1 + e}));
    delete a;
    EXPECT_EQ(deaths, 3);
}

// The 2D-map projection fits the chain's box into the clip cube as seen from the light.
TEST(Mesh, ProjectionFitsTheChainBoxFromTheLight)
{
    PW_MESH a(3, 1, CountedMesh::Counts(1), kIdentity, SDBox({-10, 0, 5}, {30, 20, 8}));
    auto* b = new PW_MESH(3, 1, CountedMesh::Counts(1), kIdentity, SDBox({0, -40, 0}, {5, 5, 50}));
    a.Add(b);
    SDMatrix3 light;
    const float s = std::sqrt(0.5f);
    light.SetRow(0, {s, s, 0});
    light.SetRow(1, {-s, s, 0});
    light.SetRow(2, {0, 0, 1});  // the light looks down -z
    const SDPoint3 eye{3, -7, 200};
    float out[16];
    a.Get2dmapProjMatrix(out, light, eye);
    const SDBox box = a.GetWBBox();
    float lo[3] = {2, 2, 2}, hi[3] = {-2, -2, -2};
    float nearestDepth = 0, nearestZ = -1e30f;
    for (int k = 0; k < 8; ++k) {
        const float p[3] = {(k & 1) ? box.max.x : box.min.x, (k & 2) ? box.max.y : box.min.y,
                            (k & 4) ? box.max.z : box.min.z};
        float clip[4];
        for (int r = 0; r < 4; ++r)
            clip[r] = out[r] * p[0] + out[4 + r] * p[1] + out[8 + r] * p[2] + out[12 + r];
        ASSERT_FLOAT_EQ(clip[3], 1.0f);
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], clip[a]);
            hi[a] = std::max(hi[a], clip[a]);
        }
        if (p[2] > nearestZ) {
            nearestZ = p[2];
            nearestDepth = clip[2];
        }
    }
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(lo[a], -1.0f, 1e-5f) << a;
        EXPECT_NEAR(hi[a], 1.0f, 1e-5f) << a;
    }
    EXPECT_NEAR(nearestDepth, -1.0f, 1e-5f);  // the top of the box faces the light
}

struct RegistryCase {
    const char* name;
    std::function<void(uint64_t key, int* deaths)> run;
    uint64_t count;  ///< the key's count afterwards
    int deaths;      ///< meshes deleted
};

// Insert, AddRef, Find and Release with their counts and deletions, keys unknown
// included; a chain offered again under its own key stays alive.
TEST(MeshRegistry, CountsAndDeletions)
{
    const std::vector<RegistryCase> cases = {
        {"insert", [](uint64_t key, int* d) { PW_MESHREGISTRY::Insert(key, new CountedMesh(d)); }, 1, 0},
        {"insert another chain under the key",
         [](uint64_t key, int* d) {
             auto* first = new CountedMesh(d);
             PW_MESHREGISTRY::Insert(key, first);
             PW_MESHREGISTRY::Insert(key, new CountedMesh(d));
             EXPECT_EQ(PW_MESHREGISTRY::Find(key), first);
         },
         2, 1},
        {"insert the registered chain again",
         [](uint64_t key, int* d) {
             auto* chain = new CountedMesh(d);
             chain->Add(new CountedMesh(d));
             PW_MESHREGISTRY::Insert(key, chain);
             PW_MESHREGISTRY::Insert(key, chain);
             EXPECT_EQ(PW_MESHREGISTRY::Find(key), chain);
             EXPECT_EQ(chain->GetWBBox().IsEmpty(), true);  // still a live chain (ASan)
         },
         2, 0},
        {"add a reference, release one",
         [](uint64_t key, int* d) {
             PW_MESHREGISTRY::Insert(key, new CountedMesh(d));
             PW_MESHREGISTRY::AddRef(key);
             PW_MESHREGISTRY::AddRef(key);
             PW_MESHREGISTRY::Release(key);
         },
         2, 0},
        {"release the last reference",
         [](uint64_t key, int* d) {
             auto* chain = new CountedMesh(d);
             chain->Add(new CountedMesh(d));
             PW_MESHREGISTRY::Insert(key, chain);
             PW_MESHREGISTRY::Release(key);
             EXPECT_EQ(PW_MESHREGISTRY::Find(key), nullptr);
         },
         0, 2},
        {"unknown key",
         [](uint64_t key, int*) {
             PW_MESHREGISTRY::AddRef(key);
             PW_MESHREGISTRY::Release(key);
             EXPECT_EQ(PW_MESHREGISTRY::Find(key), nullptr);
         },
         0, 0},
    };
    uint64_t previous = PW_MESHREGISTRY::NewKey();
    EXPECT_GE(previous, 1u);
    for (const RegistryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t key = PW_MESHREGISTRY::NewKey();
        EXPECT_EQ(key, previous + 1);
        previous = key;
        int deaths = 0;
        c.run(key, &deaths);
        EXPECT_EQ(PW_MESHREGISTRY::Count(key), c.count);
        EXPECT_EQ(deaths, c.deaths);
        while (PW_MESHREGISTRY::Count(key) > 0)
            PW_MESHREGISTRY::Release(key);
    }
}

// A part that names a vertex out of range is given 0 triangles when its chain is
// registered, with a trace entry naming the mesh and the part; the other parts keep
// theirs.
TEST(MeshRegistry, OutOfRangeIndicesEmptyTheirPart)
{
    const std::string trace = TracePath("mesh_indices");
    ASSERT_TRUE(GPUPWDBG_SetFile(trace.c_str()));
    const unsigned counts[33] = {1, 2};
    auto* head = new PW_MESH(3, 1, counts, kIdentity, SDBox());
    auto* second = new PW_MESH(3, 2, counts, kIdentity, SDBox());
    head->Add(second);
    SDPoint3** normals;
    unsigned** indices;
    ASSERT_TRUE(head->GetBuffers(nullptr, &normals, &indices));
    const unsigned good[3] = {0, 1, 2};
    std::memcpy(indices[0], good, sizeof good);
    ASSERT_TRUE(second->GetBuffers(nullptr, &normals, &indices));
    std::memcpy(indices[0], good, sizeof good);
    const unsigned bad[6] = {0, 1, 2, 2, 1, 3};  // vertex 3 of 3
    std::memcpy(indices[1], bad, sizeof bad);
    const uint64_t key = PW_MESHREGISTRY::NewKey();
    PW_MESHREGISTRY::Insert(key, head);
    GPUPWDBG_SetFile(nullptr);
    EXPECT_EQ(head->triangleCounts[0], 1u);
    EXPECT_EQ(second->triangleCounts[0], 1u);
    EXPECT_EQ(second->triangleCounts[1], 0u);
    EXPECT_EQ(second->indexCount, 3u);
    EXPECT_NE(ReadAll(trace).find("0x0E 0x01 0x03 0x00000101"), std::string::npos) << ReadAll(trace);
    PW_MESHREGISTRY::Release(key);
    std::filesystem::remove(trace);
}

// The chains still registered when the process ends are deleted by its exit handler.
TEST(MeshRegistryDeathTest, ChainsAreDeletedAtExit)
{
    // Re-run the program for the child: a forked copy of a process with threads may
    // hang in exit handlers that wait for threads it does not have.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string trace = (std::filesystem::temp_directory_path() / "mesh_exit_registry.trace").string();
    EXPECT_EXIT(
        {
            std::filesystem::remove(trace);
            GPUPWDBG_SetFile(trace.c_str());
            auto* chain = new PW_MESH(3, 1, CountedMesh::Counts(1), kIdentity, SDBox());
            chain->Add(new PW_MESH(3, 1, CountedMesh::Counts(1), kIdentity, SDBox()));
            PW_MESHREGISTRY::Insert(PW_MESHREGISTRY::NewKey(), chain);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
    const std::string text = ReadAll(trace);
    const size_t exitAt = text.find("0x0E 0x05 0x01");
    ASSERT_NE(exitAt, std::string::npos) << text;
    // Two destructor entries of class 15 after the handler began.
    size_t at = exitAt, destructors = 0;
    while ((at = text.find("0x0F 0x02 0x02", at + 1)) != std::string::npos)
        ++destructors;
    EXPECT_EQ(destructors, 2u) << text;
    std::filesystem::remove(trace);
}

}  // namespace KVR_UNITY_ID
