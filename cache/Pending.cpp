// Operations whose bodies are not built yet: each throws a VfError naming itself.
// Sorted by table position, helpers last; delete a line when its body lands.
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

int SmokeDynamicsMem::ProcessCache(const wchar_t*, const wchar_t*, int, int, int, bool*, int*, int) { ThrowNotAvailable(L"SmokeDynamicsMem::ProcessCache"); }  // 95
int SmokeDynamicsMem::ProcessFrameThread(ProcessThreadArgs*) { ThrowNotAvailable(L"SmokeDynamicsMem::ProcessFrameThread"); }  // 96
int SmokeDynamicsMem::ProcessFrame(SmokeDynamicsMem*, SmokeDynamicsMem*, int, float, float, int) { ThrowNotAvailable(L"SmokeDynamicsMem::ProcessFrame"); }  // 97
void SmokeDynamicsMem::BlendFramesThread(int, int, SmokeDynamicsMem*, SmokeDynamicsMem*, float) { ThrowNotAvailable(L"SmokeDynamicsMem::BlendFramesThread"); }  // 98
void SmokeDynamicsMem::RetimeChannelThread(int, int, SmokeDynamicsMem*, SmokeDynamicsMem*, int, float, FieldId, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::RetimeChannelThread"); }  // 99
void SmokeDynamicsMem::AdvectChannelThread(int, int, SmokeDynamicsMem*, int, float, const float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::AdvectChannelThread"); }  // 100
void SmokeDynamicsMem::AdvectChannelU16Thread(int, int, SmokeDynamicsMem*, float, const uint16_t*, uint16_t*) { ThrowNotAvailable(L"SmokeDynamicsMem::AdvectChannelU16Thread"); }  // 101
