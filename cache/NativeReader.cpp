// Operations 2, 4, 5, 6, 58 and 59: reading cache frames and their headers, the wait
// for a cache that is still being written, and the version test.
//
// Nothing read from a file is trusted. A header is read into a local record and checked
// (cell counts, sizes, the records that follow it) before anything in the object
// changes, so a damaged file is refused with one log line and no allocation; the
// decoders are bounded by the grid the checked header describes, never by counts found
// in the blocks.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cache/BlockCount.h"
#include "cache/CacheFormat.h"
#include "cache/FileNaming.h"
#include "cache/FrameBytes.h"
#include "cache/FormatDispatch.h"
#include "cache/FrameDataCheck.h"
#include "cache/NSimRecords.h"
#include "cache/NativeFrameLayout.h"
#include "cache/ParallelChunks.h"
#include "cache/RunLengthCodec.h"
#include "cache/StatedContainer.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/Processors.h"
#include "platform/RegularFile.h"
#include "platform/WideString.h"

namespace {

constexpr int kLoaded = 1;
constexpr int kCancelled = 2;
constexpr int kMissing = 4;
constexpr int kReadFailed = 8;

constexpr std::chrono::milliseconds kWaitStep{1000};

/// Closes the file on every way out, a thrown allocation failure included. Only a
/// regular file opens; anything else reads as a missing file.
class InputFile {
public:
    explicit InputFile(const wchar_t* path) : file_(OpenRegularFile(ToPath(path))) {}
    ~InputFile() { Close(); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    FILE* get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    void Close()
    {
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }
    /// Size of the whole file; 0 when it cannot be told.
    uint64_t Size() const
    {
        struct stat st {};
        if (fstat(fileno(file_), &st) != 0 || st.st_size < 0) return 0;
        return static_cast<uint64_t>(st.st_size);
    }

private:
    FILE* file_;
};

/// A checked header and the records that follow it.
struct FrameHead {
    KvcHeader header;
    std::vector<NSimRecord> records;
};

/// Reads and checks the header; with withRecords also the record list of files of
/// version 31 and later. Returns why the file is refused, or null.
const wchar_t* ReadFrameHead(InputFile& file, bool withRecords, FrameHead& head)
{
    const uint64_t size = file.Size();
    uint8_t bytes[kKvcHeaderSize];
    if (std::fread(bytes, 1, sizeof bytes, file.get()) != sizeof bytes) return L"header cut short";
    head.header = DecodeKvcHeader(bytes);
    if (const wchar_t* why = KvcHeaderRefusal(head.header, size)) return why;
    if (!withRecords || head.header.version < kKvcRecordsVersion) return nullptr;

    uint8_t countBytes[kKvcRecordCountSize];
    if (std::fread(countBytes, 1, sizeof countBytes, file.get()) != sizeof countBytes)
        return L"record count cut short";
    const int32_t count = kvc_detail::GetI32(countBytes);
    const uint64_t used = kKvcHeaderSize + kKvcRecordCountSize;
    const uint64_t left = size > used ? size - used : 0;
    if (count < 0 || static_cast<uint64_t>(count) > left / kNSimRecordFileSize)
        return L"more records than the file holds";
    head.records.resize(static_cast<size_t>(count));
    for (NSimRecord& r : head.records) {
        uint8_t b[kNSimRecordFileSize];
        if (std::fread(b, 1, sizeof b, file.get()) != sizeof b) return L"records cut short";
        r = DecodeNSimRecord(b);
    }
    return nullptr;
}

/// Takes storage for the whole of a frame whose head was read from `file` (which stays
/// open: its sections are read into `bytes` as they are walked and counted); `start` is
/// where the sections begin. The storage comes after the head is checked, so a file
/// that is no frame costs the read of its head only. Gives the load's failure when the
/// storage cannot be had, else None.
IoFailure HoldFrame(InputFile& file, FrameBytes& bytes, uint64_t& start)
{
    const long at = std::ftell(file.get());
    start = at >= 0 ? static_cast<uint64_t>(at) : 0;
    if (at < 0) return IoFailure::DamagedData;
    return bytes.Hold(fileno(file.get()), file.Size()) ? IoFailure::None : IoFailure::NoMemory;
}

void LogBadHeader(SimulationHost* host, const wchar_t* path, const wchar_t* why)
{
    if (!host) return;
    const std::wstring text = std::wstring(L"File error: damaged cache header (") + why + L"): " + path;
    host->Log(text.c_str(), 0);
}

/// What a load makes of a native file whose header is refused: a damaged snapshot or
/// frame by its name, or, with any ending but the native one, something else than a
/// frame (a file there whose header does not hold is more likely that than damaged).
IoFailure RefusedHeaderFailure(const wchar_t* path)
{
    if (IsSnapshotName(path)) return IoFailure::DamagedSnapshot;
    return HasNativeCacheEnding(path) ? IoFailure::DamagedHeader : IoFailure::NotFrame;
}

/// The checked header of a native file, without its records; the load's failure value
/// when the file does not open or its header is refused (logged), else None.
IoFailure ReadHeaderOnly(const wchar_t* path, SimulationHost* host, KvcHeader& out)
{
    InputFile file(path);
    if (!file) return IoFailure::Missing;
    FrameHead head;
    if (const wchar_t* why = ReadFrameHead(file, false, head)) {
        LogBadHeader(host, path, why);
        return RefusedHeaderFailure(path);
    }
    out = head.header;
    return IoFailure::None;
}

/// A block's target: the field it fills, or none (the block is passed over).
constexpr int kNoField = -1;

/// One run-length block to decode: where it starts in the file and which field it fills
/// (the storage is looked up once the fields are set up).
struct BlockJob {
    RleCodeKind kind;
    uint64_t offset;
    uint64_t end;
    int field;
    float scale;
};

/// Walks the sections of one frame held whole, in file order from `start` (where the
/// header and its records end): reads and checks the scales, reads and checks the header
/// of every block (its marker, and that its codes lie inside the file), notes every block (with
/// the field it fills, or kNoField) and checks that the last section ends the file; the
/// decoding itself comes after the walk (DecodeBlocks). Once a read fails nothing more
/// is read and Ok() stays false.
class SectionWalker {
public:
    SectionWalker(const FrameBytes& file, uint64_t start, uint16_t version)
        : file_(file), data_(file.Data()), size_(file.Size()), position_(start), version_(version) {}

