// Per-voxel accessors of the operation table.
//
// Hosts call these once per voxel in their own loops, so they check nothing: the
// caller guarantees that the field exists and that the index is below cellCount.
#include <bit>
#include <cstdint>

#include "core/SmokeDynamicsMem.h"

namespace {

/// One step below 1/65535 (bit pattern 0x3780007F): the scale from a stored colour
/// word to 0..1 that hosts and saved frames have always used.
constexpr float kColorWordToUnit = std::bit_cast<float>(0x3780007Fu);

/// A colour component in 0..65535 as a stored word: truncated toward zero, clamped to
/// the word's range (NaN gives 0), so a bright colour never wraps around to a dark one.
uint16_t ToColorWord(double value)
{
    // The negated comparison is what sends NaN here along with zero and negatives, since every
    // comparison with NaN is false; a plain `value <= 0.0` test would let NaN fall through to the
    // cast.
    if (!(value > 0.0)) return 0;
    // Checked before any integer conversion, so an out-of-range value such as 70000.0 becomes
    // 65535 instead of reaching the cast.
    if (value >= 65535.0) return 65535;
    // Only values strictly between 0 and 65535 arrive here, so truncation gives 0..65534 and
    // always fits the word; for example, 1234.9 gives 1234.
    return static_cast<uint16_t>(static_cast<int64_t>(value));
}

// Field storage is untyped, and which view fits depends on FieldElementSize of the id: F for the
// 4-byte float fields, U16 for flags, colour and the 16-bit work field.
inline float* F(void* data) { return static_cast<float*>(data); }
inline uint16_t* U16(void* data) { return static_cast<uint16_t*>(data); }

} // namespace

// ---- Flags and scalars ----------------------------------------------------------------

uint16_t SmokeDynamicsMem::GetFlags(uint64_t i) { return U16(fieldData[FIELD_FLAGS])[i]; }
void SmokeDynamicsMem::SetFlags(uint64_t i, uint16_t flags) { U16(fieldData[FIELD_FLAGS])[i] = flags; }
void SmokeDynamicsMem::SetWorkU16(uint64_t i, uint16_t value) { U16(fieldData[FIELD_WORK_U16])[i] = value; }

// The plain names reach the output set (the FIELD_OUT_* arrays) and the Sim names reach the
// simulation set; while LinkSimToOutputFields has aliased the pairs, both names reach the same
// storage.
float SmokeDynamicsMem::GetSmoke(uint64_t i) { return F(fieldData[FIELD_OUT_SMOKE])[i]; }
float SmokeDynamicsMem::GetFire(uint64_t i) { return F(fieldData[FIELD_OUT_FIRE])[i]; }
float SmokeDynamicsMem::GetTemperature(uint64_t i) { return F(fieldData[FIELD_OUT_TEMPERATURE])[i]; }
float SmokeDynamicsMem::GetOxygen(uint64_t i) { return F(fieldData[FIELD_OUT_OXYGEN])[i]; }
void SmokeDynamicsMem::SetSmoke(uint64_t i, float v) { F(fieldData[FIELD_OUT_SMOKE])[i] = v; }
void SmokeDynamicsMem::SetFire(uint64_t i, float v) { F(fieldData[FIELD_OUT_FIRE])[i] = v; }
void SmokeDynamicsMem::SetTemperature(uint64_t i, float v) { F(fieldData[FIELD_OUT_TEMPERATURE])[i] = v; }
void SmokeDynamicsMem::SetOxygen(uint64_t i, float v) { F(fieldData[FIELD_OUT_OXYGEN])[i] = v; }

// FIELD_FUEL's partner in the pair table is FIELD_OUT_FIRE, so after an exchange or a link,
// GetSimFuel and GetFire read the same array.
float SmokeDynamicsMem::GetSimSmoke(uint64_t i) { return F(fieldData[FIELD_SMOKE])[i]; }
float SmokeDynamicsMem::GetSimFuel(uint64_t i) { return F(fieldData[FIELD_FUEL])[i]; }
float SmokeDynamicsMem::GetSimOxygen(uint64_t i) { return F(fieldData[FIELD_OXYGEN])[i]; }
float SmokeDynamicsMem::GetSimTemperature(uint64_t i) { return F(fieldData[FIELD_TEMPERATURE])[i]; }
void SmokeDynamicsMem::SetSimSmoke(uint64_t i, float v) { F(fieldData[FIELD_SMOKE])[i] = v; }
void SmokeDynamicsMem::SetSimFuel(uint64_t i, float v) { F(fieldData[FIELD_FUEL])[i] = v; }
void SmokeDynamicsMem::SetSimOxygen(uint64_t i, float v) { F(fieldData[FIELD_OXYGEN])[i] = v; }
void SmokeDynamicsMem::SetSimTemperature(uint64_t i, float v) { F(fieldData[FIELD_TEMPERATURE])[i] = v; }

