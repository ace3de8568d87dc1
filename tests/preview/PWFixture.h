// Helpers of the preview-core tests: a data source whose answers a test sets, and a
// counting double of the mesh registry.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "preview/Buffer3D.h"
#include "preview/PWDataSource.h"
#include "preview/PWMeshLink.h"
#include "preview/PWState.h"

namespace pwtest {

/// A data source whose Update and sampling a test supplies; counts what it was asked.
class FakeSource : public GPUPWDataSource {
public:
    // Passes false to the base constructor.
    FakeSource() : GPUPWDataSource(false) {}

    // Used by Update with State(), the pending flags and the extra pointer; if it is unset, Update
    // returns 0.
    std::function<int32_t(KVRPW_STATE&, uint32_t pending, bool* extra)> update;
    std::function<void(int32_t record, float* weight, SDPoint3* point)> sampleValue;
    std::function<void(int32_t record, float* weight, SDPoint3* point)> sampleDeformed;
    std::function<PW_MESH*()> makeChain;
    bool meshesChanged = false;
    bool shaderParamsOk = true;
    // Counts of BeginUpdate, EndUpdate and GetMeshes calls.
    int begins = 0, ends = 0, getMeshes = 0;
    // Atomic so that counts from concurrent sampling callers are not lost; relaxed order is enough
    // for plain counts.
    std::atomic<int64_t> valueCalls{0}, deformedCalls{0};

    // Always reports success; the hook, if set, may fill the weight and point.
    bool SampleDeformed(int32_t record, float* weight, SDPoint3* point) override
    {
        deformedCalls.fetch_add(1, std::memory_order_relaxed);
        if (sampleDeformed) sampleDeformed(record, weight, point);
        return true;
    }
    bool SampleValue(int32_t record, float* weight, SDPoint3* point) override
    {
        valueCalls.fetch_add(1, std::memory_order_relaxed);
        if (sampleValue) sampleValue(record, weight, point);
        return true;
    }
    bool MeshesChanged(const PWSceneItems&, int32_t, bool, int32_t*) override { return meshesChanged; }
    // Without makeChain the chain pointer is left as the caller passed it.
    void GetMeshes(const PWSceneItems&, int32_t, bool, PW_MESH** chain) override
    {
        ++getMeshes;
        if (makeChain) *chain = makeChain();
    }
    int32_t Update(float, float, uint32_t pending, bool* extra) override
    {
        return update ? update(*State(), pending, extra) : 0;
    }
    /// Marks element (5, 7) with (1, 2, 3, 4) so an upload can be recognised.
    bool GetShaderParams(KVRBUF3DBase& table, int32_t, bool) override
    {
        // The table must hold at least 6 x 8 elements of 16 bytes (four floats) for element (5, 7,
        // 0) to exist. shaderParamsOk is returned even when the table is too small to be marked.
        if (shaderParamsOk && table.nx > 5 && table.ny > 7 && table.elementSize == 16) {
            const float mark[4] = {1.0f, 2.0f, 3.0f, 4.0f};
            std::memcpy(table.Element(5, 7, 0), mark, sizeof(mark));
        }
        return shaderParamsOk;
    }
    void BeginUpdate(float) override { ++begins; }
    void EndUpdate(float) override { ++ends; }
    void HostSlot9() override {}
    void HostSlot10() override {}
};

/// A registry double: chains are heap ints (their vertex count), counted references.
struct CountingRegistry {
    // A function-local singleton, so that the captureless lambdas in Install can reach it.
    static CountingRegistry& Get()
    {
        static CountingRegistry r;
        return r;
    }
    std::mutex lock;
    // Maps a key to its chain pointer and its reference count.
    std::map<uint64_t, std::pair<int*, int64_t>> entries;
    int destroyed = 0;

    // A chain is a heap int holding its vertex count, which chainVertexCount reads back.
    static PW_MESH* MakeChain(int vertices) { return reinterpret_cast<PW_MESH*>(new int(vertices)); }
    // Replaces the mesh link with lambdas over the singleton. insert sets the count to 1,
    // replacing any entry under that key. addRef and release ignore unknown keys. A release that
    // reaches 0 deletes the chain, counts it as destroyed and erases the entry.
    static void Install()
    {
        PWMeshLink link;
        link.chainVertexCount = [](const PW_MESH* c) { return static_cast<uint64_t>(*reinterpret_cast<const int*>(c)); };
        link.destroyChain = [](PW_MESH* c) {
            ++Get().destroyed;
            delete reinterpret_cast<int*>(c);
        };
        link.insert = [](uint64_t key, PW_MESH* c) {
            std::lock_guard<std::mutex> g(Get().lock);
            Get().entries[key] = {reinterpret_cast<int*>(c), 1};
        };
        link.addRef = [](uint64_t key) {
            std::lock_guard<std::mutex> g(Get().lock);
            auto it = Get().entries.find(key);
            if (it != Get().entries.end()) ++it->second.second;
        };
        link.release = [](uint64_t key) {
            std::lock_guard<std::mutex> g(Get().lock);
            auto it = Get().entries.find(key);
            if (it == Get().entries.end()) return;
            if (--it->second.second == 0) {
                ++Get().destroyed;
                delete it->second.first;
                Get().entries.erase(it);
            }
        };
        link.find = [](uint64_t key) -> PW_MESH* {
            std::lock_guard<std::mutex> g(Get().lock);
            auto it = Get().entries.find(key);
            return it == Get().entries.end() ? nullptr : reinterpret_cast<PW_MESH*>(it->second.first);
        };
        PWSetMeshLink(link);
    }
    // Restores the registry-backed link.
    static void Uninstall() { PWSetMeshLink(PWRegistryMeshLink()); }
    // Returns 0 for a key that is not present.
    int64_t Count(int64_t key)
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = entries.find(static_cast<uint64_t>(key));
        return it == entries.end() ? 0 : it->second.second;
    }
};

/// A zero-initialised volume record array of `count` (malloc'd, as the state owns it).
inline PW_VolumeRecord* NewRecords(size_t count)
{
    // calloc zeroes every record.
    auto* r = static_cast<PW_VolumeRecord*>(std::calloc(count, sizeof(PW_VolumeRecord)));
    return r;
}

}  // namespace pwtest