    bool Ok() const { return ok_; }
    /// The blocks that fill a field.
    std::vector<BlockJob> Targeted() const
    {
        std::vector<BlockJob> targeted;
        for (const BlockJob& j : jobs_)
            if (j.field != kNoField) targeted.push_back(j);
        return targeted;
    }
    /// Leaves a block whose field `held` says is not there to be passed over.
    template <class Held>
    void KeepHeld(Held held)
    {
        for (BlockJob& j : jobs_)
            if (j.field != kNoField && !held(static_cast<FieldId>(j.field))) j.field = kNoField;
    }
    /// Where every block starts and the kind of its codes; with `targetedOnly`, of the
    /// blocks that fill a field.
    std::vector<BlockAt> Blocks(bool targetedOnly = false) const
    {
        std::vector<BlockAt> blocks;
        blocks.reserve(jobs_.size());
        for (const BlockJob& j : jobs_)
            if (!targetedOnly || j.field != kNoField) blocks.push_back({j.offset, j.kind, j.end});
        return blocks;
    }

    float F32()
    {
        if (ok_ && !Need(4)) ok_ = false;
        if (!ok_) return 0.0f;
        const float v = kvc_detail::GetF32(data_ + position_);
        position_ += 4;
        return v;
    }
    /// A quantisation scale: every writer stores the largest finite magnitude over the
    /// code range, so a negative, infinite or NaN scale is a damaged one (it would turn
    /// every value of its channel around or into no number).
    float Scale()
    {
        constexpr float kFloatMax = 3.4028235e38f;
        const float s = F32();
        if (!(s >= 0.0f && s <= kFloatMax)) ok_ = false;
        return ok_ ? s : 0.0f;
    }
    /// The sections end the file: bytes left over mean a mask or scale that announced
    /// too few blocks, or a version word whose block layout is not the file's.
    void End()
    {
        if (ok_ && position_ != size_) ok_ = false;
    }
    void Signed(int field, float scale) { Block(RleCodeKind::Signed, field, scale); }
    void Unsigned(int field, float scale) { Block(RleCodeKind::Unsigned, field, scale); }
    void Raw(int field) { Block(RleCodeKind::Raw, field, 0.0f); }
    /// The flags block: bytes below version 31, raw 16-bit codes from then on.
    void Flags(int field)
    {
        Block(version_ >= kKvcRecordsVersion ? RleCodeKind::Raw : RleCodeKind::Bytes, field, 0.0f);
    }
    /// Passes over 16-bit blocks.
    void Skip(int blocks)
    {
        for (int i = 0; i < blocks; ++i) Block(RleCodeKind::Raw, kNoField, 0.0f);
    }
    /// Bit 1 << id of every field a noted block fills whole.
    uint64_t FilledFields() const
    {
        uint64_t bits = 0;
        for (const BlockJob& j : jobs_)
            if (j.field != kNoField) bits |= uint64_t{1} << j.field;
        return bits;
    }

private:
    void Block(RleCodeKind kind, int field, float scale)
    {
        if (!ok_) return;
        // The block's header is read here; its codes by the thread that counts it.
        uint64_t at = 0;
        if (!Need(BlockHeadSize(version_, kind)) || !StepOverBlock(data_, size_, version_, kind, position_, &at)) {
            ok_ = false;
            return;
        }
        jobs_.push_back({kind, at, position_, field, scale});
    }

