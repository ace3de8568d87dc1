// Operations whose bodies are not built yet: each throws a VfError naming itself.
// Sorted by table position, helpers last; delete a line when its body lands.
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

int SmokeDynamicsMem::FreeEffectorLists() { ThrowNotAvailable(L"SmokeDynamicsMem::FreeEffectorLists"); }  // 53
int SmokeDynamicsMem::ApplySources(int, KVRStatusWindow*, INode*) { ThrowNotAvailable(L"SmokeDynamicsMem::ApplySources"); }  // 68
int SmokeDynamicsMem::ApplyObject(ApplyBaseKVRObject*, int) { ThrowNotAvailable(L"SmokeDynamicsMem::ApplyObject"); }  // 106
int SmokeDynamicsMem::ApplyBoxSource(ApplyBaseKVRSource*, INode*, const SDMatrix3&, int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::ApplyBoxSource"); }  // 107
int SmokeDynamicsMem::ApplySampledSource(ApplyBaseKVRSource*, const SDMatrix3&, int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::ApplySampledSource"); }  // 108
int SmokeDynamicsMem::ApplyClearingSource(ApplyBaseKVRSource*, INode*, const SDMatrix3&, int) { ThrowNotAvailable(L"SmokeDynamicsMem::ApplyClearingSource"); }  // 109
int SmokeDynamicsMem::ApplyForceFieldNode(int, ApplyForceField*, const SDMatrix3&) { ThrowNotAvailable(L"SmokeDynamicsMem::ApplyForceFieldNode"); }  // 110
void SmokeDynamicsMem::ComputeSplineFollow(int, const std::vector<float>&, const std::vector<KVR_Point>&, SplineFollowCurve*, SplineFollowSettings*) { ThrowNotAvailable(L"SmokeDynamicsMem::ComputeSplineFollow"); }  // 157
