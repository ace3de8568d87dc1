// Operations whose bodies are not built yet: each throws a VfError naming itself.
// Sorted by table position, helpers last; delete a line when its body lands.
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

void SmokeDynamicsMem::SmearAlongVelocity(int, float, int, VoxelFlowBase*) { ThrowNotAvailable(L"SmokeDynamicsMem::SmearAlongVelocity"); }  // 10
void SmokeDynamicsMem::SharpenField(int, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SharpenField"); }  // 11
void SmokeDynamicsMem::BurnFuel(int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::BurnFuel"); }  // 81
void SmokeDynamicsMem::BurnFuelModel2(int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::BurnFuelModel2"); }  // 82
void SmokeDynamicsMem::SharpenFieldThread(SharpenThreadArgs*) { ThrowNotAvailable(L"SmokeDynamicsMem::SharpenFieldThread"); }  // 86
void SmokeDynamicsMem::SmearAlongVelocityThread(SmearThreadArgs*) { ThrowNotAvailable(L"SmokeDynamicsMem::SmearAlongVelocityThread"); }  // 87
void SmokeDynamicsMem::FillFromBaseObject(int) { ThrowNotAvailable(L"SmokeDynamicsMem::FillFromBaseObject"); }
