// The object's effector lists: links, the walkers the stages call, and the release at
// the end of a simulation.
//
// The walkers start at a list's head link and skip links without an effector, so a
// stage hands them the head as it is (null included) instead of calling the head's
// effector itself.
#include <new>

#include "core/SmokeDynamicsMem.h"
#include "sources/SceneNodes.h"

EffectorListNode* MakeEffectorLink(vfEffector* effector, EffectorListNode* next)
{
    auto* link = new (std::nothrow) EffectorListNode;
    if (link == nullptr) return nullptr;
    link->effector = effector;
    link->next = next;
    return link;
}

void FreeEffectorLink(EffectorListNode* link) { delete link; }

int FreeEffectorList(EffectorListNode* link)
{
    if (link == nullptr) return 0;
    // Iteratively, so a long list cannot exhaust the stack; links are released from
    // the first after the given one on (the order is not observable).
    EffectorListNode* next = link->next;
    link->next = nullptr;
    link->effector = nullptr;
    while (next != nullptr) {
        EffectorListNode* after = next->next;
        delete next;
        next = after;
    }
    return 0;
}

void ApplyEffectorsScalar(const EffectorListNode* link, const VoxelDataIN* in, float* value)
{
    for (; link != nullptr; link = link->next)
        if (link->effector != nullptr) link->effector->ApplyScalar(in, value);
}

void ApplyEffectorsColor(const EffectorListNode* link, const VoxelDataIN* in, float* rgb)
{
    for (; link != nullptr; link = link->next)
        if (link->effector != nullptr) link->effector->ApplyColor(in, rgb);
}

void ApplyEffectorsVector(const EffectorListNode* link, const VoxelDataIN* in, float* x, float* y, float* z)
{
    for (; link != nullptr; link = link->next)
        if (link->effector != nullptr) link->effector->ApplyVector(in, x, y, z);
}

int SmokeDynamicsMem::FreeEffectorLists()
{
    for (EffectorListNode*& head : effectorLists) {
        if (head == nullptr) continue;
        FreeEffectorList(head);
        delete head;
        head = nullptr;
    }
    return 0;
}
