// Operation 1, the cache save: the read-only switch, the hand-over of Field3D and
// OpenVDB paths, and the writer of the native KVC frame file.
//
// A native save never destroys the cache it replaces: it writes a temporary file beside
// the target and renames it over the target only when every byte reached the disk. A
// save that fails on the way removes its temporary and leaves the old file as it was.
//
// Everything a save computes (the scales, the decisions, the records) lives in the call,
// so two objects can save at the same time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "cache/BlockSequence.h"
#include "cache/CacheFormat.h"
#include "cache/EigTextureReset.h"
#include "cache/FormatDispatch.h"
#include "cache/NSimRecords.h"
#include "cache/NativeFrameLayout.h"
#include "cache/RunLengthCodec.h"
#include "cache/SaveRefusal.h"
#include "cache/ScalePass.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "platform/AtomicFile.h"
#include "platform/CommitQueue.h"
#include "platform/Clock.h"
#include "platform/DiskSpace.h"
#include "platform/RegularFile.h"
#include "platform/WideString.h"

namespace {

constexpr int kSaveOutputSet = 2;

constexpr wchar_t kReadOnlyText[] = L"File error: caches are in read only mode!";
constexpr wchar_t kDiskSpaceText[] = L"Not enough free disk space!\nFree some disk space and click Retry to continue.";
constexpr wchar_t kDiskSpaceCaption[] = L"Disk Error!";
constexpr wchar_t kOpenFailedCaption[] = L"Disk Error";
constexpr wchar_t kCannotDeleteText[] = L"File error: Cannot delete cache file!";

void LogSeconds(SimulationHost* host, const wchar_t* format, double seconds)
{
    if (!host) return;
    wchar_t text[100];
    std::swprintf(text, 100, format, seconds);
    host->Log(text, 1);
}

/// The arrays a save reads, by the source it was asked for.
struct SaveArrays {
    float* fuel = nullptr;
    float* smoke = nullptr;
    float* temperature = nullptr;
    float* oxygen = nullptr;
    uint16_t* color[3] = {};
    float* velocity[3] = {};
    float* texture[3] = {};
    float* textureB[3] = {};
    uint16_t* flags = nullptr;
};

SaveArrays ArraysOf(SmokeDynamicsMem& o, int source)
{
    auto f = [&o](FieldId id) { return static_cast<float*>(o.fieldData[id]); };
    auto u = [&o](FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); };
    const bool out = source == kSaveOutputSet;
    SaveArrays a;
    a.fuel = f(out ? FIELD_OUT_FIRE : FIELD_FUEL);
    a.smoke = f(out ? FIELD_OUT_SMOKE : FIELD_SMOKE);
    a.temperature = f(out ? FIELD_OUT_TEMPERATURE : FIELD_TEMPERATURE);
    a.oxygen = f(out ? FIELD_OUT_OXYGEN : FIELD_OXYGEN);
    for (int c = 0; c < 3; ++c) {
        a.color[c] = u(static_cast<FieldId>(FIELD_COLOR_R + c));
        a.velocity[c] = f(static_cast<FieldId>((out ? FIELD_OUT_VELOCITY_X : FIELD_VELOCITY_X) + c));
        a.texture[c] = f(static_cast<FieldId>((out ? FIELD_OUT_TEXTURE_X : FIELD_TEXTURE_X) + c));
        a.textureB[c] = f(static_cast<FieldId>((out ? FIELD_OUT_TEXTURE_BX : FIELD_TEXTURE_BX) + c));
    }
    a.flags = u(FIELD_FLAGS);
    return a;
}

bool AllSet(float* const (&arrays)[3]) { return arrays[0] && arrays[1] && arrays[2]; }
bool AllSet(uint16_t* const (&arrays)[3]) { return arrays[0] && arrays[1] && arrays[2]; }

// ---- Scale pass ---------------------------------------------------------------------

bool AnyNonZero(const uint16_t* values, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        if (values[i] != 0) return true;
    return false;
}

