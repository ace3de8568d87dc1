// Fuzzes the snapshot loader with arbitrary files.
//
// Byte 0 chooses the options: bit 0 loads with allocation, bit 1 puts a well-formed
// header of a small grid in front of the rest (so that the blocks get exercised, not
// only the header checks), bit 2 sets a host whose channel answers come from byte 1,
// bit 3 gives the object (loading without allocation) some fields of its own on its
// 8 x 8 x 8 grid, chosen by byte 2. Otherwise the bytes after the option bytes are the
// whole file. Grids above 65,536 cells are passed over so that a run stays small; the
// loader itself refuses any grid the file could not hold.
//
// Beyond not crashing, a load that succeeds must have had a header its writer could
// have written: checked here again, independently of the loader, and a finding
// otherwise (the process aborts).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/WideString.h"
#include "tools/common/ToolHost.h"

namespace {

/// A host that answers the channel questions from one byte and does nothing else.
class FuzzHost final : public ToolHost {
public:
    explicit FuzzHost(uint8_t answers) : answers_(answers) { quiet = true; }
    bool IsExported(ChannelMask bit) override { return (answers_ & 0x80) != 0 || bit != CHANNEL_TEX; }
    bool IsSimulated(ChannelMask bit) override
    {
        switch (bit) {
        case CHANNEL_FIRE: return answers_ & 0x1;
        case CHANNEL_SMOKE: return answers_ & 0x2;
        case CHANNEL_COL: return answers_ & 0x4;
        case CHANNEL_OXY: return answers_ & 0x8;
        default: return answers_ & 0x10;
        }
    }
    void GetRetimeStep(int, float* time, float* step) override { *time = 0.0f, *step = 1.0f; }
    /// Every question is turned down, so each input takes the same path every run.
    int ShowMessage(const wchar_t*, const wchar_t*, unsigned, int) override { return HostButton::Cancel; }

private:
    uint8_t answers_;
};

template <class T>
void Put(std::string& bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

template <class T>
T Get(const std::string& bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

/// A 79-byte header of an 8..15-cell grid per axis (exactly 8 when the object keeps its
/// own fields), with a version on either side of each format change.
std::string MakeHeader(const uint8_t* p, bool defaultGrid)
{
    static const uint16_t kVersions[] = {30, 31, 40, 41};
    std::string h(79, '\0');
    Put<uint16_t>(h, 0, kVersions[p[0] & 3]);
    Put<int32_t>(h, 2, 5);
    Put<float>(h, 10, 0.5f);
    for (int a = 0; a < 3; ++a) {
        const int n = defaultGrid ? 8 : 8 + ((p[1 + a] >> 4) & 7);
        Put<float>(h, 14 + 4 * a, 0.5f * static_cast<float>(n));
        Put<float>(h, 26 + 4 * a, 0.5f * static_cast<float>(n));
        Put<int32_t>(h, 38 + 4 * a, n);
        Put<int32_t>(h, 62 + 4 * a, n);
    }
    h[74] = static_cast<char>(p[0] >> 7);
    // Mostly the channel bits a snapshot holds, so that the blocks get exercised; now
    // and then one it cannot hold.
    const uint32_t bits = uint32_t{p[4]} | (uint32_t{p[5]} & 0x3u) << 8;
    Put<uint32_t>(h, 75, (p[5] & 0x80) != 0 ? bits : bits & 0x2FEu);
    return h;
}

/// Whether the header of `file` keeps every rule a snapshot's writer keeps: a known
/// version, the flag 0 or 1, only the channel bits of a snapshot, a fixed grid filling
/// its container, an adaptive grid exactly its cells times the voxel size.
bool WriterCouldHaveWritten(const std::string& file)
{
    if (file.size() < 79) return false;
    if (Get<uint16_t>(file, 0) > 41) return false;
    const uint8_t adaptive = static_cast<uint8_t>(file[74]);
    if (adaptive > 1) return false;
    const uint32_t snapshotBits = 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200;
    if ((Get<uint32_t>(file, 75) & ~snapshotBits) != 0) return false;
    const float voxel = Get<float>(file, 10);
    for (int a = 0; a < 3; ++a) {
        const float l = Get<float>(file, 14 + 4 * a);
        const int32_t n = Get<int32_t>(file, 38 + 4 * a);
        if (adaptive == 0) {
            if (Get<int32_t>(file, 50 + 4 * a) != 0 || Get<int32_t>(file, 62 + 4 * a) != n) return false;
            if (Get<uint32_t>(file, 26 + 4 * a) != Get<uint32_t>(file, 14 + 4 * a)) return false;
        } else if (!(l == static_cast<float>(n) * voxel)) {
            return false;
        }
    }
    return true;
}

char g_tempName[] = "/tmp/fuzz-snapshot-XXXXXX";

void RemoveTemp() { unlink(g_tempName); }

/// One scratch file per process, removed when the fuzzer exits.
const std::wstring& TempPath()
{
    static const std::wstring path = [] {
        const int fd = mkstemp(g_tempName);
        if (fd >= 0) {
            close(fd);
            std::atexit(RemoveTemp);
        }
        return WidenBytes(g_tempName);
    }();
    return path;
}

constexpr size_t kHeaderSeed = 6;
constexpr uint64_t kMaxCells = 65536;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const uint8_t options = data[0];
    const bool allocate = (options & 0x1) != 0;
    const bool wellFormedHeader = (options & 0x2) != 0;
    const bool withHost = (options & 0x4) != 0;
    const bool ownFields = !allocate && (options & 0x8) != 0;
    const uint8_t hostAnswers = data[1];
    const uint8_t fieldChoice = data[2];
    data += 3;
    size -= 3;

    std::string file;
    if (wellFormedHeader) {
        if (size < kHeaderSeed) return 0;
        file = MakeHeader(data, ownFields);
        data += kHeaderSeed;
        size -= kHeaderSeed;
    }
    file.append(reinterpret_cast<const char*>(data), size);
    if (file.size() >= 50) {
        uint64_t cells = 1;
        for (int a = 0; a < 3; ++a) {
            const int32_t n = Get<int32_t>(file, 38 + 4 * a);
            if (n > 0) cells *= static_cast<uint64_t>(n);
            if (cells > kMaxCells) return 0;
        }
    }

    const std::wstring& path = TempPath();
    FILE* out = std::fopen(NarrowPath(path).c_str(), "wb");
    if (!out) return 0;
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    if (std::fclose(out) != 0 || !written) return 0;

    FuzzHost host(hostAnswers);
    SmokeDynamicsMem sim;
    if (withHost) sim.SetHost(&host);
    if (ownFields) {
        for (int id = 0; id < kFieldCount; ++id)
            if ((fieldChoice >> (id % 8)) & 1) sim.AllocateField(static_cast<FieldId>(id));
    }
    int frame = 0;
    int result = 0;
    try {
        result = sim.LoadSim(path.c_str(), nullptr, &frame, allocate);
    } catch (const VfError&) {
        // Memory shortage is reported this way; anything else is a finding.
    }
    if (result == 1 && !WriterCouldHaveWritten(file)) std::abort();
    return 0;
}