// ---- Three-component fields -----------------------------------------------------------

namespace {

// The three field ids of one vector quantity, so each accessor names the quantity once and cannot
// mix the components of two sets.
struct Triple {
    FieldId x, y, z;
};

// Each entry lists the X, Y and Z ids of one set in that order; Read and Write rely on it to fill
// x, y and z in turn.
constexpr Triple kOutVelocity{FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z};
constexpr Triple kSimVelocity{FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z};
constexpr Triple kOutTexture{FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z};
constexpr Triple kOutTextureB{FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ};
constexpr Triple kSimTexture{FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z};
constexpr Triple kSimTextureB{FIELD_TEXTURE_BX, FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ};

// A voxel's three components are not adjacent in memory: component i is taken from three separate
// arrays, one per field id.
inline void Read(void* const* data, Triple t, uint64_t i, float* x, float* y, float* z)
{
    *x = F(data[t.x])[i];
    *y = F(data[t.y])[i];
    *z = F(data[t.z])[i];
}

inline void Write(void* const* data, Triple t, uint64_t i, float x, float y, float z)
{
    F(data[t.x])[i] = x;
    F(data[t.y])[i] = y;
    F(data[t.z])[i] = z;
}

} // namespace

// The SDPoint3 and pointer forms both go through Read or Write with the same Triple, so they give
// identical results for the same voxel.
void SmokeDynamicsMem::GetVelocity(uint64_t i, SDPoint3& out) { Read(fieldData, kOutVelocity, i, &out.x, &out.y, &out.z); }
void SmokeDynamicsMem::GetVelocityXYZ(uint64_t i, float* x, float* y, float* z) { Read(fieldData, kOutVelocity, i, x, y, z); }
void SmokeDynamicsMem::SetVelocity(uint64_t i, const SDPoint3& v) { Write(fieldData, kOutVelocity, i, v.x, v.y, v.z); }
void SmokeDynamicsMem::SetVelocityXYZ(uint64_t i, float x, float y, float z) { Write(fieldData, kOutVelocity, i, x, y, z); }

void SmokeDynamicsMem::GetSimVelocity(uint64_t i, SDPoint3& out) { Read(fieldData, kSimVelocity, i, &out.x, &out.y, &out.z); }
void SmokeDynamicsMem::GetSimVelocityXYZ(uint64_t i, float* x, float* y, float* z) { Read(fieldData, kSimVelocity, i, x, y, z); }
void SmokeDynamicsMem::SetSimVelocity(uint64_t i, const SDPoint3& v) { Write(fieldData, kSimVelocity, i, v.x, v.y, v.z); }
void SmokeDynamicsMem::SetSimVelocityXYZ(uint64_t i, float x, float y, float z) { Write(fieldData, kSimVelocity, i, x, y, z); }

void SmokeDynamicsMem::GetTexture(uint64_t i, SDPoint3& out) { Read(fieldData, kOutTexture, i, &out.x, &out.y, &out.z); }
void SmokeDynamicsMem::GetTextureXYZ(uint64_t i, float* x, float* y, float* z) { Read(fieldData, kOutTexture, i, x, y, z); }
void SmokeDynamicsMem::SetTexture(uint64_t i, const SDPoint3& t) { Write(fieldData, kOutTexture, i, t.x, t.y, t.z); }
void SmokeDynamicsMem::SetTextureXYZ(uint64_t i, float x, float y, float z) { Write(fieldData, kOutTexture, i, x, y, z); }
void SmokeDynamicsMem::GetTextureBXYZ(uint64_t i, float* x, float* y, float* z) { Read(fieldData, kOutTextureB, i, x, y, z); }

