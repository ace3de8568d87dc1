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

#include "cache/CacheFormat.h"
#include "cache/FormatDispatch.h"
#include "cache/NSimRecords.h"
#include "cache/NativeFrameLayout.h"
#include "cache/ParallelChunks.h"
#include "cache/RunLengthCodec.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/DiskSpace.h"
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
//
// Maxima are exact, so splitting the arrays between threads gives the same scales as
// one pass; infinities and NaN take no part (the encoders saturate them).

float ParallelMaxAbs(const float* values, uint64_t count)
{
    if (values == nullptr) return 0.0f;
    float partial[cache_detail::kParallelMaxThreads] = {};
    const int used = cache_detail::ForEachChunk(count, [&](int c, uint64_t b, uint64_t e) {
        partial[c] = MaxAbsFinite(values + b, e - b);
    });
    return *std::max_element(partial, partial + used);
}

/// The largest finite smoke value; every negative value becomes 0 in the field itself,
/// since smoke below zero means nothing and would only waste the unsigned code range.
float ClampAndMaxSmoke(float* values, uint64_t count)
{
    float partial[cache_detail::kParallelMaxThreads] = {};
    const int used = cache_detail::ForEachChunk(count, [&](int c, uint64_t b, uint64_t e) {
        constexpr float kMax = std::numeric_limits<float>::max();
        float best = 0.0f;
        for (uint64_t i = b; i < e; ++i) {
            float v = values[i];
            if (v < 0.0f) {
                values[i] = 0.0f;
                v = 0.0f;
            }
            best = (v <= kMax && v > best) ? v : best;
        }
        partial[c] = best;
    });
    return *std::max_element(partial, partial + used);
}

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

/// False when the user cancelled (or there is nobody to ask) while space is short.
bool WaitForDiskSpace(SimulationHost* host, const std::filesystem::path& folder, uint64_t need)
{
    for (;;) {
        const std::optional<uint64_t> free = FreeDiskBytes(folder);
        if (!free || *free >= need) return true;  // a volume that cannot be asked is not in the way
        if (!host) return false;
        if (host->ShowMessage(kDiskSpaceText, kDiskSpaceCaption, HostMessageStyle::WarningRetryCancel,
                              HostButton::Cancel) == HostButton::Cancel)
            return false;
    }
}