    /// Whether the `bytes` bytes at the position are read (false when they lie outside
    /// the file or cannot be read). What lies between two blocks (scales, a header) is
    /// read in one piece with what follows it, a read per block rather than per field.
    bool Need(uint64_t bytes)
    {
        if (position_ > size_ || size_ - position_ < bytes) return false;
        if (position_ >= readFrom_ && position_ + bytes <= readTo_) return true;
        const uint64_t piece = std::min(size_ - position_, std::max<uint64_t>(bytes, kWalkPiece));
        if (!file_.ReadRange(position_, piece)) return false;
        readFrom_ = position_;
        readTo_ = position_ + piece;
        return true;
    }

    static constexpr uint64_t kWalkPiece = 256;

    const FrameBytes& file_;
    const uint8_t* data_;
    uint64_t size_;
    uint64_t position_;
    uint64_t readFrom_ = 0, readTo_ = 0;  ///< the bytes the walk has read
    uint16_t version_;
    bool ok_ = true;
    std::vector<BlockJob> jobs_;
};

/// Below this many cells a frame's blocks are decoded one after another.
constexpr int64_t kParallelDecodeCells = int64_t{1} << 18;
/// More decoders than this do not help: the blocks are bound by memory bandwidth.
constexpr size_t kMaxDecodeHelpers = 7;

/// Decodes the noted blocks, several at once on large grids (each block fills its own
/// field, so the order does not matter); true when every block decoded whole.
bool DecodeBlocks(const FrameBytes& file, uint16_t version, uint64_t count, const std::vector<BlockJob>& jobs,
                  void* const* fields)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> allOk{true};
    auto work = [&] {
        for (size_t j = next++; j < jobs.size(); j = next++) {
            const BlockJob& b = jobs[j];
            void* out = fields[b.field];
            // Offsets and ends come from the walk, inside the file; the count read the block.
            MemoryRleInput in(file.Data() + b.offset, static_cast<size_t>(b.end - b.offset));
            int ok = 0;
            switch (b.kind) {
            case RleCodeKind::Signed:
                ok = DecodeShortRLE(in, nullptr, static_cast<float*>(out), count, b.scale, version);
                break;
            case RleCodeKind::Unsigned:
                ok = DecodeUShortRLE(in, nullptr, static_cast<float*>(out), count, b.scale, version);
                break;
            case RleCodeKind::Raw:
                ok = DecodeRawShortRLE(in, nullptr, static_cast<uint16_t*>(out), count, version);
                break;
            case RleCodeKind::Bytes:
                ok = DecodeBYTERLE_KVR2(in, static_cast<uint16_t*>(out), count);
                break;
            case RleCodeKind::Float:
                break;  // frames hold no float blocks
            }
            if (ok != 1) allOk = false;
        }
    };
    // The helpers come from the process's pool and only as many as the machine has idle
    // processors for: a block a helper has taken waits for that helper.
    size_t helpers = 0;
    if (static_cast<int64_t>(count) >= kParallelDecodeCells) helpers = cache_detail::HelpersFor(jobs.size(), kMaxDecodeHelpers);
    cache_detail::RunWithHelpers(helpers, work);
    return allOk;
}

float SumAbs(const float (&s)[3]) { return std::fabs(s[0]) + std::fabs(s[1]) + std::fabs(s[2]); }

/// The fields the blocks of one frame go to; kNoField passes its block over.
struct FrameTargets {
    int fuel = kNoField;
    int smoke = kNoField;
    int temperature = kNoField;
    int color[3] = {kNoField, kNoField, kNoField};
    int velocity[3] = {kNoField, kNoField, kNoField};
    int texture[3] = {kNoField, kNoField, kNoField};
    int textureB[3] = {kNoField, kNoField, kNoField};
    int hfEnergy = kNoField;
    int flags = kNoField;
    int oxygen = kNoField;
    /// The output set takes the colour blocks only after a positive marker; the
    /// simulation set reads them whatever the marker says.
    bool colourAfterMarkerOnly = true;
};

/// Notes the blocks of every section the header's mask announces, in file order (see
/// NativeFrameLayout.h), and reads the texture phases into the object (read and left
/// when there is none).
void WalkSections(SectionWalker& r, const KvcHeader& h, const FrameTargets& to, SmokeDynamicsMem* o)
{
    const ChannelMask mask = h.mask;
    if (mask & CHANNEL_FIRE) {
        const float s = r.Scale();
        r.Signed(to.fuel, s);
    }
    if (mask & CHANNEL_SMOKE) {
        const float s = r.Scale();
        r.Unsigned(to.smoke, s);
    }
    if (mask & CHANNEL_TEMP) {
        const float s = r.Scale();
        if (s != 0.0f) r.Signed(to.temperature, s);
    }
    if (mask & CHANNEL_COL) {
        const float marker = r.F32();
        if (marker > 0.0f || !to.colourAfterMarkerOnly)
            for (int c : to.color) r.Raw(c);
    }
    if (mask & CHANNEL_VEL) {
        const float s = r.Scale();
        if (s != 0.0f)
            for (int v : to.velocity) r.Signed(v, s);
    }
    if (mask & CHANNEL_TEX) {
        float phases[3];
        for (float& p : phases) p = r.F32();
        if (o) {
            o->phaseTime = phases[0];
            o->phaseA = phases[1];
            o->phaseB = phases[2];
        }
        float s1[3], s2[3];
        for (float& s : s1) s = r.Scale();
        if (SumAbs(s1) > 0.0f)
            for (int c = 0; c < 3; ++c) r.Signed(to.texture[c], s1[c]);
        for (float& s : s2) s = r.Scale();
        if (mask & CHANNEL_HFENERGY) {
            // Files older than the records wrote three blocks in HFenergy's place.
            if (s2[0] != 0.0f) {
                if (h.version < kKvcRecordsVersion) r.Skip(3);
                else r.Signed(to.hfEnergy, s2[0]);
            }
        } else if (SumAbs(s2) > 0.0f) {
            for (int c = 0; c < 3; ++c) r.Signed(to.textureB[c], s2[c]);
        }
    }
    r.Flags(to.flags);
    if (mask & CHANNEL_OXY) {
        const float s = r.Scale();
        r.Unsigned(to.oxygen, s);
    }
    r.End();
}

/// Never waits itself: a pipe or a device at the path is not a cache being written.
bool FileOpens(const wchar_t* path) { return RegularFileOpens(ToPath(path)); }

}  // namespace