/// What a save writes: the sections it decided on and their scales.
struct SavePlan {
    bool fuel = false, smoke = false, temperature = false, oxygen = false;
    bool color = false, velocity = false, texture = false;
    float fuelScale = 0.0f, smokeScale = 0.0f, temperatureScale = 0.0f, oxygenScale = 0.0f;
    float velocityScale = 0.0f;
    float textureScale[3] = {};
    float textureBScale[3] = {};
    /// The texture section ends with one HFenergy block (from hfValues) instead of the
    /// second set.
    bool hfForm = false;
    const float* hfValues = nullptr;
    ChannelMask mask = CHANNEL_FLAGS;

    /// Run-length blocks counted for the disk-space estimate.
    int BlockEstimate() const
    {
        return int(fuel) + int(smoke) + int(temperature) + int(oxygen) + 3 * int(color) + 3 * int(velocity) +
               6 * int(texture);
    }
};

float SumAbs(const float (&s)[3]) { return std::fabs(s[0]) + std::fabs(s[1]) + std::fabs(s[2]); }

// ---- Disk-space and open dialogs ----------------------------------------------------

/// Whether the host asked for another try. Only Retry does: a host that answers
/// anything else (Ok from a host without dialogs, 0, an unknown button) would
/// otherwise make the save ask again for ever.
bool RetryAnswered(SimulationHost* host, const wchar_t* text, const wchar_t* caption)
{
    return host->ShowMessage(text, caption, HostMessageStyle::WarningRetryCancel, HostButton::Cancel) ==
           HostButton::Retry;
}

/// False when the user cancelled (or there is nobody to ask) while space is short.
bool WaitForDiskSpace(SimulationHost* host, const std::filesystem::path& folder, uint64_t need)
{
    for (;;) {
        const std::optional<uint64_t> free = FreeDiskBytes(folder);
        if (!free || *free >= need) return true;  // a volume that cannot be asked is not in the way
        if (!host || !RetryAnswered(host, kDiskSpaceText, kDiskSpaceCaption)) return false;
    }
}

/// Opens the writer's temporary for target, asking the host to retry while it fails.
bool OpenForSave(SimulationHost* host, AtomicFileWriter& writer, const std::filesystem::path& target,
                 const wchar_t* path)
{
    for (;;) {
        if (writer.Open(target)) return true;
        if (!host) return false;
        host->Log((L"File error: " + writer.FailureText()).c_str(), 0);
        const std::wstring text = std::wstring(L"Cannot write to file:\n") + path;
        if (!RetryAnswered(host, text.c_str(), kOpenFailedCaption)) return false;
    }
}

/// Undoes operation 115 on every way out of a save that linked the buffers.
class LinkedBuffers {
public:
    LinkedBuffers(SmokeDynamicsMem& o, bool link) : o_(link ? &o : nullptr)
    {
        if (o_) o_->LinkSimToOutputFields();
    }
    ~LinkedBuffers()
    {
        if (o_) o_->UnlinkSimFields();
    }
    LinkedBuffers(const LinkedBuffers&) = delete;
    LinkedBuffers& operator=(const LinkedBuffers&) = delete;

private:
    SmokeDynamicsMem* o_;
};

/// Whether a cache is there that read-only mode must keep: a file that opens for
/// reading, or anything else standing at the path (which is never opened, so a pipe
/// cannot make the check wait).
bool FileExists(const wchar_t* path)
{
    const std::filesystem::path p = ToPath(path);
    struct stat info {};
    if (stat(p.c_str(), &info) != 0) return false;
    return !S_ISREG(info.st_mode) || RegularFileOpens(p);
}

}  // namespace

void SmokeDynamicsMem::SetReadOnlyCaches(int on) { readOnlyCaches = on; }

