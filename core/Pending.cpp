// Operations whose bodies are not built yet: each throws a VfError naming itself.
// Sorted by table position, helpers last; delete a line when its body lands.
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

// Every definition here passes only its own class-qualified name to ThrowNotAvailable and reads
// none of its parameters. The parameters are left unnamed so the signatures still match the
// declarations in SmokeDynamicsMem.h without naming values that are never used. The trailing
// number on a line is its table position, which is why the numbered lines climb in order while the
// unnumbered ones after them follow no numbering. Replacing a line with a real body changes only
// that one operation; the others keep throwing.
void SmokeDynamicsMem::AllocateChannelFields(int, int, int, float, float, float, float, ChannelMask) { ThrowNotAvailable(L"SmokeDynamicsMem::AllocateChannelFields"); }  // 3
int SmokeDynamicsMem::CopyFrom(BaseVoxelFlow*, ChannelMask) { ThrowNotAvailable(L"SmokeDynamicsMem::CopyFrom"); }  // 8
bool SmokeDynamicsMem::IntersectRay(const SDPoint3&, const SDPoint3&, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::IntersectRay"); }  // 9
bool SmokeDynamicsMem::IsFieldAllocated(FieldId) { ThrowNotAvailable(L"SmokeDynamicsMem::IsFieldAllocated"); }  // 12
uint16_t* SmokeDynamicsMem::GetFieldU16(FieldId) { ThrowNotAvailable(L"SmokeDynamicsMem::GetFieldU16"); }  // 13
float* SmokeDynamicsMem::GetField(FieldId) { ThrowNotAvailable(L"SmokeDynamicsMem::GetField"); }  // 14
uint16_t SmokeDynamicsMem::GetFlags(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetFlags"); }  // 15
float SmokeDynamicsMem::GetSmoke(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSmoke"); }  // 16
float SmokeDynamicsMem::GetFire(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetFire"); }  // 17
float SmokeDynamicsMem::GetTemperature(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetTemperature"); }  // 18
void SmokeDynamicsMem::GetColor(uint64_t, SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::GetColor"); }  // 19
void SmokeDynamicsMem::GetVelocity(uint64_t, SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::GetVelocity"); }  // 20
void SmokeDynamicsMem::GetVelocityXYZ(uint64_t, float*, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::GetVelocityXYZ"); }  // 21
void SmokeDynamicsMem::GetTexture(uint64_t, SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::GetTexture"); }  // 22
void SmokeDynamicsMem::GetTextureXYZ(uint64_t, float*, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::GetTextureXYZ"); }  // 23
void SmokeDynamicsMem::SetSmoke(uint64_t, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetSmoke"); }  // 24
void SmokeDynamicsMem::SetFire(uint64_t, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetFire"); }  // 25
void SmokeDynamicsMem::SetTemperature(uint64_t, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetTemperature"); }  // 26
void SmokeDynamicsMem::SetColor(uint64_t, const SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::SetColor"); }  // 27
void SmokeDynamicsMem::SetVelocity(uint64_t, const SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::SetVelocity"); }  // 28
void SmokeDynamicsMem::SetVelocityXYZ(uint64_t, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetVelocityXYZ"); }  // 29
void SmokeDynamicsMem::SetTexture(uint64_t, const SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::SetTexture"); }  // 30
void SmokeDynamicsMem::SetTextureXYZ(uint64_t, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetTextureXYZ"); }  // 31
SDPoint3 SmokeDynamicsMem::SampleVectorAt(const SDPoint3&, const float*, const float*, const float*) { ThrowNotAvailable(L"SmokeDynamicsMem::SampleVectorAt"); }  // 33
SDPoint3 SmokeDynamicsMem::SampleTextureAt(const SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::SampleTextureAt"); }  // 34
bool SmokeDynamicsMem::SampleVelocityAt(const SDPoint3&, SDPoint3*) { ThrowNotAvailable(L"SmokeDynamicsMem::SampleVelocityAt"); }  // 35
bool SmokeDynamicsMem::LookupVelocitySmokeAt(const SDPoint3&, SDPoint3*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::LookupVelocitySmokeAt"); }  // 36
bool SmokeDynamicsMem::SampleSmokeAt(const SDPoint3&, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::SampleSmokeAt"); }  // 37
bool SmokeDynamicsMem::SampleTemperatureAt(const SDPoint3&, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::SampleTemperatureAt"); }  // 38
bool SmokeDynamicsMem::LookupSampleAt(const SDPoint3&, VoxelSampleMask, VoxelSample*) { ThrowNotAvailable(L"SmokeDynamicsMem::LookupSampleAt"); }  // 39
bool SmokeDynamicsMem::SampleArrayAt(const SDPoint3&, const float*, float*, bool) { ThrowNotAvailable(L"SmokeDynamicsMem::SampleArrayAt"); }  // 40
bool SmokeDynamicsMem::SampleAt(const SDPoint3&, VoxelSampleMask, VoxelSample*) { ThrowNotAvailable(L"SmokeDynamicsMem::SampleAt"); }  // 41
bool SmokeDynamicsMem::GetSampleAtIndex(uint64_t, VoxelSampleMask, VoxelSample*) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSampleAtIndex"); }  // 42
float* SmokeDynamicsMem::GetWorldBounds(float*) { ThrowNotAvailable(L"SmokeDynamicsMem::GetWorldBounds"); }  // 49
bool SmokeDynamicsMem::FitBoxToContainer(const SDBox&, const SDMatrix3&, SDBox&, int*, int*) { ThrowNotAvailable(L"SmokeDynamicsMem::FitBoxToContainer"); }  // 54
SDPoint3* SmokeDynamicsMem::GetSnapOffset(SDPoint3*, const SDPoint3&, const SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSnapOffset"); }  // 55
float SmokeDynamicsMem::GetMemoryUsed() { ThrowNotAvailable(L"SmokeDynamicsMem::GetMemoryUsed"); }  // 63
void SmokeDynamicsMem::ClearFlags() { ThrowNotAvailable(L"SmokeDynamicsMem::ClearFlags"); }  // 64
int SmokeDynamicsMem::StartAdaptiveGrid(float, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::StartAdaptiveGrid"); }  // 65
int SmokeDynamicsMem::ResizeToInclude(float, float, float, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::ResizeToInclude"); }  // 66
int SmokeDynamicsMem::ResizeBoundaries(int, int, int, int, int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::ResizeBoundaries"); }  // 67
uint8_t* SmokeDynamicsMem::GetFieldU8(FieldId) { ThrowNotAvailable(L"SmokeDynamicsMem::GetFieldU8"); }  // 74
bool SmokeDynamicsMem::FreeOutputFields() { ThrowNotAvailable(L"SmokeDynamicsMem::FreeOutputFields"); }  // 77
bool SmokeDynamicsMem::AllocateSimulationFields(int, int, int, float, float, float, float, bool, bool, uint8_t) { ThrowNotAvailable(L"SmokeDynamicsMem::AllocateSimulationFields"); }  // 78
int SmokeDynamicsMem::GrowBoundaries(int, int, int, int, int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::GrowBoundaries"); }  // 92
void SmokeDynamicsMem::InterpolateColor(SDPoint3*, const uint16_t*, const uint16_t*, const uint16_t*, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::InterpolateColor"); }  // 102
void SmokeDynamicsMem::InterpolateU16(float*, const uint16_t*, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::InterpolateU16"); }  // 103
void SmokeDynamicsMem::InterpolateFields(float*, float*, float*, float*, SDPoint3*, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::InterpolateFields"); }  // 104
void SmokeDynamicsMem::SetWallFlags(int, int, int) { ThrowNotAvailable(L"SmokeDynamicsMem::SetWallFlags"); }  // 111
void SmokeDynamicsMem::LinkSimToOutputFields() { ThrowNotAvailable(L"SmokeDynamicsMem::LinkSimToOutputFields"); }  // 115
void SmokeDynamicsMem::SwapSimAndOutputFields() { ThrowNotAvailable(L"SmokeDynamicsMem::SwapSimAndOutputFields"); }  // 116
int SmokeDynamicsMem::UnlinkSimFields() { ThrowNotAvailable(L"SmokeDynamicsMem::UnlinkSimFields"); }  // 117
void SmokeDynamicsMem::InterpolateArray(float*, const float*, float, float, float, bool) { ThrowNotAvailable(L"SmokeDynamicsMem::InterpolateArray"); }  // 119
float SmokeDynamicsMem::GetSimSmoke(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSimSmoke"); }  // 120
float SmokeDynamicsMem::GetSimFuel(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSimFuel"); }  // 121
float SmokeDynamicsMem::GetSimOxygen(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSimOxygen"); }  // 122
float SmokeDynamicsMem::GetSimTemperature(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSimTemperature"); }  // 123
void SmokeDynamicsMem::GetSimColor(uint64_t, SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSimColor"); }  // 124
uint16_t SmokeDynamicsMem::GetColorR(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetColorR"); }  // 125
uint16_t SmokeDynamicsMem::GetColorG(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetColorG"); }  // 126
uint16_t SmokeDynamicsMem::GetColorB(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetColorB"); }  // 127
void SmokeDynamicsMem::GetSimVelocity(uint64_t, SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSimVelocity"); }  // 128
void SmokeDynamicsMem::GetSimVelocityXYZ(uint64_t, float*, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSimVelocityXYZ"); }  // 129
void SmokeDynamicsMem::GetSimTexture(uint64_t, SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSimTexture"); }  // 130
void SmokeDynamicsMem::GetSimTextureXYZ(uint64_t, float*, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSimTextureXYZ"); }  // 131
void SmokeDynamicsMem::GetSimTextureBXYZ(uint64_t, float*, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::GetSimTextureBXYZ"); }  // 132
float* SmokeDynamicsMem::GetHFenergyField() { ThrowNotAvailable(L"SmokeDynamicsMem::GetHFenergyField"); }  // 133
void SmokeDynamicsMem::SetWorkU16(uint64_t, uint16_t) { ThrowNotAvailable(L"SmokeDynamicsMem::SetWorkU16"); }  // 134
void SmokeDynamicsMem::SetFlags(uint64_t, uint16_t) { ThrowNotAvailable(L"SmokeDynamicsMem::SetFlags"); }  // 135
void SmokeDynamicsMem::SetSimSmoke(uint64_t, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetSimSmoke"); }  // 136
void SmokeDynamicsMem::SetSimFuel(uint64_t, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetSimFuel"); }  // 137
void SmokeDynamicsMem::SetSimOxygen(uint64_t, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetSimOxygen"); }  // 138
void SmokeDynamicsMem::SetSimTemperature(uint64_t, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetSimTemperature"); }  // 139
void SmokeDynamicsMem::SetSimVelocity(uint64_t, const SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::SetSimVelocity"); }  // 140
void SmokeDynamicsMem::SetSimVelocityXYZ(uint64_t, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetSimVelocityXYZ"); }  // 141
void SmokeDynamicsMem::SetColorRaw(uint64_t, const SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::SetColorRaw"); }  // 142
void SmokeDynamicsMem::SetColorR(uint64_t, uint16_t) { ThrowNotAvailable(L"SmokeDynamicsMem::SetColorR"); }  // 143
void SmokeDynamicsMem::SetColorG(uint64_t, uint16_t) { ThrowNotAvailable(L"SmokeDynamicsMem::SetColorG"); }  // 144
void SmokeDynamicsMem::SetColorB(uint64_t, uint16_t) { ThrowNotAvailable(L"SmokeDynamicsMem::SetColorB"); }  // 145
void SmokeDynamicsMem::SetSimTexture(uint64_t, const SDPoint3&) { ThrowNotAvailable(L"SmokeDynamicsMem::SetSimTexture"); }  // 146
void SmokeDynamicsMem::SetSimTextureXYZ(uint64_t, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetSimTextureXYZ"); }  // 147
void SmokeDynamicsMem::SetSimTextureBXYZ(uint64_t, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetSimTextureBXYZ"); }  // 148
float SmokeDynamicsMem::GetOxygen(uint64_t) { ThrowNotAvailable(L"SmokeDynamicsMem::GetOxygen"); }  // 151
void SmokeDynamicsMem::GetTextureBXYZ(uint64_t, float*, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::GetTextureBXYZ"); }  // 152
void SmokeDynamicsMem::SetOxygen(uint64_t, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SetOxygen"); }  // 153
bool SmokeDynamicsMem::SampleAtGrid(const SDPoint3&, VoxelSampleMask, VoxelSample*) { ThrowNotAvailable(L"SmokeDynamicsMem::SampleAtGrid"); }  // 154
bool SmokeDynamicsMem::IsOutside(const SDPoint3&, bool) { ThrowNotAvailable(L"SmokeDynamicsMem::IsOutside"); }  // 155
bool SmokeDynamicsMem::AllocateField(FieldId) { ThrowNotAvailable(L"SmokeDynamicsMem::AllocateField"); }
bool SmokeDynamicsMem::FreeField(FieldId) { ThrowNotAvailable(L"SmokeDynamicsMem::FreeField"); }
bool SmokeDynamicsMem::SwapFields(FieldId, FieldId) { ThrowNotAvailable(L"SmokeDynamicsMem::SwapFields"); }
void SmokeDynamicsMem::InitTextureCoordFields() { ThrowNotAvailable(L"SmokeDynamicsMem::InitTextureCoordFields"); }
void SmokeDynamicsMem::InitTextureCoordField(FieldId, int) { ThrowNotAvailable(L"SmokeDynamicsMem::InitTextureCoordField"); }
void SmokeDynamicsMem::GetGeometry(vfCacheHeader&) { ThrowNotAvailable(L"SmokeDynamicsMem::GetGeometry"); }
void SmokeDynamicsMem::SetGeometry(const vfCacheHeader&) { ThrowNotAvailable(L"SmokeDynamicsMem::SetGeometry"); }
void SmokeDynamicsMem::UpdateWorldBounds() { ThrowNotAvailable(L"SmokeDynamicsMem::UpdateWorldBounds"); }
void SmokeDynamicsMem::SizeToCells(float, float, float, float, int*, int*, int*) { ThrowNotAvailable(L"SmokeDynamicsMem::SizeToCells"); }
int SmokeDynamicsMem::TestBoundaries() { ThrowNotAvailable(L"SmokeDynamicsMem::TestBoundaries"); }
bool SmokeDynamicsMem::CopyFieldRegion(FieldId, FieldId, const FieldCopyRegion&) { ThrowNotAvailable(L"SmokeDynamicsMem::CopyFieldRegion"); }
bool SmokeDynamicsMem::CopyFieldRegionU16(FieldId, FieldId, const FieldCopyRegion&) { ThrowNotAvailable(L"SmokeDynamicsMem::CopyFieldRegionU16"); }
void SmokeDynamicsMem::SampleVelocity(float*, float*, float*, float, float, float, bool) { ThrowNotAvailable(L"SmokeDynamicsMem::SampleVelocity"); }
void SmokeDynamicsMem::SampleTexture(float*, float*, float*, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SampleTexture"); }
void SmokeDynamicsMem::SampleTextureB(float*, float*, float*, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::SampleTextureB"); }
float SmokeDynamicsMem::LimitedCubic(float, float, float, float, float) { ThrowNotAvailable(L"SmokeDynamicsMem::LimitedCubic"); }
void SmokeDynamicsMem::ClipSegmentToGrid(float, float, float, float*, float*, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::ClipSegmentToGrid"); }
void SmokeDynamicsMem::ClipStepToCell(float, float, float, float*, float*, float*) { ThrowNotAvailable(L"SmokeDynamicsMem::ClipStepToCell"); }