void SmokeDynamicsMem::SetWaitForCache(int on, int timeoutSeconds)
{
    waitForCache = on;
    waitTimeout = timeoutSeconds;
}

int SmokeDynamicsMem::LoadOutput(const wchar_t* path, vfFrameIOInfo* info, int emptySelector, ChannelMask wanted,
                                 int intoSimulation)
{
    channelMask = 0;
    ClearIoFailure();
    if (path == nullptr) {
        ioFailure = IoFailure::Missing;
        return kMissing;
    }

    // The frame may still be being written by another process (distributed caching):
    // wait for it a second at a time, as long as the host wants to go on. The misses are
    // counted against the timeout from the first one, so a timeout of 0 or less gives
    // up at once instead of never.
    if (waitForCache && (mode == MODE_WAVELET_START || mode == MODE_WAVELET_CONTINUE || mode == MODE_PROCESSING)) {
        for (int misses = 0;; ++misses) {
            if (FileOpens(path)) break;
            if (misses == 0 && host) host->Log(L"Waiting for the cache (DC is enabled).", 0);
            if (misses >= waitTimeout) {
                if (host) host->Log(L"Cache waiting timeout.", 0);
                ioFailure = IoFailure::Missing;
                return kMissing;
            }
            std::this_thread::sleep_for(kWaitStep);
            if (!host || !host->ContinueRunning()) break;
        }
    }

    const CacheFormat format = CacheFormatOf(path);
    if (format != CacheFormat::Native)
        return LoadForeignFrame(format, *this, path, info, emptySelector, wanted, intoSimulation);

    InputFile file(path);
    if (!file) {
        ioFailure = IoFailure::Missing;
        return kMissing;
    }
    FrameHead head;
    if (const wchar_t* why = ReadFrameHead(file, true, head)) {
        LogBadHeader(host, path, why);
        // Any ending but the native one is read as a frame too: a file there whose header
        // does not hold is more likely something else than a damaged frame.
        ioFailure = RefusedHeaderFailure(path);
        return kReadFailed;
    }
    const KvcHeader& h = head.header;
    FrameBytes bytes;
    uint64_t sections = 0;
    ioFailure = HoldFrame(file, bytes, sections);
    if (ioFailure != IoFailure::None) return kReadFailed;

    // The header holds: the object takes the frame's geometry, channels and regions.
    // The frame number changes only once the frame is read.
    ReplaceBridges(*this, head.records);
    vfCacheHeader geometry;
    geometry.frame = frame;
    CopyKvcGeometry(h, geometry);
    SetGeometry(geometry);
    channelMask = h.mask;
    ioChannelMask = h.mask;
    invVoxelSize = 1.0f / voxelSize;

    const ChannelMask fileMask = h.mask;
    const ChannelMask loaded = fileMask & (wanted | CHANNEL_HFENERGY);
    const uint64_t count = static_cast<uint64_t>(cellCount);
    SectionWalker r(bytes, sections, h.version);
    if (loaded == 0 && intoSimulation == 0) {
        // Nothing is decoded, but the sections the header states are walked and counted
        // all the same: a frame whose mask lost its bits is damaged for every load, not
        // only for those that ask for the channels it still names.
        FrameTargets none;
        WalkSections(r, h, none, nullptr);
        const bool holds = r.Ok() && EveryBlockHolds(bytes, h.version, count, r.Blocks());
        file.Close();
        if (!holds) {
            try {
                FreeOutputFields();
            } catch (const VfError&) {
                // As below: the failure told is the frame's.
            }
            ioFailure = IoFailure::DamagedData;
            return kReadFailed;
        }
        AllocateChannelFields(h.N[0], h.N[1], h.N[2], h.L[0], h.L[1], h.L[2], h.voxelSize, 0);
        KeepStatedContainer(*this, h.adaptive != 0, h.Lmax);
        return kLoaded;
    }

    cancelFlag.store(0, std::memory_order_relaxed);
    auto has = [this](FieldId id) { return fieldData[id] != nullptr; };
    // Decodes what the walk noted into the fields; 0 when every block decoded whole,
    // else the load's answer.
    auto decode = [&] {
        const bool decoded = r.Ok() && DecodeBlocks(bytes, h.version, count, r.Targeted(), fieldData);
        file.Close();
        if (decoded) return 0;
        const bool cancelled = cancelFlag.load(std::memory_order_relaxed) != 0;
        ioFailure = cancelled ? IoFailure::Cancelled : IoFailure::DamagedData;
        return cancelled ? kCancelled : kReadFailed;
    };
    FrameTargets to;

    if (intoSimulation == 0) {
        if (cancelFlag.load(std::memory_order_relaxed)) {
            ioFailure = IoFailure::Cancelled;
            return kCancelled;
        }
        // Channels the caller did not ask for are passed over; the others go to the
        // output fields the loaded mask gives storage.
        const std::vector<FieldId> provided = ChannelFieldIds(loaded);
        auto take = [&](FieldId id) {
            return std::find(provided.begin(), provided.end(), id) != provided.end() ? int{id} : kNoField;
        };
        to.fuel = take(FIELD_OUT_FIRE);
        to.smoke = take(FIELD_OUT_SMOKE);
        to.temperature = take(FIELD_OUT_TEMPERATURE);
        to.oxygen = take(FIELD_OUT_OXYGEN);
        for (int c = 0; c < 3; ++c) {
            to.color[c] = take(static_cast<FieldId>(FIELD_COLOR_R + c));
            to.velocity[c] = take(static_cast<FieldId>(FIELD_OUT_VELOCITY_X + c));
            to.texture[c] = take(static_cast<FieldId>(FIELD_OUT_TEXTURE_X + c));
            to.textureB[c] = take(static_cast<FieldId>(FIELD_OUT_TEXTURE_BX + c));
        }
        to.hfEnergy = take(FIELD_HFENERGY);
        to.flags = take(FIELD_FLAGS);
        // The walk comes first, so that the fields every block will fill whole need not
        // be cleared when their storage is kept from the last frame; and the blocks the
        // fields take are counted against the header's cells before the fields are had
        // for them, so a damaged count costs a read of the file, not the grid it claims.
        WalkSections(r, h, to, this);
        if (!r.Ok() || !EveryBlockHolds(bytes, h.version, count, r.Blocks(true))) {
            // The object holds the refused frame's grid now: no field of the last one
            // may stay behind as if it were of this one.
            try {
                FreeOutputFields();
            } catch (const VfError&) {
                // A mapping that would not go stays recorded in its field; the failure
                // told is the frame's.
            }
            ioFailure = IoFailure::DamagedData;
            return kReadFailed;
        }
        ProvideChannelFields(h.N[0], h.N[1], h.N[2], h.L[0], h.L[1], h.L[2], h.voxelSize, loaded,
                             r.Ok() ? r.FilledFields() : 0);
        KeepStatedContainer(*this, h.adaptive != 0, h.Lmax);
        frame = h.frame;
        if (const int failed = decode()) return failed;

        if (host && host->FillObstacleVoxelsOnLoad()) {
            if (!has(FIELD_OUT_SMOKE) && !has(FIELD_OUT_FIRE) && !has(FIELD_OUT_TEMPERATURE) &&
                !has(FIELD_OUT_VELOCITY_X))
                return 0;
            FillObstacleVoxels();
        }
        if (host) host->OnFrameLoaded();
        MarkEmptyVoxels(emptySelector);
        return kLoaded;
    }

    // Into the simulation set: the channels the simulation has fields for.
    CheckCancel(0, 1);
    if (cancelFlag.load(std::memory_order_relaxed)) {
        ioFailure = IoFailure::Cancelled;
        return kCancelled;
    }
    adaptiveFirstFrame = 0;

    // The walk notes every block with the simulation field it would fill; the blocks
    // whose field the allocation does not make are passed over once it is known. A
    // texture set goes in only when its fields exist; the second set and HFenergy only
    // when the caller asked for textures.
    const bool wantTexture = (wanted & CHANNEL_TEX) != 0;
    to.fuel = FIELD_FUEL;
    to.smoke = FIELD_SMOKE;
    to.temperature = FIELD_TEMPERATURE;
    to.oxygen = FIELD_OXYGEN;
    to.colourAfterMarkerOnly = false;
    for (int c = 0; c < 3; ++c) {
        to.color[c] = FIELD_COLOR_R + c;
        to.velocity[c] = FIELD_VELOCITY_X + c;
        to.texture[c] = FIELD_TEXTURE_X + c;
        if (wantTexture) to.textureB[c] = FIELD_TEXTURE_BX + c;
    }
    if (wantTexture) to.hfEnergy = FIELD_HFENERGY;
    to.flags = FIELD_FLAGS;
    WalkSections(r, h, to, this);

    // The simulation set is a dozen fields of the header's cells, taken before a block is
    // decoded: every block is first counted against those cells, so that a damaged count
    // (one flipped bit of N can ask for thousands of times the file's grid) is refused
    // having read the file, not having allocated that grid.
    if (!r.Ok() || !EveryBlockHolds(bytes, h.version, count, r.Blocks())) {
        ioFailure = IoFailure::DamagedData;
        return kReadFailed;
    }
    const bool allocated =
        AllocateSimulationFields(h.N[0], h.N[1], h.N[2], h.L[0], h.L[1], h.L[2], h.voxelSize, h.adaptive != 0, true, 0);
    frame = h.frame;
    if (!allocated) {
        ioFailure = IoFailure::NoMemory;
        return kReadFailed;
    }
    r.KeepHeld(has);
    if (const int failed = decode()) return failed;
    return kLoaded;
}

