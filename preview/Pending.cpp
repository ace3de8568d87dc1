// Operations whose bodies are not built yet: each throws a VfError naming itself.
// Sorted by table position, helpers last; delete a line when its body lands.
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

SDPoint3* SmokeDynamicsMem::LookupIllumMap(SDPoint3*, const SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::LookupIllumMap"); }  // 32
int SmokeDynamicsMem::GetRegionFade(const FadeRegion&, const SDPoint3&, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::GetRegionFade"); }  // 43
int SmokeDynamicsMem::ShadeSample(const SDPoint3&, const ShadeParams&, VoxelSample&, ShadeLights*, ShadeMaps*, SDColor*, SDColor*, float*, int*) { ThrowNotAvailable(L"SmokeDynamicsMem::ShadeSample"); }  // 44
int SmokeDynamicsMem::BeginIllumMap(IllumShader*, const char*) { ThrowNotAvailable(L"SmokeDynamicsMem::BeginIllumMap"); }  // 45
int SmokeDynamicsMem::IllumMapPassThread(int, int, uint64_t, ShadeLights*) { ThrowNotAvailable(L"SmokeDynamicsMem::IllumMapPassThread"); }  // 46
int SmokeDynamicsMem::IllumMapRefineThread(int, int, uint64_t, ShadeLights*) { ThrowNotAvailable(L"SmokeDynamicsMem::IllumMapRefineThread"); }  // 47
void SmokeDynamicsMem::FinishIllumMap(IllumShader*, uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::FinishIllumMap"); }  // 48
