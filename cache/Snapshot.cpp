// Simulation snapshots (".kvs"): the state a simulation needs to continue exactly where
// it stopped, in full precision.
//
// After the frame header come the blocks below, each present as said; every block holds
// one value per cell of the header's grid.
//   temperature (0x4)  fuel (0x2)  smoke (0x8)          float blocks
//   colour (0x80)                                       three raw u16 blocks R, G, B
//   velocity (0x20)                                     three float blocks x, y, z
//   texture (0x10)     phaseTime, phaseA, phaseB (f32), six float blocks (set 1, set 2)
//   pressure           float block, present when the writer had a pressure field
//   flags (0x40)       raw u16 block (a byte block in files below version 31)
//   oxygen (0x200)     float block
// No mask bit announces the pressure block: a loader takes it when it has a pressure
// field itself, which holds between the save and the load of one simulation setup.
//
// The layout carries no checksum, so a flipped bit inside a block's data goes unnoticed.
// A load refuses what it can tell is damaged, with one log line naming the cause: every
// header field the rest of the file pins down (see SnapshotHeaderError), a block that
// does not decode to the header's cells, and bytes after the last block. The blocks are
// counted against the header's cells before the fields are allocated, so a damaged cell
// count costs a read of the file, not the grid it claims.
//
// A save never destroys the snapshot it replaces: it writes a fresh temporary in the
// target's folder and renames it over the target only once every byte is on the disk.
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cache/BlockCount.h"
#include "cache/FrameDataCheck.h"
#include "cache/RunLengthCodec.h"
#include "cache/NativeFrameLayout.h"
#include "cache/SnapshotHeader.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/AtomicFile.h"
#include "platform/DiskSpace.h"
#include "platform/RegularFile.h"
#include "platform/WideString.h"

namespace fs = std::filesystem;