bool SmokeDynamicsMem::GetOutputInfo(const wchar_t* path, vfFrameIOInfo* /*reserved*/, int* frameOut,
                                     int* adaptiveOut, float* voxelSizeOut, float* lmaxX, float* lmaxY, float* lmaxZ)
{
    ClearIoFailure();
    if (path == nullptr || path[0] == L'\0') {
        ioFailure = IoFailure::Missing;
        return false;
    }
    auto put = [&](int32_t f, int adaptiveFlag, float vs, const float (&lmax)[3]) {
        if (frameOut) *frameOut = f;
        if (adaptiveOut) *adaptiveOut = adaptiveFlag;
        if (voxelSizeOut) *voxelSizeOut = vs;
        if (lmaxX) *lmaxX = lmax[0];
        if (lmaxY) *lmaxY = lmax[1];
        if (lmaxZ) *lmaxZ = lmax[2];
    };

    const CacheFormat format = CacheFormatOf(path);
    if (format != CacheFormat::Native) {
        vfCacheHeader header;
        header.voxelSize = voxelSize;
        if (ReadForeignHeader(format, *this, path, header) != 1) return false;
        put(header.frame, header.adaptive ? 1 : 0, header.voxelSize, header.Lmax);
        return true;
    }

    KvcHeader h;
    ioFailure = ReadHeaderOnly(path, host, h);
    if (ioFailure != IoFailure::None) return false;
    put(h.frame, h.adaptive, h.voxelSize, h.Lmax);
    channelMask = h.mask;
    return true;
}

