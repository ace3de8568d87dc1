// Operations whose bodies are not built yet: each throws a VfError naming itself.
// Sorted by table position, helpers last; delete a line when its body lands.
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

void SmokeDynamicsMem::ResizeFrameStats(int) { ThrowNotAvailable(L"SmokeDynamicsMem::ResizeFrameStats"); }  // 50
void SmokeDynamicsMem::StoreFrameStats(int, float) { ThrowNotAvailable(L"SmokeDynamicsMem::StoreFrameStats"); }  // 51
int64_t SmokeDynamicsMem::EstimateRemaining(int) { ThrowNotAvailable(L"SmokeDynamicsMem::EstimateRemaining"); }  // 52
int SmokeDynamicsMem::StartSimulation(int*, int*, int*, float, float, float, float, float, intptr_t, SimulationStartPaths*, bool, int, int, int, int*) { ThrowNotAvailable(L"SmokeDynamicsMem::StartSimulation"); }  // 69
int SmokeDynamicsMem::SimulateFrame(int, int, KVRStatusWindow*, INode*) { ThrowNotAvailable(L"SmokeDynamicsMem::SimulateFrame"); }  // 70
int SmokeDynamicsMem::PBV(StepThreadArgs*) { ThrowNotAvailable(L"SmokeDynamicsMem::PBV"); }  // 80
bool SmokeDynamicsMem::CADE(int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::CADE"); }  // 84
int SmokeDynamicsMem::ResetTextureBlend() { ThrowNotAvailable(L"SmokeDynamicsMem::ResetTextureBlend"); }  // 90
int SmokeDynamicsMem::EndSimulation() { ThrowNotAvailable(L"SmokeDynamicsMem::EndSimulation"); }  // 91
SDPoint3* SmokeDynamicsMem::GetTurbulence(SDPoint3*, int, int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::GetTurbulence"); }  // 113
void SmokeDynamicsMem::AddTurbulenceAt(int, int, int, const SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::AddTurbulenceAt"); }  // 149
void SmokeDynamicsMem::AddVorticityAt(int, int, int, float) { ThrowNotAvailable(L"SmokeDynamicsMem::AddVorticityAt"); }  // 150
void SmokeDynamicsMem::GenerateNoiseTile() { ThrowNotAvailable(L"SmokeDynamicsMem::GenerateNoiseTile"); }
void SmokeDynamicsMem::ApplyForces(int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::ApplyForces"); }
void SmokeDynamicsMem::EIG(int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::EIG"); }