namespace {

void HostLog(SimulationHost* host, const std::wstring& text)
{
    if (host) host->Log(text.c_str(), 0);
}

/// Bytes a save asks the volume for: four bytes per cell and saved float field (the
/// simulation channels counted as the writer always counted them), one more per cell,
/// and some room for the header.
uint64_t SnapshotSpaceNeeded(ChannelMask mask, int64_t cells)
{
    uint64_t n = 0;
    if (mask & CHANNEL_SMOKE) n += 1;
    if (mask & CHANNEL_TEMP) n += 1;
    if (mask & CHANNEL_FIRE) n += 1;
    if (mask & CHANNEL_VEL) n += 3;
    if (mask & CHANNEL_TEX) n += 6;
    return (4 * (n + 1) + 1) * static_cast<uint64_t>(cells) + 1000;
}

void PutFloat(uint8_t* at, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

bool ReadFloat(FILE* file, float* value)
{
    uint8_t bytes[4];
    if (std::fread(bytes, 1, 4, file) != 4) return false;
    const uint32_t bits = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                          uint32_t{bytes[3]} << 24;
    std::memcpy(value, &bits, 4);
    return true;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

/// The one log line of a refused snapshot, naming the cause and the file.
void LogDamaged(SimulationHost* host, const wchar_t* path, const wchar_t* why)
{
    HostLog(host, std::wstring(L"File error: damaged snapshot (") + why + L"): " + path);
}

/// Why the blocks after a snapshot's header cannot be the ones it announces, or null;
/// the stream is left where it was. Every block is found and counted against the
/// header's cells (see BlockCount.h), without a field of them: a damaged count is
/// refused before the simulation set is allocated for it. Whether the pressure block is
/// there depends on the fields of the loader, not on the file, so both layouts are
/// taken; the load itself then reads the one its fields give.
const wchar_t* SnapshotBlocksError(FILE* file, const KvcHeader& h, uint64_t count, uint64_t fileBytes)
{
    const long start = std::ftell(file);
    if (start < 0) return L"a block is cut short or damaged";
    const uint16_t version = h.version;
    const ChannelMask mask = h.mask;
    std::vector<BlockAt> blocks;
    auto block = [&](RleCodeKind kind) {
        uint64_t at = 0;
        if (!StepOverBlock(file, fileBytes, version, kind, &at)) return false;
        blocks.push_back({at, kind});
        return true;
    };
    auto floats = [&](int n) {
        for (int i = 0; i < n; ++i)
            if (!block(RleCodeKind::Float)) return false;
        return true;
    };
    const RleCodeKind flagsKind = version < kKvcRecordsVersion ? RleCodeKind::Bytes : RleCodeKind::Raw;

    bool found = true;
    if (mask & CHANNEL_TEMP) found = found && floats(1);
    if (mask & CHANNEL_FIRE) found = found && floats(1);
    if (mask & CHANNEL_SMOKE) found = found && floats(1);
    if (mask & CHANNEL_COL)
        for (int c = 0; c < 3; ++c) found = found && block(RleCodeKind::Raw);
    if (mask & CHANNEL_VEL) found = found && floats(3);
    if (mask & CHANNEL_TEX) {
        const long phases = std::ftell(file);
        found = found && phases >= 0 && static_cast<uint64_t>(phases) + 12 <= fileBytes &&
                std::fseek(file, phases + 12, SEEK_SET) == 0 && floats(6);
    }
    const long tail = std::ftell(file);
    const size_t fixed = blocks.size();
    // The pressure block when asked, then the flags and oxygen.
    enum class Tail { Ends, BytesAfter, Cut };
    auto tailOf = [&](bool pressure) {
        blocks.resize(fixed);
        if (tail < 0 || std::fseek(file, tail, SEEK_SET) != 0) return Tail::Cut;
        bool ok = !pressure || floats(1);
        if (ok && (mask & CHANNEL_FLAGS)) ok = block(flagsKind);
        if (ok && (mask & CHANNEL_OXY)) ok = floats(1);
        const long end = std::ftell(file);
        if (!ok || end < 0) return Tail::Cut;
        return static_cast<uint64_t>(end) == fileBytes ? Tail::Ends : Tail::BytesAfter;
    };
    const wchar_t* why = nullptr;
    if (!found) {
        why = L"a block is cut short or damaged";
    } else {
        const Tail with = tailOf(true);
        const Tail without = with == Tail::Ends ? Tail::Cut : tailOf(false);
        if (with != Tail::Ends && without != Tail::Ends) {
            // As the load finds it: blocks that hold their cells and then more bytes.
            const bool bytesAfter = with == Tail::BytesAfter || without == Tail::BytesAfter;
            if (with == Tail::BytesAfter) tailOf(true);
            why = bytesAfter ? L"bytes after the last block" : L"a block is cut short or damaged";
        }
    }
    if (found && !EveryBlockHolds(fileno(file), fileBytes, version, count, blocks))
        why = L"a block is cut short or damaged";
    std::fseek(file, start, SEEK_SET);
    return why;
}

} // namespace

int SmokeDynamicsMem::SaveSim(const wchar_t* path, vfFrameIOInfo* /*reserved*/, int withFlags)
{
    ClearIoFailure();
    // Every way out below but the disk-space one is a file that could not be written.
    ioFailure = IoFailure::WriteFailed;
    if (path == nullptr || path[0] == L'\0') return 0;
    const fs::path target = ToPath(path);
    std::error_code ec;
    if (readOnlyCaches != 0 && fs::exists(target, ec)) {
        HostLog(host, L"File error: caches are in read only mode!");
        return 0;
    }

    auto debugFail = [this] {
        if (!debugLog) return;
        std::fprintf(debugLog, "SaveSim: frame:%d, %dx%dx%d - FAIL\n", frame, Nx(), Ny(), Nz());
        std::fflush(debugLog);
    };

    // The header describes the grid of the last step; the fields must still be on it,
    // or the file would label their values with the wrong cells.
    const vfCacheHeader& grid = previousGeometry;
    bool sameGrid = true;
    uint64_t gridCells64 = 1;
    for (int a = 0; a < 3; ++a) {
        if (grid.N[a] != gridCells[a].N || grid.N[a] <= 0) sameGrid = false;
        else gridCells64 *= static_cast<uint64_t>(grid.N[a]);
    }
    if (!sameGrid || cellCount <= 0 || gridCells64 != static_cast<uint64_t>(cellCount)) {
        HostLog(host, L"File error: the fields are not on the grid of the last step, snapshot not saved!");
        debugFail();
        return 0;
    }
    const uint64_t count = gridCells64;

    auto has = [this](FieldId id) { return fieldData[id] != nullptr; };
    // A channel is written only when every field it reads exists.
    ChannelMask mask = 0;
    if (has(FIELD_SMOKE)) mask |= CHANNEL_SMOKE;
    if (has(FIELD_TEMPERATURE)) mask |= CHANNEL_TEMP;
    if (has(FIELD_FUEL)) mask |= CHANNEL_FIRE;
    if (has(FIELD_OXYGEN)) mask |= CHANNEL_OXY;
    if (has(FIELD_COLOR_R) && has(FIELD_COLOR_G) && has(FIELD_COLOR_B)) mask |= CHANNEL_COL;
    if (has(FIELD_VELOCITY_X) && has(FIELD_VELOCITY_Y) && has(FIELD_VELOCITY_Z)) mask |= CHANNEL_VEL;
    bool textures = true;
    for (int id = FIELD_TEXTURE_X; id <= FIELD_TEXTURE_BZ; ++id) textures = textures && has(FieldId(id));
    if (textures) mask |= CHANNEL_TEX;
    if (withFlags != 0 && has(FIELD_FLAGS)) mask |= CHANNEL_FLAGS;

    const uint64_t need = SnapshotSpaceNeeded(mask, cellCount);
    auto noSpace = [&] {
        ioFailure = IoFailure::NoSpace;
        ioNeededBytes = need;
        return 0;
    };
    for (;;) {
        const auto freeBytes = FreeDiskBytes(target);
        if (!freeBytes || *freeBytes >= need) break;  // a volume that cannot be asked is not a reason to stop
        if (!host) return noSpace();
        const int answer = host->ShowMessage(
            L"Not enough free disk space!\nFree some disk space and click Retry to continue.", L"Disk Error!",
            HostMessageStyle::WarningRetryCancel, HostButton::Cancel);
        // Only Retry asks again: any other answer would repeat the question for ever.
        if (answer != HostButton::Retry) return noSpace();
    }

    AtomicFileWriter writer;
    writer.KeepTempIfRenameFails(true);
    while (!writer.Open(target)) {
        ioErrno = writer.ErrorNumber();
        if (!host) return 0;
        HostLog(host, L"File error: " + writer.FailureText());
        const std::wstring text = L"Cannot write to file:\n" + std::wstring(path);
        const int answer =
            host->ShowMessage(text.c_str(), L"Disk Error", HostMessageStyle::WarningRetryCancel, HostButton::Cancel);
        if (answer != HostButton::Retry) return 0;
    }
    ioErrno = 0;  // a retry opened it: the error before is not this save's

    // The same header as a frame file; the blocks follow it without a record list.
    uint8_t headerBytes[kKvcHeaderSize];
    EncodeKvcHeader(KvcHeaderFor(grid, host ? host->GetScale() : 0.0f, mask), headerBytes);

    FILE* file = writer.File();
    // The raw blocks borrow the divergence field (four bytes per cell, the 2 x count
    // codes an encoder may be lent); without it the encoder allocates its own.
    auto* work = static_cast<int16_t*>(fieldData[FIELD_DIVERGENCE]);
    bool ok = writer.Write(headerBytes, sizeof headerBytes);
    auto floatBlock = [&](FieldId id) {
        if (ok) ok = EncodeFloatRLE(file, static_cast<const float*>(fieldData[id]), count) == 1;
    };
    auto rawBlock = [&](FieldId id) {
        if (ok) ok = EncodeRawShortRLE(file, work, static_cast<const uint16_t*>(fieldData[id]), count) == 1;
    };

    if (mask & CHANNEL_TEMP) floatBlock(FIELD_TEMPERATURE);
    if (mask & CHANNEL_FIRE) floatBlock(FIELD_FUEL);
    if (mask & CHANNEL_SMOKE) floatBlock(FIELD_SMOKE);
    if (mask & CHANNEL_COL) {
        rawBlock(FIELD_COLOR_R);
        rawBlock(FIELD_COLOR_G);
        rawBlock(FIELD_COLOR_B);
    }
    if (mask & CHANNEL_VEL) {
        floatBlock(FIELD_VELOCITY_X);
        floatBlock(FIELD_VELOCITY_Y);
        floatBlock(FIELD_VELOCITY_Z);
    }
    if (mask & CHANNEL_TEX) {
        uint8_t phase[12];
        PutFloat(phase, phaseTime);
        PutFloat(phase + 4, phaseA);
        PutFloat(phase + 8, phaseB);
        if (ok) ok = writer.Write(phase, sizeof phase);
        for (int id = FIELD_TEXTURE_X; id <= FIELD_TEXTURE_BZ; ++id) floatBlock(FieldId(id));
    }
    if (has(FIELD_PRESSURE)) floatBlock(FIELD_PRESSURE);
    if (mask & CHANNEL_FLAGS) rawBlock(FIELD_FLAGS);
    if (mask & CHANNEL_OXY) floatBlock(FIELD_OXYGEN);

    if (!ok) {
        writer.Abandon();  // the snapshot being replaced stays as it was
        ioErrno = writer.ErrorNumber();
        HostLog(host, L"File error: Cannot write .kvs! " + std::wstring(path));
        debugFail();
        return 0;
    }
    if (!writer.Commit()) {
        ioErrno = writer.ErrorNumber();
        if (!writer.KeptTempPath().empty()) {
            ioKeptTemporary = FromPath(writer.KeptTempPath());
            HostLog(host, L"File error: Cannot move the snapshot onto " + std::wstring(path) +
                              L"; the complete snapshot is kept in " + ioKeptTemporary);
        } else {
            HostLog(host, L"File error: Cannot write .kvs! " + std::wstring(path) + L" (" + writer.ErrorText() + L")");
        }
        debugFail();
        return 0;
    }

    ioFailure = IoFailure::None;
    if (debugLog) {
        std::fprintf(debugLog, "SaveSim: frame:%d, %dx%dx%d, cells:%" PRId64 "\n", frame, Nx(), Ny(), Nz(),
                     static_cast<int64_t>(cellCount));
        std::fflush(debugLog);
    }
    return 1;
}

int SmokeDynamicsMem::LoadSim(const wchar_t* path, vfFrameIOInfo* /*reserved*/, int* frameOut, bool allocate)
{
    cancelFlag = 0;
    ClearIoFailure();
    if (path == nullptr) {
        ioFailure = IoFailure::Missing;
        return 4;
    }
    // Only a regular file has a size to check the header against (and reading a pipe
    // could block).
    std::unique_ptr<FILE, FileCloser> owner(OpenRegularFile(ToPath(path)));
    FILE* file = owner.get();
    struct stat info {};
    if (!file || fstat(fileno(file), &info) != 0) {
        ioFailure = IoFailure::Missing;
        return 4;
    }
    const uint64_t fileBytes = static_cast<uint64_t>(info.st_size);

    vfCacheHeader kept;
    GetGeometry(kept);

    // The header goes into a local record and is checked before anything of the object
    // changes or anything is allocated for it.
    uint8_t headerBytes[kKvcHeaderSize];
    if (std::fread(headerBytes, 1, sizeof headerBytes, file) != sizeof headerBytes) {
        LogDamaged(host, path, L"header cut short");
        ioFailure = IoFailure::DamagedSnapshot;
        return 8;
    }
    const KvcHeader header = DecodeKvcHeader(headerBytes);
    if (const wchar_t* why = SnapshotHeaderError(header, fileBytes)) {
        LogDamaged(host, path, why);
        ioFailure = IoFailure::DamagedSnapshot;
        return 8;
    }
    const uint64_t count = static_cast<uint64_t>(header.N[0]) * static_cast<uint64_t>(header.N[1]) *
                           static_cast<uint64_t>(header.N[2]);  // bounded by the check above
    if (frameOut) *frameOut = header.frame;
    // The blocks are held against the header's cells before the fields are taken for
    // them (see SnapshotBlocksError).
    if (const wchar_t* why = SnapshotBlocksError(file, header, count, fileBytes)) {
        LogDamaged(host, path, why);
        ioFailure = IoFailure::DamagedSnapshot;
        return 8;
    }

    // Without allocation the blocks go into the fields as they are, so they must be on
    // the file's grid.
    if (!allocate) {
        bool sameGrid = static_cast<uint64_t>(cellCount) == count;
        for (int a = 0; a < 3; ++a) sameGrid = sameGrid && gridCells[a].N == header.N[a];
        if (!sameGrid) {
            ioFailure = IoFailure::DamagedSnapshot;
            return 8;
        }
    }

    voxelSize = header.voxelSize;
    for (int a = 0; a < 3; ++a) {
        gridAxis[a].L = header.L[a];
        gridAxis[a].Lmax = header.Lmax[a];
        gridCells[a] = GridAxisCells{header.N0[a], header.N[a], header.Nmax[a]};
    }
    adaptive = header.adaptive;
    channelMask = header.mask;

    if (allocate) {
        cellCount = static_cast<int64_t>(count);
        for (int a = 0; a < 3; ++a) gridAxis[a].origin = static_cast<float>(header.N0[a]) * header.voxelSize;
        Reset();
        bool allocated = false;
        try {
            allocated = AllocateSimulationFields(header.N[0], header.N[1], header.N[2], header.L[0], header.L[1],
                                                 header.L[2], header.voxelSize, header.adaptive != 0, true, 0);
        } catch (...) {
            ioFailure = IoFailure::NoMemory;
            throw VfError(L"Not enough virtual memory to continue. (LoadSim)");
        }
        if (!allocated) {
            ioFailure = IoFailure::NoMemory;
            return 0;
        }
    } else {
        AllocateSimulationFields(header.N[0], header.N[1], header.N[2], header.L[0], header.L[1], header.L[2],
                                 header.voxelSize, header.adaptive != 0, false, 0);
    }

    // Every block below is decoded into fields of cellCount elements.
    const bool fieldsOnGrid = static_cast<uint64_t>(cellCount) == count;
    bool ok = fieldsOnGrid;
    const uint16_t version = header.version;
    const ChannelMask mask = header.mask;

    // Without a host every block that has a field is taken.
    auto simulated = [this](ChannelMask bit) { return host == nullptr || host->IsSimulated(bit); };
    auto exported = [this](ChannelMask bit) { return host == nullptr || host->IsExported(bit); };
    // A block goes only into a field that exists; any other is passed over.
    auto floatBlock = [&](FieldId id, bool take) {
        if (take && fieldData[id]) return DecodeFloatRLE(file, static_cast<float*>(fieldData[id]), count, version) == 1;
        return SkipRLE(file, version, 4) != 0;
    };
    auto colourBlock = [&](FieldId id, bool take) {
        if (take && fieldData[id]) {
            auto* out = static_cast<uint16_t*>(fieldData[id]);
            std::memset(out, 0, count * sizeof(uint16_t));
            return DecodeRawShortRLE(file, out, count, version) == 1;
        }
        return SkipRLE(file, version, 2) != 0;
    };

    if (ok && (mask & CHANNEL_TEMP)) ok = floatBlock(FIELD_TEMPERATURE, true);
    if (ok && (mask & CHANNEL_FIRE)) ok = floatBlock(FIELD_FUEL, simulated(CHANNEL_FIRE));
    if (ok && (mask & CHANNEL_SMOKE)) ok = floatBlock(FIELD_SMOKE, simulated(CHANNEL_SMOKE));
    if (ok && (mask & CHANNEL_COL)) {
        const bool take = simulated(CHANNEL_COL);
        for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B})
            if (ok) ok = colourBlock(id, take);
    }
    if (ok && (mask & CHANNEL_VEL)) {
        // All three are attempted, and fail together.
        const bool x = floatBlock(FIELD_VELOCITY_X, true);
        const bool y = floatBlock(FIELD_VELOCITY_Y, true);
        const bool z = floatBlock(FIELD_VELOCITY_Z, true);
        ok = x && y && z;
    }
    if (ok && (mask & CHANNEL_TEX)) {
        float phase[3];
        ok = ReadFloat(file, &phase[0]) && ReadFloat(file, &phase[1]) && ReadFloat(file, &phase[2]);
        if (ok) {
            phaseTime = phase[0];
            phaseA = phase[1];
            phaseB = phase[2];
            const bool take = exported(CHANNEL_TEX);
            for (int id = FIELD_TEXTURE_X; id <= FIELD_TEXTURE_BZ; ++id)
                ok = floatBlock(FieldId(id), take) && ok;
        }
    }
    if (ok && fieldData[FIELD_PRESSURE])
        ok = DecodeFloatRLE(file, static_cast<float*>(fieldData[FIELD_PRESSURE]), count, version) == 1;
    if (ok && (mask & CHANNEL_FLAGS)) {
        auto* flags = static_cast<uint16_t*>(fieldData[FIELD_FLAGS]);
        if (version < kKvcRecordsVersion) {
            ok = flags ? DecodeBYTERLE_KVR2(file, flags, count) == 1 : SkipRLE(file, version, 1) != 0;
        } else {
            // The divergence field (2 x count codes of room) is the decoder's work buffer.
            auto* work = static_cast<uint16_t*>(fieldData[FIELD_DIVERGENCE]);
            ok = flags ? DecodeRawShortRLE(file, work, flags, count, version) == 1 : SkipRLE(file, version, 2) != 0;
        }
    }
    if (ok && (mask & CHANNEL_OXY)) ok = floatBlock(FIELD_OXYGEN, simulated(CHANNEL_OXY));

