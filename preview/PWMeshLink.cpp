#include "preview/PWMeshLink.h"

#include <atomic>

namespace {

PWMeshLink g_link;
std::atomic<uint64_t> g_runningKey{0};

}  // namespace

void PWSetMeshLink(const PWMeshLink& link) { g_link = link; }

const PWMeshLink& PWGetMeshLink() { return g_link; }

uint64_t PWNextMeshKey() { return g_runningKey.fetch_add(1, std::memory_order_relaxed) + 1; }
