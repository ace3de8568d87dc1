// Operations whose bodies are not built yet: each throws a VfError naming itself.
// Sorted by table position, helpers last; delete a line when its body lands.
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

int64_t SmokeDynamicsMem::SaveOutput(const wchar_t*, ChannelMask, vfFrameIOInfo*, int) { ThrowNotAvailable(L"SmokeDynamicsMem::SaveOutput"); }  // 1
int SmokeDynamicsMem::LoadOutput(const wchar_t*, vfFrameIOInfo*, int, ChannelMask, int) { ThrowNotAvailable(L"SmokeDynamicsMem::LoadOutput"); }  // 2
bool SmokeDynamicsMem::GetOutputInfo(const wchar_t*, vfFrameIOInfo*, int*, int*, float*, float*, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::GetOutputInfo"); }  // 4
int SmokeDynamicsMem::LoadOutputHeader(const wchar_t*, vfCacheHeader*) { ThrowNotAvailable(L"SmokeDynamicsMem::LoadOutputHeader"); }  // 5
int SmokeDynamicsMem::ApplyOutputHeader(const wchar_t*) { ThrowNotAvailable(L"SmokeDynamicsMem::ApplyOutputHeader"); }  // 6
int SmokeDynamicsMem::MakeVersionedOutputPath(const wchar_t*, const wchar_t*, const wchar_t*, int, int, wchar_t*) { ThrowNotAvailable(L"SmokeDynamicsMem::MakeVersionedOutputPath"); }  // 56
void SmokeDynamicsMem::SetReadOnlyCaches(int) { ThrowNotAvailable(L"SmokeDynamicsMem::SetReadOnlyCaches"); }  // 57
void SmokeDynamicsMem::SetWaitForCache(int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::SetWaitForCache"); }  // 58
bool SmokeDynamicsMem::IsOldCacheVersion(const wchar_t*) { ThrowNotAvailable(L"SmokeDynamicsMem::IsOldCacheVersion"); }  // 59
int SmokeDynamicsMem::SaveSim(const wchar_t*, vfFrameIOInfo*, int) { ThrowNotAvailable(L"SmokeDynamicsMem::SaveSim"); }  // 60
int SmokeDynamicsMem::LoadSim(const wchar_t*, vfFrameIOInfo*, int*, bool) { ThrowNotAvailable(L"SmokeDynamicsMem::LoadSim"); }  // 61
void SmokeDynamicsMem::MarkEmptyVoxels(int) { ThrowNotAvailable(L"SmokeDynamicsMem::MarkEmptyVoxels"); }  // 62
void SmokeDynamicsMem::BeginProcessing(int) { ThrowNotAvailable(L"SmokeDynamicsMem::BeginProcessing"); }  // 93
void SmokeDynamicsMem::EndProcessing(int) { ThrowNotAvailable(L"SmokeDynamicsMem::EndProcessing"); }  // 94
int SmokeDynamicsMem::ProcessCache(const wchar_t*, const wchar_t*, int, int, int, bool*, int*, int) { ThrowNotAvailable(L"SmokeDynamicsMem::ProcessCache"); }  // 95
int SmokeDynamicsMem::ProcessFrameThread(ProcessThreadArgs*) { ThrowNotAvailable(L"SmokeDynamicsMem::ProcessFrameThread"); }  // 96
int SmokeDynamicsMem::ProcessFrame(SmokeDynamicsMem*, SmokeDynamicsMem*, int, float, float, int) { ThrowNotAvailable(L"SmokeDynamicsMem::ProcessFrame"); }  // 97
void SmokeDynamicsMem::BlendFramesThread(int, int, SmokeDynamicsMem*, SmokeDynamicsMem*, float) { ThrowNotAvailable(L"SmokeDynamicsMem::BlendFramesThread"); }  // 98
void SmokeDynamicsMem::RetimeChannelThread(int, int, SmokeDynamicsMem*, SmokeDynamicsMem*, int, float, FieldId, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::RetimeChannelThread"); }  // 99
void SmokeDynamicsMem::AdvectChannelThread(int, int, SmokeDynamicsMem*, int, float, const float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::AdvectChannelThread"); }  // 100
void SmokeDynamicsMem::AdvectChannelU16Thread(int, int, SmokeDynamicsMem*, float, const uint16_t*, uint16_t*) { ThrowNotAvailable(L"SmokeDynamicsMem::AdvectChannelU16Thread"); }  // 101
void SmokeDynamicsMem::MinimizeGrid(ChannelMask) { ThrowNotAvailable(L"SmokeDynamicsMem::MinimizeGrid"); }  // 105
void SmokeDynamicsMem::MarkEmptyVoxelsWorker(int, int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::MarkEmptyVoxelsWorker"); }
void SmokeDynamicsMem::FillObstacleVoxels() { ThrowNotAvailable(L"SmokeDynamicsMem::FillObstacleVoxels"); }
void renderNSimBridge::UpdateExtents() { ThrowNotAvailable(L"renderNSimBridge::UpdateExtents"); }
float renderNSimBridge::NSimBlendFactor(SDPoint3) const { ThrowNotAvailable(L"renderNSimBridge::NSimBlendFactor"); }