int64_t SmokeDynamicsMem::SaveOutput(const wchar_t* path, ChannelMask mask, vfFrameIOInfo* info, int source)
{
    ClearIoFailure();
    // Every way out below but the disk-space one is a file that could not be written,
    // a foreign writer's failure too.
    ioFailure = IoFailure::WriteFailed;
    if (path == nullptr || path[0] == L'\0') return 0;

    // Read-only caches: an existing file is never replaced, whatever its format.
    if (readOnlyCaches && FileExists(path)) {
        if (host) host->Log(kReadOnlyText, 0);
        return 0;
    }

    // The linked buffers are saved through the simulation set's pointers.
    const LinkedBuffers linked(*this, info != nullptr && info->bufferSelector == vfFrameIOInfo::kLinkedBuffers);

    // Foreign formats write themselves.
    const CacheFormat format = CacheFormatOf(path);
    if (format != CacheFormat::Native) {
        const int64_t saved = SaveForeignFrame(format, *this, path, mask, info, source);
        if (saved == 1) ioFailure = IoFailure::None;
        return saved;
    }

    const int64_t n[3] = {Nx(), Ny(), Nz()};
    if (n[0] < 1 || n[1] < 1 || n[2] < 1 || cellCount != n[0] * n[1] * n[2]) return 0;  // no consistent grid
    const uint64_t count = static_cast<uint64_t>(cellCount);
    const SaveArrays a = ArraysOf(*this, source);

    // The encoders borrow the divergence field as their code buffer when it exists;
    // otherwise each takes a buffer of one chunk of its own.
    auto* work = static_cast<int16_t*>(fieldData[FIELD_DIVERGENCE]);

    // Scales, and from them the sections.
    const Stopwatch scaleTime;
    cancelFlag.store(0, std::memory_order_relaxed);
    auto checkCancel = [this] { CheckCancel(0, 1); };  // asked after each channel; a save is not stopped
    SavePlan plan;
    const bool smokeAsked = (mask & CHANNEL_SMOKE) && a.smoke;
    const bool temperatureAsked = (mask & CHANNEL_TEMP) && a.temperature;
    const bool fuelAsked = (mask & CHANNEL_FIRE) && a.fuel;
    const bool oxygenAsked = (mask & CHANNEL_OXY) && a.oxygen;
    const bool colorAsked = (mask & CHANNEL_COL) && AllSet(a.color);
    const bool velocityAsked = (mask & CHANNEL_VEL) && AllSet(a.velocity);
    const bool textureAsked = (mask & CHANNEL_TEX) && AllSet(a.texture) && baseObject == nullptr;
    const auto* loadedHf = static_cast<float*>(fieldData[FIELD_HFENERGY]);
    // The EIG step keeps its HFenergy in the first output texture field; a frame loaded
    // with HFenergy (outside EIG mode) keeps it in the form it came in.
    const bool hfFromEig = textureAsked && eigMode;
    const bool hfFromLoad = textureAsked && !eigMode && source == kSaveOutputSet && loadedHf != nullptr;
    float* hfEig = static_cast<float*>(fieldData[FIELD_OUT_TEXTURE_X]);

    // One pass over every array whose maximum a scale needs.
    enum Scan { kSmoke, kTemp, kFuel, kOxygen, kVel0, kVel1, kVel2, kTex0, kTex1, kTex2, kTexB0, kTexB1, kTexB2,
                kHf, kScanCount };
    std::vector<ScaleScan> scans(kScanCount);
    if (smokeAsked) scans[kSmoke] = {a.smoke, true};
    if (temperatureAsked) scans[kTemp].values = a.temperature;
    if (fuelAsked) scans[kFuel].values = a.fuel;
    if (oxygenAsked) scans[kOxygen].values = a.oxygen;
    for (int c = 0; c < 3; ++c) {
        if (velocityAsked) scans[kVel0 + c].values = a.velocity[c];
        if (textureAsked) {
            scans[kTex0 + c].values = a.texture[c];
            scans[kTexB0 + c].values = a.textureB[c];
        }
    }
    if (hfFromEig) scans[kHf].values = hfEig;
    if (hfFromLoad) scans[kHf].values = const_cast<float*>(loadedHf);
    ScanLargest(scans, count);

    // The host is asked after each channel, smoke first; its answer does not
    // stop a save. A one-block channel gets its scale, and its section is written
    // unless the scale is 0 (temperature keeps even a zero scale).
    auto scalar = [&](Scan scan, float range, bool keepZero, float& scale, bool& section) {
        scale = scans[scan].largest / range;
        section = keepZero || scale > 0.0f;
        checkCancel();
    };
    if (smokeAsked) scalar(kSmoke, kRleUnsignedRange, false, plan.smokeScale, plan.smoke);
    if (temperatureAsked) scalar(kTemp, kRleSignedRange, true, plan.temperatureScale, plan.temperature);
    if (fuelAsked) scalar(kFuel, kRleSignedRange, false, plan.fuelScale, plan.fuel);
    if (oxygenAsked) scalar(kOxygen, kRleSignedRange, false, plan.oxygenScale, plan.oxygen);
    if (colorAsked) {
        plan.color = AnyNonZero(a.color[0], count) || AnyNonZero(a.color[1], count) || AnyNonZero(a.color[2], count);
        checkCancel();
    }
    if (velocityAsked) {
        plan.velocityScale =
            std::max({scans[kVel0].largest, scans[kVel1].largest, scans[kVel2].largest}) / kRleSignedRange;
        plan.velocity = true;
        checkCancel();
    }
    if (textureAsked) {
        plan.texture = true;
        for (int c = 0; c < 3; ++c) {
            plan.textureScale[c] = scans[kTex0 + c].largest / kRleSignedRange;
            plan.textureBScale[c] = scans[kTexB0 + c].largest / kRleSignedRange;
        }
        if (hfFromEig) {
            plan.hfForm = true;
            plan.hfValues = hfEig;
            // Without HFenergy values there is no block to announce.
            plan.textureBScale[0] =
                hfEig ? std::max(scans[kHf].largest, scans[kTexB0].largest) / kRleSignedRange : 0.0f;
        } else if (hfFromLoad) {
            plan.hfForm = true;
            plan.hfValues = loadedHf;
            plan.textureBScale[0] = scans[kHf].largest / kRleSignedRange;
        }
        checkCancel();
    }
    LogSeconds(host, L"SaveOutput_minmax in %.2f sec", scaleTime.Seconds());

    // Header. Its grid passes the reader's checks before anything is written: a frame
    // the reader would refuse replaces nothing (a cache without a record of its run
    // would lose the frame).
    plan.mask = CHANNEL_FLAGS;
    if (plan.fuel) plan.mask |= CHANNEL_FIRE;
    if (plan.smoke) plan.mask |= CHANNEL_SMOKE;
    if (plan.temperature) plan.mask |= CHANNEL_TEMP;
    if (plan.oxygen) plan.mask |= CHANNEL_OXY;
    if (plan.color) plan.mask |= CHANNEL_COL;
    if (plan.velocity) plan.mask |= CHANNEL_VEL;
    if (plan.texture) plan.mask |= CHANNEL_TEX;
    if (eigMode || (plan.texture && plan.hfForm)) plan.mask |= CHANNEL_HFENERGY;
    vfCacheHeader grid;
    GetGeometry(grid);
    const KvcHeader header = KvcHeaderFor(grid, host ? host->GetScale() : 0.0f, plan.mask);
    if (const wchar_t* why = KvcHeaderRefusal(header, UINT64_MAX)) {
        RefuseFrameGeometry(*this, path, why);
        return 0;
    }

    // Disk space for the blocks, at two bytes per value.
    const std::filesystem::path target = ToPath(path);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const int blocks = plan.BlockEstimate();
    if (blocks > 0) {
        const uint64_t need = (static_cast<uint64_t>(blocks) + 1) * count * 2 + 1000;
        if (!WaitForDiskSpace(host, folder, need)) {
            ioFailure = IoFailure::NoSpace;
            ioNeededBytes = need;
            return -1;
        }
    }

    // The temporary beside the target.
    AtomicFileWriter writer;
    if (!OpenForSave(host, writer, target, path)) {
        ioErrno = writer.ErrorNumber();
        return -1;
    }
    const Stopwatch writeTime;

    ioChannelMask = plan.mask;
    uint8_t headerBytes[kKvcHeaderSize];
    EncodeKvcHeader(header, headerBytes);

    BlockSequence out(count, storageCellsHint > 0 ? static_cast<uint64_t>(storageCellsHint) : 0);
    out.Bytes(headerBytes, sizeof headerBytes);

    // Nested-simulation records.
    const std::vector<NSimRecord> records = CollectNSimRecords(*this);
    out.I32(static_cast<int32_t>(records.size()));
    for (const NSimRecord& r : records) {
        uint8_t b[kNSimRecordFileSize];
        EncodeNSimRecord(r, b);
        out.Bytes(b, sizeof b);
    }

    // Sections in file order; a failure stops all later writing.
    if (plan.fuel) {
        out.F32(plan.fuelScale);
        out.Signed(a.fuel, plan.fuelScale);
    }
    if (plan.smoke) {
        out.F32(plan.smokeScale);
        out.Unsigned(a.smoke, plan.smokeScale);
    }
    if (plan.temperature) {
        out.F32(plan.temperatureScale);
        if (plan.temperatureScale != 0.0f) out.Signed(a.temperature, plan.temperatureScale);
    }
    if (plan.color) {
        out.F32(kKvcColorMarker);
        for (const uint16_t* c : a.color) out.Raw(c);
    }
    if (plan.velocity) {
        out.F32(plan.velocityScale);
        if (plan.velocityScale != 0.0f)
            for (const float* v : a.velocity) out.Signed(v, plan.velocityScale);
    }
    if (plan.texture) {
        out.F32(phaseTime);
        out.F32(phaseA);
        out.F32(phaseB);
        for (float s : plan.textureScale) out.F32(s);
        if (SumAbs(plan.textureScale) > 0.0f)
            for (int c = 0; c < 3; ++c) out.Signed(a.texture[c], plan.textureScale[c]);
        for (float s : plan.textureBScale) out.F32(s);
        if (plan.hfForm) {
            if (plan.textureBScale[0] != 0.0f) out.Signed(plan.hfValues, plan.textureBScale[0]);
        } else if (SumAbs(plan.textureBScale) > 0.0f) {
            for (int c = 0; c < 3; ++c) out.Signed(a.textureB[c], plan.textureBScale[c]);
        }
    }
    const size_t textureEnd = out.Mark();
    out.Raw(a.flags);
    if (plan.oxygen) {
        out.F32(plan.oxygenScale);
        out.Unsigned(a.oxygen, plan.oxygenScale);
    }
    // The blocks are encoded now, from the fields as the passes above left them.
    const size_t written = out.WriteTo(writer.File(), work);
    bool complete = written == out.Mark();
    // The reader weighs the cells against the whole file's size too.
    const wchar_t* refused = nullptr;
    if (complete) {
        const off_t size = ftello(writer.File());
        if (size >= 0) refused = KvcHeaderRefusal(header, static_cast<uint64_t>(size));
        complete = size >= 0 && refused == nullptr;
    }

    // In EIG mode the saved coordinates restart from the grid's own once the texture
    // section is in the file, except where a voxel is marked to keep them; the file holds
    // the old ones.
    if (plan.texture && eigMode && written >= textureEnd) ResetSavedTextureCoordinates(*this, a.texture, a.flags);

    // Only a complete file replaces the target.
    bool saved = false;
    if (complete) {
        saved = CommitOrHand(outputCommits, writer);
        if (!saved && host) host->Log((L"File error: " + writer.FailureText()).c_str(), 0);
    } else {
        const std::filesystem::path temp = writer.TempPath();
        writer.Abandon();
        std::error_code ec;
        if (!temp.empty() && std::filesystem::exists(temp, ec) && host) host->Log(kCannotDeleteText, 0);
    }
    LogSeconds(host, L"SaveOutput_RLE_Save in %.2f sec", writeTime.Seconds());
    if (saved) ioFailure = IoFailure::None;
    else if (refused) RefuseFrameGeometry(*this, path, refused);
    else ioErrno = writer.ErrorNumber();  // what the system said, for the host's line
    return saved ? 1 : 0;
}
