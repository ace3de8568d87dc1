// How the scene data reaches the shadow-casting mesh chains and their registry.
//
// A chain fetched from the host is shared by a pipeline's states, their copies and
// the GL threads through a process-wide registry under a key with a reference count.
// The scene data talks to chains and registry only through this table, so it does not
// depend on how meshes are stored; the table starts out pointing at the registry, and
// tests install counting doubles.
#pragma once

#include <cstdint>

#include "platform/Export.h"

class PW_MESH;

struct PWMeshLink {
    /// Sum of the vertex counts along the chain.
    uint64_t (*chainVertexCount)(const PW_MESH* head) = nullptr;
    /// Deletes a whole chain.
    void (*destroyChain)(PW_MESH* head) = nullptr;
    /// Registers a chain under a new key with count 1.
    void (*insert)(uint64_t key, PW_MESH* head) = nullptr;
    void (*addRef)(uint64_t key) = nullptr;
    /// Count - 1; at 0 the chain is deleted and the key removed.
    void (*release)(uint64_t key) = nullptr;
    PW_MESH* (*find)(uint64_t key) = nullptr;
};

/// The table the process starts with: the mesh registry (PW_MESHREGISTRY) and chains
/// of PW_MESH. Tests that install doubles put this back afterwards.
KVR_API PWMeshLink PWRegistryMeshLink();

/// Installs the table (every member may be null: that step is then skipped; a chain
/// that cannot be counted counts as empty). Not to be changed while a render runs.
KVR_API void PWSetMeshLink(const PWMeshLink& link);
KVR_API const PWMeshLink& PWGetMeshLink();

/// The registry's next key (PW_MESHREGISTRY::NewKey).
KVR_API uint64_t PWNextMeshKey();
