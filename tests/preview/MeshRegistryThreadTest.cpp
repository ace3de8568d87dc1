// The mesh registry under concurrent holders: the lock keeps every count exact, and a
// chain is deleted once, by the last release, whichever thread makes it.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "preview/Mesh.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Counts its destructions in an atomic, because the last release, and with it the delete, can
// happen on any thread.
struct CountedMesh : PW_MESH {
    // A mesh with no vertices and no parts, so a null counts pointer is passed.
    explicit CountedMesh(std::atomic<int>* deaths) : PW_MESH(0, 0, nullptr, kIdentity, SDBox()), deaths_(deaths) {}
    ~CountedMesh() override { ++*deaths_; }
    std::atomic<int>* deaths_;
};

TEST(MeshRegistryThread, ConcurrentReferencesKeepCountsExact)
{
    RunBounded([] {
        constexpr int kThreads = 4, kRounds = 5000;
        std::atomic<int> deaths{0};
        const uint64_t shared = PW_MESHREGISTRY::NewKey();
        auto* chain = new CountedMesh(&deaths);
        // The shared key starts with the single reference from this Insert.
        PW_MESHREGISTRY::Insert(shared, chain);
        // Each thread has its own key, so its private chains never meet another thread's.
        std::vector<uint64_t> own(kThreads);
        for (uint64_t& key : own)
            key = PW_MESHREGISTRY::NewKey();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int r = 0; r < kRounds; ++r) {
                    // Each round adds two references, by AddRef and by inserting the same chain
                    // again, then releases two. The shared count therefore returns to 1 and the
                    // chain is never deleted.
                    PW_MESHREGISTRY::AddRef(shared);
                    if (PW_MESHREGISTRY::Find(shared) != chain)
                        ADD_FAILURE() << "the shared chain went missing";
                    PW_MESHREGISTRY::Insert(shared, chain);  // the same chain: one more reference
                    PW_MESHREGISTRY::Release(shared);
                    PW_MESHREGISTRY::Release(shared);
                    // A new chain is inserted and released once per round, so each is deleted
                    // within its round: 4 * 5000 = 20000 deaths in all.
                    PW_MESHREGISTRY::Insert(own[t], new CountedMesh(&deaths));
                    PW_MESHREGISTRY::Release(own[t]);
                }
            });
        for (std::thread& th : threads)
            th.join();
        EXPECT_EQ(PW_MESHREGISTRY::Count(shared), 1u);
        EXPECT_EQ(deaths.load(), kThreads * kRounds);
        // Releasing the last reference deletes the shared chain, making 20001 deaths, and removes
        // the key.
        PW_MESHREGISTRY::Release(shared);
        EXPECT_EQ(deaths.load(), kThreads * kRounds + 1);
        EXPECT_EQ(PW_MESHREGISTRY::Find(shared), nullptr);
    });
}

}  // namespace KVR_UNITY_ID
