// Frames, folders and outside readers for the OpenVDB cache tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <Imath/half.h>

#include "core/CacheRecords.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "support/RunProgram.h"

namespace vdbtest {

/// A fresh folder, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvr-vdb-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::wstring W(const std::string& s) { return WidenBytes(s); }

/// Where a frame sits: cells, offset in the container, container cells, voxel size.
struct Placement {
    int N[3] = {9, 10, 11};
    int N0[3] = {2, 3, 4};
    int Nmax[3] = {20, 24, 30};
    float voxelSize = 0.25f;
};

/// Float fields of the output set, and how large their values are.
struct FloatChannel {
    FieldId id;
    float amplitude;
    bool positive;
};
inline const std::vector<FloatChannel>& FloatChannels()
{
    static const std::vector<FloatChannel> channels = {
        {FIELD_OUT_SMOKE, 2.0f, true},        {FIELD_OUT_TEMPERATURE, 900.0f, false},
        {FIELD_OUT_FIRE, 1.5f, false},        {FIELD_OUT_OXYGEN, 0.21f, true},
        {FIELD_OUT_VELOCITY_X, 3.0f, false},  {FIELD_OUT_VELOCITY_Y, 3.0f, false},
        {FIELD_OUT_VELOCITY_Z, 3.0f, false},  {FIELD_OUT_TEXTURE_X, 1.0f, false},
        {FIELD_OUT_TEXTURE_Y, 1.0f, false},   {FIELD_OUT_TEXTURE_Z, 1.0f, false},
        {FIELD_OUT_TEXTURE_BX, 1.0f, false},  {FIELD_OUT_TEXTURE_BY, 1.0f, false},
        {FIELD_OUT_TEXTURE_BZ, 1.0f, false},
    };
    return channels;
}

/// A smooth value with stretches of exact zeros and of magnitudes below the activity
/// threshold (1e-4), so every branch of the writer's rule is taken.
inline float PatternValue(uint64_t i, int salt, float amplitude, bool positive)
{
    const float t = static_cast<float>(i) * 0.031f + static_cast<float>(salt) * 1.3f;
    float v = std::sin(t) * std::cos(t * 0.41f + 0.3f);
    if (std::fabs(v) < 0.15f) return 0.0f;
    if (std::fabs(v) < 0.2f) return 3e-5f;  // below the threshold: never stored
    if (positive) v = std::fabs(v);
    return v * amplitude;
}

/// Makes `o` hold an output frame of every channel (colour and flags included).
inline void MakeFrame(SmokeDynamicsMem& o, const Placement& p = {}, int frame = 7)
{
    vfCacheHeader g;
    g.frame = frame;
    g.adaptive = 1;
    g.voxelSize = p.voxelSize;
    for (int a = 0; a < 3; ++a) {
        g.N[a] = p.N[a];
        g.N0[a] = p.N0[a];
        g.Nmax[a] = p.Nmax[a];
        g.L[a] = static_cast<float>(p.N[a]) * p.voxelSize;
        g.Lmax[a] = static_cast<float>(p.Nmax[a]) * p.voxelSize;
    }
    o.SetGeometry(g);
    o.invVoxelSize = 1.0f / p.voxelSize;
    const uint64_t n = static_cast<uint64_t>(o.cellCount);
    int salt = 0;
    for (const FloatChannel& c : FloatChannels()) {
        o.AllocateField(c.id);
        auto* v = static_cast<float*>(o.fieldData[c.id]);
        for (uint64_t i = 0; i < n; ++i) v[i] = PatternValue(i, ++salt % 13 + 1, c.amplitude, c.positive);
    }
    for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B, FIELD_FLAGS}) {
        o.AllocateField(id);
        auto* u = static_cast<uint16_t*>(o.fieldData[id]);
        for (uint64_t i = 0; i < n; ++i) {
            if (id == FIELD_FLAGS)
                u[i] = i % 7 == 3 ? 0x2 : (i % 11 == 5 ? 0x4 : 0);
            else
                u[i] = static_cast<uint16_t>(std::fabs(PatternValue(i, id, 60000.0f, true)));
        }
    }
    o.phaseA = 0.25f;
    o.phaseB = 0.625f;
    o.phaseTime = 1.5f;
}

/// The value a float cell reads back: 0 outside the inner block or below the threshold,
/// else the value as a half.
inline float ExpectedFloat(float v, bool inner)
{
    if (!inner || !(std::fabs(v) >= 1e-4f)) return 0.0f;
    return static_cast<float>(Imath::half(std::fmax(std::fmin(v, 65504.0f), -65504.0f)));
}

inline bool Inner(const int (&n)[3], int x, int y, int z)
{
    return x >= 1 && y >= 1 && z >= 1 && x <= n[0] - 2 && y <= n[1] - 2 && z <= n[2] - 2;
}

/// Debian's own python3 (the one that has the OpenVDB module), whatever PATH says.
inline RunResult Python(const std::string& script) { return RunProgram("/usr/bin/python3", {"-c", script}); }

/// vdb_print's listing with metadata. It exits 0 even on errors: read what it printed.
inline std::string VdbPrint(const std::string& path)
{
    const RunResult r = RunProgram("/usr/bin/vdb_print", {"-l", "-m", path});
    return r.out + r.err;
}

/// The text of one grid's section in vdb_print's listing ("Name: <grid>" to the next).
inline std::string GridSection(const std::string& listing, const std::string& grid)
{
    const std::string head = "Name: " + grid + "\n";
    const size_t at = listing.find(head);
    if (at == std::string::npos) return {};
    const size_t next = listing.find("\nName: ", at + head.size());
    return listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

}  // namespace vdbtest
