// The illumination map's KVL file and the map lookup at a world point.
//
// A KVL file, little-endian: version 410, nx, ny, nz (int32), the scales of red,
// green and blue (float32: largest absolute value / 32767), then the three channels
// as signed 16-bit run-length blocks in the grid's cell order. The file is written
// beside its target and renamed over it when complete, so a failed save keeps the
// previous map.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cache/BlockSequence.h"
#include "cache/NativeFrameLayout.h"
#include "cache/RunLengthCodec.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/AtomicFile.h"
#include "platform/DiskSpace.h"
#include "platform/RegularFile.h"

namespace {

constexpr int32_t kIllumMapVersion = 410;
constexpr size_t kIllumHeaderBytes = 28;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool SmokeDynamicsMem::SaveIllumMap()
{
    if (illumMapPath.empty() || !illumRed || !illumGreen || !illumBlue || cellCount <= 0) return false;
    const std::filesystem::path target(illumMapPath);
    const uint64_t count = static_cast<uint64_t>(cellCount);

    // Too little room is only reported; the save goes on.
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    if (const auto free = FreeDiskBytes(folder); free && *free < 6 * count && host)
        host->Log(L"[Kavora] Saving Illumination Map Error - not enough disk space !", 0);

    AtomicFileWriter writer;
    if (!writer.Open(target)) return false;
    if (host) host->Log(L"[Kavora] Saving Illumination Map!", 0);

    const float* channels[3] = {illumRed, illumGreen, illumBlue};
    float scales[3];
    for (int c = 0; c < 3; ++c) scales[c] = MaxAbsFinite(channels[c], count) / kRleSignedRange;

    BlockSequence out(count);
    out.I32(kIllumMapVersion);
    out.I32(Nx());
    out.I32(Ny());
    out.I32(Nz());
    for (float s : scales) out.F32(s);
    for (int c = 0; c < 3; ++c) out.Signed(channels[c], scales[c]);
    if (out.WriteTo(writer.File(), nullptr) != out.Mark()) {
        writer.Abandon();
        return false;
    }
    return writer.Commit();
}

bool SmokeDynamicsMem::LoadIllumMap()
{
    if (illumMapPath.empty() || !illumRed || !illumGreen || !illumBlue || cellCount <= 0) return false;
    // Only a regular file is read: a pipe at the path would make an open wait for ever.
    std::unique_ptr<FILE, FileCloser> file(OpenRegularFile(std::filesystem::path(illumMapPath)));
    if (!file) return false;
    if (host) host->Log(L"[Kavora] Loading Illumination Map!", 0);

    uint8_t head[kIllumHeaderBytes];
    if (std::fread(head, 1, 16, file.get()) != 16) return false;
    const int32_t version = kvc_detail::GetI32(head);
    if (kvc_detail::GetI32(head + 4) != Nx() || kvc_detail::GetI32(head + 8) != Ny() ||
        kvc_detail::GetI32(head + 12) != Nz())
        return false;

    const uint64_t count = static_cast<uint64_t>(cellCount);
    float* channels[3] = {illumRed, illumGreen, illumBlue};
    bool ok = std::fread(head + 16, 1, 12, file.get()) == 12;
    float scales[3] = {};
    for (int c = 0; c < 3 && ok; ++c) {
        scales[c] = kvc_detail::GetF32(head + 16 + 4 * c);
        // A scale no save writes (negative, infinite, NaN) marks a damaged file.
        if (!std::isfinite(scales[c]) || scales[c] < 0.0f) ok = false;
    }
    for (int c = 0; c < 3 && ok; ++c)
        ok = DecodeShortRLE(file.get(), nullptr, channels[c], count, scales[c], static_cast<int>(version)) == 1;
    if (!ok) {
        // Whatever was decoded is dropped, so the map is computed again.
        for (float* a : channels) std::memset(a, 0, count * sizeof(float));
        return false;
    }
    return true;
}

SDPoint3* SmokeDynamicsMem::LookupIllumMap(SDPoint3* out, const SDPoint3& p)
{
    if (!out) return out;
    *out = SDPoint3();
    if (!illumRed || !illumGreen || !illumBlue) return out;

    const float g[3] = {(halfLmax.x + p.x - gridAxis[0].origin) * invVoxelSize,
                        (halfLmax.y + p.y - gridAxis[1].origin) * invVoxelSize,
                        (p.z - gridAxis[2].origin) * invVoxelSize};
    const int32_t n[3] = {Nx(), Ny(), Nz()};
    int32_t lo[3];
    float w[3], fade[3];
    for (int a = 0; a < 3; ++a) {
        // Below the first voxel's centre, or more than half a voxel beyond the grid, is
        // outside; the test is made in float so NaN and huge values never reach an int.
        const float t = g[a] + 0.5f;
        if (!(t >= 1.0f) || !(t < static_cast<float>(n[a]) + 1.0f)) return out;
        const int32_t i = static_cast<int32_t>(t) - 1;
        const float f = g[a] - static_cast<float>(i) - 0.5f;
        if (i >= n[a] - 1) {
            // Past the last centre: the last voxel fading to 0 half a voxel beyond the face.
            lo[a] = n[a] >= 2 ? n[a] - 2 : 0;
            w[a] = n[a] >= 2 ? 1.0f : 0.0f;
            fade[a] = 1.0f - f;
        } else {
            lo[a] = i;
            w[a] = f;
            fade[a] = 1.0f;
        }
    }
    const int64_t sx = strideX, sy = n[2];
    const int64_t base = lo[0] * sx + lo[1] * sy + lo[2];
    const int64_t dx = n[0] >= 2 ? sx : 0, dy = n[1] >= 2 ? sy : 0, dz = n[2] >= 2 ? 1 : 0;
    const auto trilinear = [&](const float* v) {
        const auto lerp = [](float a, float b, float t) { return a * (1.0f - t) + b * t; };
        const float c00 = lerp(v[base], v[base + dz], w[2]);
        const float c01 = lerp(v[base + dy], v[base + dy + dz], w[2]);
        const float c10 = lerp(v[base + dx], v[base + dx + dz], w[2]);
        const float c11 = lerp(v[base + dx + dy], v[base + dx + dy + dz], w[2]);
        return lerp(lerp(c00, c01, w[1]), lerp(c10, c11, w[1]), w[0]) * fade[0] * fade[1] * fade[2];
    };
    *out = SDPoint3(trilinear(illumRed), trilinear(illumGreen), trilinear(illumBlue));
    return out;
}
