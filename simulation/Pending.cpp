// Operations whose bodies are not built yet: each throws a VfError naming itself.
// Sorted by table position, helpers last; delete a line when its body lands.
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

void SmokeDynamicsMem::SmearAlongVelocity(int, float, int, VoxelFlowBase*) { ThrowNotAvailable(L"SmokeDynamicsMem::SmearAlongVelocity"); }  // 10
void SmokeDynamicsMem::SharpenField(int, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SharpenField"); }  // 11
void SmokeDynamicsMem::ResizeFrameStats(int) { ThrowNotAvailable(L"SmokeDynamicsMem::ResizeFrameStats"); }  // 50
void SmokeDynamicsMem::StoreFrameStats(int, float) { ThrowNotAvailable(L"SmokeDynamicsMem::StoreFrameStats"); }  // 51
int64_t SmokeDynamicsMem::EstimateRemaining(int) { ThrowNotAvailable(L"SmokeDynamicsMem::EstimateRemaining"); }  // 52
int SmokeDynamicsMem::StartSimulation(int*, int*, int*, float, float, float, float, float, intptr_t, SimulationStartPaths*, bool, int, int, int, int*) { ThrowNotAvailable(L"SmokeDynamicsMem::StartSimulation"); }  // 69
int SmokeDynamicsMem::SimulateFrame(int, int, KVRStatusWindow*, INode*) { ThrowNotAvailable(L"SmokeDynamicsMem::SimulateFrame"); }  // 70
void SmokeDynamicsMem::BurnFuel(int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::BurnFuel"); }  // 81
void SmokeDynamicsMem::BurnFuelModel2(int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::BurnFuelModel2"); }  // 82
void SmokeDynamicsMem::SharpenFieldThread(SharpenThreadArgs*) { ThrowNotAvailable(L"SmokeDynamicsMem::SharpenFieldThread"); }  // 86
void SmokeDynamicsMem::SmearAlongVelocityThread(SmearThreadArgs*) { ThrowNotAvailable(L"SmokeDynamicsMem::SmearAlongVelocityThread"); }  // 87
int SmokeDynamicsMem::ResetTextureBlend() { ThrowNotAvailable(L"SmokeDynamicsMem::ResetTextureBlend"); }  // 90
int SmokeDynamicsMem::EndSimulation() { ThrowNotAvailable(L"SmokeDynamicsMem::EndSimulation"); }  // 91
SDPoint3* SmokeDynamicsMem::GetTurbulence(SDPoint3*, int, int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::GetTurbulence"); }  // 113
void SmokeDynamicsMem::AddTurbulenceAt(int, int, int, const SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::AddTurbulenceAt"); }  // 149
void SmokeDynamicsMem::AddVorticityAt(int, int, int, float) { ThrowNotAvailable(L"SmokeDynamicsMem::AddVorticityAt"); }  // 150
void SmokeDynamicsMem::ApplyForces(int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::ApplyForces"); }
