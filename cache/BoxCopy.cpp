#include "cache/BoxCopy.h"

#include <cstring>

namespace {

// Whether the source cells [begin + offset, end + offset) of one axis lie in 0..n-1.
bool AxisInside(int32_t begin, int32_t end, int32_t offset, int32_t n)
{
    const int64_t first = static_cast<int64_t>(begin) + offset;
    const int64_t last = static_cast<int64_t>(end) + offset;  // exclusive
    return first >= 0 && last <= n;
}

template <typename T>
int CopyBox(const T* source, T* destination, const CopyBoxRegion* region)
{
    if (!source || !destination || !region) return 0;
    const CopyBoxRegion& r = *region;
    if (r.xEnd <= r.xBegin || r.yEnd <= r.yBegin || r.zEnd <= r.zBegin) return 1;
    // A box outside the source would read some other array's memory: refuse it.
    if (!AxisInside(r.xBegin, r.xEnd, r.oldN0x, r.oldNx) || !AxisInside(r.yBegin, r.yEnd, r.oldN0y, r.oldNy) ||
        !AxisInside(r.zBegin, r.zEnd, r.oldN0z, r.oldNz))
        return 0;

    const int64_t ny = r.oldNy;
    const int64_t nz = r.oldNz;
    const int64_t plane = ny * nz;
    const int64_t runX = static_cast<int64_t>(r.xEnd) - r.xBegin;
    const int64_t runY = static_cast<int64_t>(r.yEnd) - r.yBegin;
    const int64_t runZ = static_cast<int64_t>(r.zEnd) - r.zBegin;

    // Runs that follow each other in the source move as one block: whole z-rows make
    // a y-run contiguous, whole planes make the entire box contiguous.
    const bool wholeRows = runZ == nz;
    const bool wholePlanes = wholeRows && runY == ny;
    // memmove: the destination may be the source itself (see the header).
    if (wholePlanes) {
        const int64_t first = (static_cast<int64_t>(r.xBegin) + r.oldN0x) * plane;
        std::memmove(destination, source + first, static_cast<size_t>(runX * plane) * sizeof(T));
        return 1;
    }

    T* out = destination;
    for (int64_t x = r.xBegin; x < r.xEnd; ++x) {
        const int64_t sx = (x + r.oldN0x) * plane;
        if (wholeRows) {
            const int64_t first = sx + (static_cast<int64_t>(r.yBegin) + r.oldN0y) * nz;
            const int64_t count = runY * nz;
            std::memmove(out, source + first, static_cast<size_t>(count) * sizeof(T));
            out += count;
            continue;
        }
        for (int64_t y = r.yBegin; y < r.yEnd; ++y) {
            const int64_t first = sx + (y + r.oldN0y) * nz + (static_cast<int64_t>(r.zBegin) + r.oldN0z);
            std::memmove(out, source + first, static_cast<size_t>(runZ) * sizeof(T));
            out += runZ;
        }
    }
    return 1;
}

}  // namespace

int CopyBoxFloat(const float* source, float* destination, const CopyBoxRegion* region)
{
    return CopyBox(source, destination, region);
}

int CopyBoxU16(const uint16_t* source, uint16_t* destination, const CopyBoxRegion* region)
{
    return CopyBox(source, destination, region);
}