int SmokeDynamicsMem::LoadOutputHeader(const wchar_t* path, vfCacheHeader* out)
{
    ClearIoFailure();
    if (path == nullptr || out == nullptr) {
        ioFailure = IoFailure::Missing;
        return 0;
    }
    const CacheFormat format = CacheFormatOf(path);
    if (format != CacheFormat::Native) return ReadForeignHeader(format, *this, path, *out);
    if (!HasNativeCacheEnding(path)) {
        ioFailure = IoFailure::NotFrame;
        return 2;
    }

    KvcHeader h;
    ioFailure = ReadHeaderOnly(path, host, h);
    if (ioFailure != IoFailure::None) return 0;
    // The frame number stays as the caller set it.
    CopyKvcGeometry(h, *out);
    return 1;
}

int SmokeDynamicsMem::ApplyOutputHeader(const wchar_t* path)
{
    ClearIoFailure();
    if (path == nullptr) {
        ioFailure = IoFailure::Missing;
        return 0;
    }
    vfCacheHeader header;
    const CacheFormat format = CacheFormatOf(path);
    if (format != CacheFormat::Native) {
        header.voxelSize = voxelSize;
        if (ReadForeignHeader(format, *this, path, header) != 1) return 0;
    } else {
        if (!HasNativeCacheEnding(path)) {
            ioFailure = IoFailure::NotFrame;
            return 2;
        }
        KvcHeader h;
        ioFailure = ReadHeaderOnly(path, host, h);
        if (ioFailure != IoFailure::None) return 0;
        CopyKvcGeometry(h, header);
    }

    // Only a header that was read and checked resets the object. The derived geometry
    // and the frame number are left for the caller's next load.
    Reset();
    voxelSize = header.voxelSize;
    for (int a = 0; a < 3; ++a) {
        gridAxis[a].L = header.L[a];
        gridAxis[a].Lmax = header.Lmax[a];
        gridCells[a].N = header.N[a];
        gridCells[a].N0 = header.N0[a];
        gridCells[a].Nmax = header.Nmax[a];
    }
    adaptive = header.adaptive;
    channelMask = header.channelMask;
    return 1;
}