/// Opens the writer's temporary for target, asking the host to retry while it fails.
bool OpenForSave(SimulationHost* host, AtomicFileWriter& writer, const std::filesystem::path& target,
                 const wchar_t* path)
{
    for (;;) {
        if (writer.Open(target)) return true;
        if (!host) return false;
        const std::wstring text = std::wstring(L"Cannot write to file:\n") + path;
        if (host->ShowMessage(text.c_str(), kOpenFailedCaption, HostMessageStyle::WarningRetryCancel,
                              HostButton::Cancel) == HostButton::Cancel)
            return false;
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

bool FileExists(const wchar_t* path)
{
    FILE* f = std::fopen(NarrowPath(path).c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// ---- Writing -------------------------------------------------------------------------

/// Appends to the temporary and remembers whether everything so far succeeded; once a
/// write failed nothing more is written.
class SectionWriter {
public:
    SectionWriter(FILE* file, uint64_t count, int16_t* work) : file_(file), count_(count), work_(work) {}

    bool Ok() const { return ok_; }

    void Bytes(const void* data, size_t size)
    {
        if (ok_) ok_ = std::fwrite(data, 1, size, file_) == size;
    }
    void F32(float v)
    {
        uint8_t b[4];
        kvc_detail::PutF32(b, v);
        Bytes(b, sizeof b);
    }
    void I32(int32_t v)
    {
        uint8_t b[4];
        kvc_detail::PutI32(b, v);
        Bytes(b, sizeof b);
    }
    void Signed(const float* values, float scale)
    {
        if (ok_) ok_ = EncodeShortRLE(file_, work_, values, count_, scale) == 1;
    }
    void Unsigned(const float* values, float scale)
    {
        if (ok_) ok_ = EncodeUShortRLE(file_, reinterpret_cast<uint16_t*>(work_), values, count_, scale) == 1;
    }
    void Raw(const uint16_t* values)
    {
        if (!ok_) return;
        ok_ = values ? EncodeRawShortRLE(file_, work_, values, count_) == 1 : ZeroRawBlock();
    }

private:
    /// The raw block of count zeros, as the encoder writes it, for a frame without a
    /// flags field: the format always carries the flags.
    bool ZeroRawBlock()
    {
        std::vector<uint16_t> codes;
        for (uint64_t left = count_; left > 0;) {
            const uint64_t run = std::min<uint64_t>(left, kRleMaxRun);
            if (run == 1) {
                codes.push_back(0);
            } else {
                codes.push_back(kRleUShortMarker);
                codes.push_back(static_cast<uint16_t>(run));
            }
            left -= run;
        }
        uint8_t head[24];
        for (int i = 0; i < 4; ++i) kvc_detail::PutU32(head + 4 * i, RleBlockMarker[i]);
        const uint64_t n = codes.size();
        for (int i = 0; i < 8; ++i) head[16 + i] = static_cast<uint8_t>(n >> (8 * i));
        Bytes(head, sizeof head);
        for (uint16_t c : codes) {
            uint8_t b[2];
            kvc_detail::PutU16(b, c);
            Bytes(b, sizeof b);
        }
        return ok_;
    }

    FILE* file_;
    uint64_t count_;
    int16_t* work_;
    bool ok_ = true;
};

}  // namespace

void SmokeDynamicsMem::SetReadOnlyCaches(int on) { readOnlyCaches = on; }

int64_t SmokeDynamicsMem::SaveOutput(const wchar_t* path, ChannelMask mask, vfFrameIOInfo* info, int source)
{
    if (path == nullptr || path[0] == L'\0') return 0;

    // 1. Read-only caches: an existing file is never replaced, whatever its format.
    if (readOnlyCaches && FileExists(path)) {
        if (host) host->Log(kReadOnlyText, 0);
        return 0;
    }

    // 2. The linked buffers are saved through the simulation set's pointers.
    const LinkedBuffers linked(*this, info != nullptr && info->bufferSelector == vfFrameIOInfo::kLinkedBuffers);

    // 3. Foreign formats write themselves.
    const CacheFormat format = CacheFormatOf(path);
    if (format != CacheFormat::Native) return SaveForeignFrame(format, *this, path, mask, info, source);

    const int64_t n[3] = {Nx(), Ny(), Nz()};
    if (n[0] < 1 || n[1] < 1 || n[2] < 1 || cellCount != n[0] * n[1] * n[2]) return 0;  // no consistent grid
    const uint64_t count = static_cast<uint64_t>(cellCount);
    const SaveArrays a = ArraysOf(*this, source);

    // 4. The encoders borrow the divergence field as their code buffer when it exists;
    // otherwise each takes a buffer of one chunk of its own.
    auto* work = static_cast<int16_t*>(fieldData[FIELD_DIVERGENCE]);

    // 5 and 6. Scales and sections.
    const Stopwatch scaleTime;
    cancelFlag.store(0, std::memory_order_relaxed);
    auto checkCancel = [this] { CheckCancel(0, 1); };  // asked after each channel; a save is not stopped
    SavePlan plan;
    if ((mask & CHANNEL_SMOKE) && a.smoke) {
        plan.smokeScale = ClampAndMaxSmoke(a.smoke, count) / kRleUnsignedRange;
        plan.smoke = plan.smokeScale > 0.0f;
        checkCancel();
    }
    if ((mask & CHANNEL_TEMP) && a.temperature) {
        plan.temperatureScale = ParallelMaxAbs(a.temperature, count) / kRleSignedRange;
        plan.temperature = true;
        checkCancel();
    }
    if ((mask & CHANNEL_FIRE) && a.fuel) {
        plan.fuelScale = ParallelMaxAbs(a.fuel, count) / kRleSignedRange;
        plan.fuel = plan.fuelScale > 0.0f;
        checkCancel();
    }
    if ((mask & CHANNEL_OXY) && a.oxygen) {
        plan.oxygenScale = ParallelMaxAbs(a.oxygen, count) / kRleSignedRange;
        plan.oxygen = plan.oxygenScale > 0.0f;
        checkCancel();
    }
    if ((mask & CHANNEL_COL) && AllSet(a.color)) {
        plan.color = AnyNonZero(a.color[0], count) || AnyNonZero(a.color[1], count) || AnyNonZero(a.color[2], count);
        checkCancel();
    }
    if ((mask & CHANNEL_VEL) && AllSet(a.velocity)) {
        float largest = 0.0f;
        for (const float* v : a.velocity) largest = std::max(largest, ParallelMaxAbs(v, count));
        plan.velocityScale = largest / kRleSignedRange;
        plan.velocity = true;
        checkCancel();
    }
    if ((mask & CHANNEL_TEX) && AllSet(a.texture) && baseObject == nullptr) {
        plan.texture = true;
        for (int c = 0; c < 3; ++c) plan.textureScale[c] = ParallelMaxAbs(a.texture[c], count) / kRleSignedRange;
        for (int c = 0; c < 3; ++c) plan.textureBScale[c] = ParallelMaxAbs(a.textureB[c], count) / kRleSignedRange;
        const auto* loadedHf = static_cast<const float*>(fieldData[FIELD_HFENERGY]);
        if (eigMode) {
            // The EIG step keeps its HFenergy in the first output texture field.
            plan.hfForm = true;
            plan.hfValues = static_cast<const float*>(fieldData[FIELD_OUT_TEXTURE_X]);
            const float hf = ParallelMaxAbs(plan.hfValues, count);
            const float bx = ParallelMaxAbs(a.textureB[0], count);
            // Without HFenergy values there is no block to announce.
            plan.textureBScale[0] = plan.hfValues ? std::max(hf, bx) / kRleSignedRange : 0.0f;
        } else if (source == kSaveOutputSet && loadedHf) {
            // A frame loaded with HFenergy keeps it: it is written in the form it came in.
            plan.hfForm = true;
            plan.hfValues = loadedHf;
            plan.textureBScale[0] = ParallelMaxAbs(loadedHf, count) / kRleSignedRange;
        }
        checkCancel();
    }
    LogSeconds(host, L"SaveOutput_minmax in %.2f sec", scaleTime.Seconds());

    // 7. Disk space for the blocks, at two bytes per value.
    const std::filesystem::path target = ToPath(path);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const int blocks = plan.BlockEstimate();
    if (blocks > 0) {
        const uint64_t need = (static_cast<uint64_t>(blocks) + 1) * count * 2 + 1000;
        if (!WaitForDiskSpace(host, folder, need)) return -1;
    }

    // 8. The temporary beside the target.
    AtomicFileWriter writer;
    if (!OpenForSave(host, writer, target, path)) return -1;
    const Stopwatch writeTime;

    // 9. Header.
    plan.mask = CHANNEL_FLAGS;
    if (plan.fuel) plan.mask |= CHANNEL_FIRE;
    if (plan.smoke) plan.mask |= CHANNEL_SMOKE;
    if (plan.temperature) plan.mask |= CHANNEL_TEMP;
    if (plan.oxygen) plan.mask |= CHANNEL_OXY;
    if (plan.color) plan.mask |= CHANNEL_COL;
    if (plan.velocity) plan.mask |= CHANNEL_VEL;
    if (plan.texture) plan.mask |= CHANNEL_TEX;
    if (eigMode || (plan.texture && plan.hfForm)) plan.mask |= CHANNEL_HFENERGY;
    ioChannelMask = plan.mask;

    KvcHeader h;
    h.version = KVCFileVersion;
    h.frame = frame;
    h.scale = host ? host->GetScale() : 0.0f;
    h.voxelSize = voxelSize;
    for (int i = 0; i < 3; ++i) {
        h.L[i] = gridAxis[i].L;
        h.Lmax[i] = gridAxis[i].Lmax;
        h.N[i] = gridCells[i].N;
        h.N0[i] = gridCells[i].N0;
        h.Nmax[i] = gridCells[i].Nmax;
    }
    h.adaptive = adaptive;
    h.mask = plan.mask;
    uint8_t headerBytes[kKvcHeaderSize];
    EncodeKvcHeader(h, headerBytes);

    SectionWriter out(writer.File(), count, work);
    out.Bytes(headerBytes, sizeof headerBytes);

    // 10. Nested-simulation records.
    const std::vector<NSimRecord> records = CollectNSimRecords(*this);
    out.I32(static_cast<int32_t>(records.size()));
    for (const NSimRecord& r : records) {
        uint8_t b[kNSimRecordFileSize];
        EncodeNSimRecord(r, b);
        out.Bytes(b, sizeof b);
    }

    // 11. Sections in file order; a failure stops all later writing.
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
    if (plan.texture && out.Ok()) {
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

        // 12. In EIG mode the saved coordinates restart from the grid's own, except
        // where a voxel is marked to keep them; the file already holds the old ones.
        if (eigMode && out.Ok() && AllSet(a.texture)) {
            const float largest = std::max({gridAxis[0].Lmax, gridAxis[1].Lmax, gridAxis[2].Lmax});
            const float s = 1.0f / largest;
            const bool transform = gridMotion || useSimToWorld;
            const float(*m)[3] = simToWorld.m;
            auto coordinate = [&](int axis, int64_t index) {
                return static_cast<float>(gridCells[axis].N0 + index) * voxelSize * s;
            };
            for (int64_t x = 0; x < n[0]; ++x) {
                const float px = coordinate(0, x);
                for (int64_t y = 0; y < n[1]; ++y) {
                    const float py = coordinate(1, y);
                    const int64_t row = x * strideX + y * n[2];
                    for (int64_t z = 0; z < n[2]; ++z) {
                        const int64_t i = row + z;
                        if (a.flags && (a.flags[i] & VOXEL_EIG_MARKED)) continue;
                        const float pz = coordinate(2, z);
                        for (int c = 0; c < 3; ++c) {
                            a.texture[c][i] = transform ? px * m[0][c] + py * m[1][c] + pz * m[2][c] + m[3][c]
                                                        : (c == 0 ? px : (c == 1 ? py : pz));
                        }
                    }
                }
            }
        }
    }
    out.Raw(a.flags);
    if (plan.oxygen) {
        out.F32(plan.oxygenScale);
        out.Unsigned(a.oxygen, plan.oxygenScale);
    }

    // 13. Only a complete file replaces the target.
    bool saved = false;
    if (out.Ok()) {
        saved = writer.Commit();
    } else {
        const std::filesystem::path temp = writer.TempPath();
        writer.Abandon();
        std::error_code ec;
        if (!temp.empty() && std::filesystem::exists(temp, ec) && host) host->Log(kCannotDeleteText, 0);
    }
    LogSeconds(host, L"SaveOutput_RLE_Save in %.2f sec", writeTime.Seconds());
    return saved ? 1 : 0;
}
