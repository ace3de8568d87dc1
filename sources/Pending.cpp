// Operations whose bodies are not built yet: each throws a VfError naming itself.
// Sorted by table position, helpers last; delete a line when its body lands.
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

void SmokeDynamicsMem::ComputeSplineFollow(int, const std::vector<float>&, const std::vector<KVR_Point>&, SplineFollowCurve*, SplineFollowSettings*) { ThrowNotAvailable(L"SmokeDynamicsMem::ComputeSplineFollow"); }  // 157