void SmokeDynamicsMem::GetSimTexture(uint64_t i, SDPoint3& out) { Read(fieldData, kSimTexture, i, &out.x, &out.y, &out.z); }
void SmokeDynamicsMem::GetSimTextureXYZ(uint64_t i, float* x, float* y, float* z) { Read(fieldData, kSimTexture, i, x, y, z); }
void SmokeDynamicsMem::SetSimTexture(uint64_t i, const SDPoint3& t) { Write(fieldData, kSimTexture, i, t.x, t.y, t.z); }
void SmokeDynamicsMem::SetSimTextureXYZ(uint64_t i, float x, float y, float z) { Write(fieldData, kSimTexture, i, x, y, z); }
void SmokeDynamicsMem::GetSimTextureBXYZ(uint64_t i, float* x, float* y, float* z) { Read(fieldData, kSimTextureB, i, x, y, z); }
void SmokeDynamicsMem::SetSimTextureBXYZ(uint64_t i, float x, float y, float z) { Write(fieldData, kSimTextureB, i, x, y, z); }

// ---- Colour ---------------------------------------------------------------------------

uint16_t SmokeDynamicsMem::GetColorR(uint64_t i) { return U16(fieldData[FIELD_COLOR_R])[i]; }
// Raw getters and setters move the stored 0..65535 words unchanged; only GetColor, SetColor and
// SetColorRaw convert.
uint16_t SmokeDynamicsMem::GetColorG(uint64_t i) { return U16(fieldData[FIELD_COLOR_G])[i]; }
uint16_t SmokeDynamicsMem::GetColorB(uint64_t i) { return U16(fieldData[FIELD_COLOR_B])[i]; }
void SmokeDynamicsMem::SetColorR(uint64_t i, uint16_t v) { U16(fieldData[FIELD_COLOR_R])[i] = v; }
void SmokeDynamicsMem::SetColorG(uint64_t i, uint16_t v) { U16(fieldData[FIELD_COLOR_G])[i] = v; }
void SmokeDynamicsMem::SetColorB(uint64_t i, uint16_t v) { U16(fieldData[FIELD_COLOR_B])[i] = v; }

// Reads the three colour words and scales each to roughly 0..1 with kColorWordToUnit; for example,
// a stored 0 gives 0.0 and a stored 65535 gives a value close to 1.0.
void SmokeDynamicsMem::GetColor(uint64_t i, SDPoint3& out)
{
    // Every word value up to 65535 is exact as a float, so only the multiplication rounds.
    out.x = static_cast<float>(U16(fieldData[FIELD_COLOR_R])[i]) * kColorWordToUnit;
    out.y = static_cast<float>(U16(fieldData[FIELD_COLOR_G])[i]) * kColorWordToUnit;
    out.z = static_cast<float>(U16(fieldData[FIELD_COLOR_B])[i]) * kColorWordToUnit;
}

// The output and simulation sets share the colour fields, so both names read the same.
void SmokeDynamicsMem::GetSimColor(uint64_t i, SDPoint3& out) { GetColor(i, out); }

// Expects components in 0..1 and scales them to the word range in double before the clamp; for
// example, 0.5 gives 32767.5 and is stored as 32767, 1.2 is stored as 65535, and -0.1 is stored as
// 0.
void SmokeDynamicsMem::SetColor(uint64_t i, const SDPoint3& c)
{
    // The widening to double happens before the multiply, so the scaled value is computed in
    // double precision rather than in float.
    U16(fieldData[FIELD_COLOR_R])[i] = ToColorWord(static_cast<double>(c.x) * 65535.0);
    U16(fieldData[FIELD_COLOR_G])[i] = ToColorWord(static_cast<double>(c.y) * 65535.0);
    U16(fieldData[FIELD_COLOR_B])[i] = ToColorWord(static_cast<double>(c.z) * 65535.0);
}

// For components already in word units: the same truncation and clamp as SetColor, without
// scaling, so 300.7 is stored as 300 and 70000 as 65535.
void SmokeDynamicsMem::SetColorRaw(uint64_t i, const SDPoint3& c)
{
    U16(fieldData[FIELD_COLOR_R])[i] = ToColorWord(c.x);
    U16(fieldData[FIELD_COLOR_G])[i] = ToColorWord(c.y);
    U16(fieldData[FIELD_COLOR_B])[i] = ToColorWord(c.z);
}