IoFailure CheckFrameData(SmokeDynamicsMem& o, const wchar_t* path)
{
    o.ClearIoFailure();
    if (path == nullptr || path[0] == L'\0') return o.ioFailure = IoFailure::Missing;
    if (IsSnapshotName(path)) return CheckSnapshotData(o, path);
    const CacheFormat format = CacheFormatOf(path);
    if (format != CacheFormat::Native) return CheckForeignFrameData(format, o, path);

    // The load into the simulation set up to its allocation: the header and its records,
    // the walk over every section, and every block counted against the header's cells.
    InputFile file(path);
    if (!file) return o.ioFailure = IoFailure::Missing;
    FrameHead head;
    if (const wchar_t* why = ReadFrameHead(file, true, head)) {
        LogBadHeader(o.host, path, why);
        return o.ioFailure = RefusedHeaderFailure(path);
    }
    const KvcHeader& h = head.header;
    uint64_t count = 1;
    for (int32_t n : h.N) count *= static_cast<uint64_t>(n);  // bounded by the header's check
    FrameBytes bytes;
    uint64_t sections = 0;
    if ((o.ioFailure = HoldFrame(file, bytes, sections)) != IoFailure::None) return o.ioFailure;
    SectionWalker r(bytes, sections, h.version);
    FrameTargets every;
    every.colourAfterMarkerOnly = false;
    WalkSections(r, h, every, nullptr);
    if (!r.Ok() || !EveryBlockHolds(bytes, h.version, count, r.Blocks()))
        o.ioFailure = IoFailure::DamagedData;
    return o.ioFailure;
}

bool SmokeDynamicsMem::IsOldCacheVersion(const wchar_t* path)
{
    if (path == nullptr) return false;
    InputFile file(path);
    if (!file) return false;
    uint16_t version = 0;
    if (EndsWithNoCase(path, L"kvs") || EndsWithNoCase(path, L"kvc")) {
        uint8_t b[2];
        // A file too short to hold a version word is no cache of any version.
        if (std::fread(b, 1, sizeof b, file.get()) != sizeof b) return false;
        version = kvc_detail::GetU16(b);
    } else if (EndsWithNoCase(path, L"f3d") || EndsWithNoCase(path, L"vdb")) {
        version = KVCFileVersion;
    }
    return version <= KVCFileVersion;
}