    // The blocks the header announces end the file. Bytes left over mean a header
    // that announced too few blocks, or blocks of another layout (another version
    // word) that happened to decode.
    const wchar_t* damage = fieldsOnGrid && !ok ? L"a block is cut short or damaged" : nullptr;
    if (ok) {
        const long end = std::ftell(file);
        if (end < 0 || static_cast<uint64_t>(end) != fileBytes) {
            ok = false;
            damage = L"bytes after the last block";
        }
    }

    owner.reset();
    if (!allocate) {
        SetGeometry(kept);
        AllocateSimulationFields(kept.N[0], kept.N[1], kept.N[2], kept.L[0], kept.L[1], kept.L[2], kept.voxelSize,
                                 kept.adaptive != 0, false, 0);
    }
    if (damage) LogDamaged(host, path, damage);
    if (!ok) {
        ioFailure = IoFailure::DamagedSnapshot;
        return 8;
    }
    fieldsAllocated = 1;
    return 1;
}

IoFailure CheckSnapshotData(SmokeDynamicsMem& o, const wchar_t* path)
{
    // LoadSim up to its allocation: the header's rules, then every block found and
    // counted against the header's cells.
    std::unique_ptr<FILE, FileCloser> owner(OpenRegularFile(ToPath(path)));
    struct stat info {};
    if (!owner || fstat(fileno(owner.get()), &info) != 0) return o.ioFailure = IoFailure::Missing;
    const uint64_t fileBytes = static_cast<uint64_t>(info.st_size);
    uint8_t headerBytes[kKvcHeaderSize];
    const wchar_t* why = nullptr;
    if (std::fread(headerBytes, 1, sizeof headerBytes, owner.get()) != sizeof headerBytes) {
        why = L"header cut short";
    } else {
        const KvcHeader header = DecodeKvcHeader(headerBytes);
        why = SnapshotHeaderError(header, fileBytes);
        if (!why) {
            const uint64_t count = static_cast<uint64_t>(header.N[0]) * static_cast<uint64_t>(header.N[1]) *
                                   static_cast<uint64_t>(header.N[2]);  // bounded by the check above
            why = SnapshotBlocksError(owner.get(), header, count, fileBytes);
        }
    }
    if (!why) return o.ioFailure = IoFailure::None;
    LogDamaged(o.host, path, why);
    return o.ioFailure = IoFailure::DamagedSnapshot;
}
