/*
 * Wraps texture creation and deletion, and renderer lifetimes, in process-wide atomic counters
 * that any thread can read.
 */
#include "preview/PWSceneTextures.h"

#include <GL/glew.h>

#include <atomic>

namespace {

std::atomic<int64_t> g_liveTextures{0};
std::atomic<int64_t> g_liveRenderers{0};

}  // namespace

int64_t PWLiveSceneTextures() { return g_liveTextures.load(); }

int64_t PWLiveSceneRenderers() { return g_liveRenderers.load(); }

void PWCountSceneRenderer(int delta) { g_liveRenderers.fetch_add(delta); }

uint32_t PWAdoptSceneTexture(uint32_t name)
{
    if (name) g_liveTextures.fetch_add(1);
    return name;
}

uint32_t PWGenSceneTexture()
{
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name) g_liveTextures.fetch_add(1);
    return name;
}

void PWDeleteSceneTexture(uint32_t* name)
{
    // A zero name is skipped and the name is zeroed after deletion, so a second call neither
    // deletes nor uncounts again.
    if (!*name) return;
    const GLuint n = *name;
    glDeleteTextures(1, &n);
    g_liveTextures.fetch_sub(1);
    *name = 0;
}
