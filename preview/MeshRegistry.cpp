// The process-wide registry of mesh chains (PW_MESHREGISTRY).
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/DebugTrace.h"
#include "preview/Mesh.h"

namespace {

constexpr uint8_t kTraceClass = 14;
constexpr uint8_t kOpInsert = 1, kOpAddRef = 2, kOpFind = 3, kOpRelease = 4, kOpExit = 5;

struct Entry {
    PW_MESH* chain = nullptr;
    uint64_t count = 0;
};

struct Registry {
    std::mutex lock;
    std::map<uint64_t, Entry> entries;
    bool closed = false;  ///< after the exit handler: nothing is registered any more
};

std::atomic<uint64_t> g_lastKey{0};

void ReleaseAtExit();

// Made on the first registry call; the exit handler deletes the chains it still holds.
// The registry object itself stays, so a late call from another exit path finds a
// closed, empty registry instead of freed memory.
Registry& TheRegistry()
{
    static Registry* registry = [] {
        auto* made = new Registry;
        std::atexit(ReleaseAtExit);
        return made;
    }();
    return *registry;
}

void ReleaseAtExit()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    GPUPWDBG_Log(kTraceClass, kOpExit, 1, 0xE51);
    for (auto& [key, entry] : r.entries) {
        delete entry.chain;
        entry.chain = nullptr;
    }
    r.entries.clear();
    r.closed = true;
    GPUPWDBG_Log(kTraceClass, kOpExit, 2, 0xE52);
}

// Gives every part whose indices name a vertex out of range 0 triangles: GL would
// read past the vertex buffer while drawing it. Each chain is checked once, when it is
// registered; registered chains never change.
void CheckIndices(PW_MESH* chain)
{
    uint32_t ordinal = 0;
    for (PW_MESH* m = chain; m; m = m->next, ++ordinal) {
        for (uint32_t p = 0; p < m->partCount && p < PW_MESH::kMaxParts; ++p) {
            const uint32_t* idx = m->indices[p];
            const uint64_t n = uint64_t{m->triangleCounts[p]} * 3;
            bool inRange = idx != nullptr || n == 0;
            for (uint64_t k = 0; inRange && k < n; ++k)
                inRange = idx[k] < m->vertexCount;
            if (inRange)
                continue;
            m->indexCount -= static_cast<uint32_t>(n);
            m->triangleCounts[p] = 0;
            GPUPWDBG_Log(kTraceClass, kOpInsert, 3, (ordinal << 8) | p);
        }
    }
}

}  // namespace

uint64_t PW_MESHREGISTRY::NewKey()
{
    return ++g_lastKey;
}

void PW_MESHREGISTRY::Insert(uint64_t key, PW_MESH* chain)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    GPUPWDBG_Log(kTraceClass, kOpInsert, 1, 0xE11);
    auto found = r.entries.find(key);
    if (found != r.entries.end()) {
        ++found->second.count;
        // The chain already under this key is in use by every holder of the key.
        if (chain != found->second.chain)
            delete chain;
    } else if (r.closed) {
        delete chain;
    } else {
        CheckIndices(chain);
        r.entries[key] = Entry{chain, 1};
    }
    GPUPWDBG_Log(kTraceClass, kOpInsert, 2, 0xE12);
}

void PW_MESHREGISTRY::AddRef(uint64_t key)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    GPUPWDBG_Log(kTraceClass, kOpAddRef, 1, 0xE21);
    auto found = r.entries.find(key);
    if (found != r.entries.end())
        ++found->second.count;
    GPUPWDBG_Log(kTraceClass, kOpAddRef, 2, 0xE22);
}

PW_MESH* PW_MESHREGISTRY::Find(uint64_t key)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    GPUPWDBG_Log(kTraceClass, kOpFind, 1, 0xE31);
    auto found = r.entries.find(key);
    PW_MESH* chain = found != r.entries.end() ? found->second.chain : nullptr;
    GPUPWDBG_Log(kTraceClass, kOpFind, 2, 0xE32);
    return chain;
}

void PW_MESHREGISTRY::Release(uint64_t key)
{
    Registry& r = TheRegistry();
    PW_MESH* doomed = nullptr;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        GPUPWDBG_Log(kTraceClass, kOpRelease, 1, 0xE41);
        auto found = r.entries.find(key);
        if (found != r.entries.end() && --found->second.count == 0) {
            doomed = found->second.chain;
            r.entries.erase(found);
        }
        GPUPWDBG_Log(kTraceClass, kOpRelease, 2, 0xE42);
    }
    delete doomed;  // no other holder is left; a long chain need not hold the lock
}

uint64_t PW_MESHREGISTRY::Count(uint64_t key)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto found = r.entries.find(key);
    return found != r.entries.end() ? found->second.count : 0;
}
