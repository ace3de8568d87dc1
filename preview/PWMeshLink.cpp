/*
 * Holds the process-wide mesh table in g_link, which starts as the registry table and is replaced
 * by copying when PWSetMeshLink is called. Every caller reads the table through PWGetMeshLink.
 */
#include "preview/PWMeshLink.h"

#include "preview/Mesh.h"

namespace {

uint64_t ChainVertexCount(const PW_MESH* head)
{
    uint64_t sum = 0;
    // Walks the chain by next pointers, so a null head sums to 0.
    for (const PW_MESH* m = head; m; m = m->next) sum += m->vertexCount;
    return sum;
}

// A mesh's destructor deletes the rest of its chain.
void DestroyChain(PW_MESH* head) { delete head; }

PWMeshLink RegistryLink()
{
    PWMeshLink link;
    link.chainVertexCount = &ChainVertexCount;
    link.destroyChain = &DestroyChain;
    link.insert = &PW_MESHREGISTRY::Insert;
    link.addRef = &PW_MESHREGISTRY::AddRef;
    link.release = &PW_MESHREGISTRY::Release;
    link.find = &PW_MESHREGISTRY::Find;
    return link;
}

// Set during static initialisation. PWSetMeshLink copies the caller's table in by value, so that
// table need not outlive the call.
PWMeshLink g_link = RegistryLink();

}  // namespace

void PWSetMeshLink(const PWMeshLink& link) { g_link = link; }

const PWMeshLink& PWGetMeshLink() { return g_link; }

PWMeshLink PWRegistryMeshLink() { return RegistryLink(); }

uint64_t PWNextMeshKey() { return PW_MESHREGISTRY::NewKey(); }
