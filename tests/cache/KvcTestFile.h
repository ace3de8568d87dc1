// Test helpers for native frame files, written apart from the program's own reader and
// writer: a little-endian parser of whole KVC files (header by offset, records, every
// section and its run-length blocks expanded code by code), a builder for hand-made
// files of any version, the quantisation rule as the format defines it, and a
// temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kvctest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFileBytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::filesystem::path& p, const Bytes& b)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Assembles `width` bytes (1 to 8) least significant first. For example, bytes 0x34 0x12 with
// width 2 give 0x1234. `b.at` throws std::out_of_range instead of reading past the end.
inline uint64_t LE(const Bytes& b, size_t at, int width)
{
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint64_t{b.at(at + i)} << (8 * i);
    return v;
}
// Reinterprets the four bytes as a float's bit pattern through bit_cast, with no numeric
// conversion.
inline float F32At(const Bytes& b, size_t at) { return std::bit_cast<float>(static_cast<uint32_t>(LE(b, at, 4))); }
// Two's-complement reinterpretation, so bytes FF FF FF FF give -1.
inline int32_t I32At(const Bytes& b, size_t at) { return static_cast<int32_t>(static_cast<uint32_t>(LE(b, at, 4))); }

// Mirror of LE: appends the low byte first and drops bits above `width`, so PutLE(b, 0x1234, 1)
// appends only 0x34.
inline void PutLE(Bytes& b, uint64_t v, int width)
{
    for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutF32(Bytes& b, float v) { PutLE(b, std::bit_cast<uint32_t>(v), 4); }

/// A folder of its own under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets the string's
        // writable buffer; on failure `path_` keeps the unreplaced pattern and the test is marked
        // failed.
        std::string pattern = (std::filesystem::temp_directory_path() / "kvctest-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// ---- The quantisation rule of the format ------------------------------------------

inline int32_t QuantiseCode(float v, float scale, float lo, float hi)
{
    // A zero scale gives inverse 0, so every finite value maps to code 0 instead of dividing by
    // zero; an infinite value times 0 is NaN and also gives 0.
    const float inverse = scale == 0.0f ? 0.0f : 1.0f / scale;
    float p = v * inverse;
    if (std::isnan(p)) return 0;
    // Clamping before the cast keeps the conversion defined for infinities; the cast then
    // truncates toward zero, e.g. v 1.0 at scale 0.3 gives p about 3.33 and code 3, and v -1.0
    // gives -3.
    if (p < lo) p = lo;
    if (p > hi) p = hi;
    return static_cast<int32_t>(p);
}
// The upper bounds 32766 and 65534 keep every code below 0x7FFF and 0xFFFF, the run markers
// Block16 reads for signed and unsigned blocks.
inline int32_t SignedCode(float v, float scale) { return QuantiseCode(v, scale, -32767.0f, 32766.0f); }
inline int32_t UnsignedCode(float v, float scale) { return QuantiseCode(v, scale, 0.0f, 65534.0f); }

/// The largest finite magnitude (absolute) or value (not absolute, from 0).
inline float MaxFiniteOf(const float* v, size_t n, bool absolute)
{
    // Starting from 0 means an empty array, or one whose finite values are all negative when not
    // absolute, gives 0; NaN and infinities are skipped.
    float best = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float x = absolute ? std::fabs(v[i]) : v[i];
        if (std::isfinite(x) && x > best) best = x;
    }
    return best;
}

// ---- Parsing a whole file -----------------------------------------------------------

/// Reads forward through a file, failing (ok = false) instead of reading past its end.
struct Cursor {
    // Holds a reference, so the bytes must outlive the cursor.
    const Bytes& b;
    size_t at = 0;
    bool ok = true;

    uint64_t Take(int width)
    {
        // Once `ok` is false it stays false: every later Take returns 0 without moving `at`, and
        // the bound check comes first so LE never throws.
        if (!ok || at + static_cast<size_t>(width) > b.size()) {
            ok = false;
            return 0;
        }
        const uint64_t v = LE(b, at, width);
        at += static_cast<size_t>(width);
        return v;
    }
    float F32() { return std::bit_cast<float>(static_cast<uint32_t>(Take(4))); }

    /// A 16-bit block expanded to `count` codes (bit patterns); marker 0x7FFF with i16
    /// run lengths for signed blocks, 0xFFFF with u16 run lengths otherwise.
    std::vector<uint16_t> Block16(uint16_t version, bool isSigned, uint64_t count)
    {
        std::vector<uint16_t> out;
        // Only the first word of the 16-byte marker is checked; a mismatch fails the parse but
        // reading still goes on.
        if (Take(4) != 0xAAAAAAAAu) ok = false;
        for (int w = 0; w < 3; ++w) Take(4);  // the rest of the marker is not read
        // The stored count is of 16-bit words, a run marker and its length counting as one each
        // (hence the extra ++i), 8 bytes wide from version 41 and 4 before.
        const uint64_t codes = Take(version >= 41 ? 8 : 4);
        const uint16_t marker = isSigned ? 0x7FFF : 0xFFFF;
        for (uint64_t i = 0; i < codes && ok; ++i) {
            const uint16_t c = static_cast<uint16_t>(Take(2));
            if (c == marker) {
                ++i;
                const uint16_t r = static_cast<uint16_t>(Take(2));
                // Signed blocks read the run length as i16, so a negative length adds no zeros.
                // For example, words 5, 0x7FFF, 3, 9 (count 4) expand to 5, 0, 0, 0, 9.
                const int64_t run = isSigned ? static_cast<int16_t>(r) : r;
                for (int64_t k = 0; k < run; ++k) out.push_back(0);
            } else {
                out.push_back(c);
            }
        }
        // The expanded cells must equal the grid's cell count, or the parse fails.
        if (out.size() != count) ok = false;
        return out;
    }
    // Same layout as Block16 but with one-byte codes, a 0xFF marker, a u8 run of 0 to 255 and a
    // count that is always 4 bytes; codes are widened to 16 bits so callers compare both kinds
    // alike.
    std::vector<uint16_t> ByteBlock(uint64_t count)
    {
        std::vector<uint16_t> out;
        if (Take(4) != 0xAAAAAAAAu) ok = false;
        for (int w = 0; w < 3; ++w) Take(4);  // the rest of the marker is not read
        const uint64_t codes = Take(4);
        for (uint64_t i = 0; i < codes && ok; ++i) {
            const uint8_t c = static_cast<uint8_t>(Take(1));
            if (c == 0xFF) {
                ++i;
                const uint8_t run = static_cast<uint8_t>(Take(1));
                out.insert(out.end(), run, 0);
            } else {
                out.push_back(c);
            }
        }
        if (out.size() != count) ok = false;
        return out;
    }
};

struct ParsedRecord {
    int32_t axis, inverted;
    float pmin[3], pmax[3];
};

/// One quantised channel: its scale and codes (empty when no block follows the scale).
struct ParsedChannel {
    // True when the mask says the channel's scale was in the file, even if no codes followed.
    bool present = false;
    float scale = 0.0f;
    std::vector<uint16_t> codes;
};

struct ParsedFrame {
    bool ok = false;
    uint16_t version = 0;
    int32_t frame = 0;
    float sceneScale = 0, voxelSize = 0, L[3]{}, Lmax[3]{};
    int32_t N[3]{}, N0[3]{}, Nmax[3]{};
    uint8_t adaptive = 0;
    uint32_t mask = 0;
    std::vector<ParsedRecord> records;
    ParsedChannel fuel, smoke, temperature, oxygen;
    bool color = false;
    float colorMarker = 0;
    std::vector<uint16_t> colorCodes[3];
    ParsedChannel velocity[3];
    float phase[3]{};
    ParsedChannel texture[3], textureB[3];
    ParsedChannel hfEnergy;
    std::vector<uint16_t> flags;
    size_t end = 0;  ///< bytes used; a complete file uses all of them
};

inline ParsedFrame ParseFrame(const Bytes& b)
{
    ParsedFrame f;
    // 79 bytes is the fixed header: 2 version + 4 frame + 4 + 4 scales + 3 × 4 each for L and Lmax
    // + 3 × 4 each for N, N0 and Nmax + 1 adaptive + 4 mask.
    if (b.size() < 79) return f;
    // Header fields at their fixed offsets.
    f.version = static_cast<uint16_t>(LE(b, 0, 2));
    f.frame = I32At(b, 2);
    f.sceneScale = F32At(b, 6);
    f.voxelSize = F32At(b, 10);
    for (int a = 0; a < 3; ++a) {
        f.L[a] = F32At(b, 14 + 4 * a);
        f.Lmax[a] = F32At(b, 26 + 4 * a);
        f.N[a] = I32At(b, 38 + 4 * a);
        f.N0[a] = I32At(b, 50 + 4 * a);
        f.Nmax[a] = I32At(b, 62 + 4 * a);
    }
    f.adaptive = b[74];
    f.mask = static_cast<uint32_t>(LE(b, 75, 4));
    // Every block must expand to this many cells, the product of N taken in 64 bits.
    const uint64_t count = uint64_t(f.N[0]) * uint64_t(f.N[1]) * uint64_t(f.N[2]);

    Cursor c{b, 79};
    // From version 31 a record count and the records come before the channels.
    if (f.version >= 31) {
        const int32_t n = static_cast<int32_t>(c.Take(4));
        for (int32_t i = 0; i < n && c.ok; ++i) {
            ParsedRecord r{};
            r.axis = static_cast<int32_t>(c.Take(4));
            r.inverted = static_cast<int32_t>(c.Take(4));
            for (float& v : r.pmin) v = c.F32();
            for (float& v : r.pmax) v = c.F32();
            f.records.push_back(r);
        }
    }
    // Reads a scale, then a block; with `blockWhenZero` false a zero scale means the block is
    // absent, as for temperature.
    auto channel = [&](ParsedChannel& ch, bool isSigned, bool blockWhenZero) {
        ch.present = true;
        ch.scale = c.F32();
        if (blockWhenZero || ch.scale != 0.0f) ch.codes = c.Block16(f.version, isSigned, count);
    };
    // Sections are read strictly in this order (0x2, 0x8, 0x4, 0x80, 0x20, 0x10, flags, 0x200),
    // since the cursor only moves forward.
    if (f.mask & 0x2) channel(f.fuel, true, true);
    if (f.mask & 0x8) channel(f.smoke, false, true);
    if (f.mask & 0x4) channel(f.temperature, true, false);
    if (f.mask & 0x80) {
        f.color = true;
        f.colorMarker = c.F32();
        for (auto& codes : f.colorCodes) codes = c.Block16(f.version, false, count);
    }
    if (f.mask & 0x20) {
        // One scale is shared by all three velocity components; zero means none of their blocks is
        // present.
        const float s = c.F32();
        for (auto& v : f.velocity) {
            v.present = true;
            v.scale = s;
            if (s != 0.0f) v.codes = c.Block16(f.version, true, count);
        }
    }
    if (f.mask & 0x10) {
        for (float& p : f.phase) p = c.F32();
        float sum = 0;
        for (auto& t : f.texture) {
            t.present = true;
            t.scale = c.F32();
            sum += std::fabs(t.scale);
        }
        // The three texture blocks are all there or all absent, decided by the summed magnitude of
        // their scales.
        if (sum > 0)
            for (auto& t : f.texture) t.codes = c.Block16(f.version, true, count);
        float sumB = 0;
        for (auto& t : f.textureB) {
            t.scale = c.F32();
            sumB += std::fabs(t.scale);
        }
        // With 0x100 the first B scale serves as HFenergy's scale and one block follows; the B set
        // then stays marked absent.
        if (f.mask & 0x100) {
            f.hfEnergy.present = true;
            f.hfEnergy.scale = f.textureB[0].scale;
            if (f.hfEnergy.scale != 0.0f) f.hfEnergy.codes = c.Block16(f.version, true, count);
        } else {
            for (auto& t : f.textureB) t.present = true;
            if (sumB > 0)
                for (auto& t : f.textureB) t.codes = c.Block16(f.version, true, count);
        }
    }
    // Flags are always present: a 16-bit block from version 31, a byte block before.
    f.flags = f.version >= 31 ? c.Block16(f.version, false, count) : c.ByteBlock(count);
    if (f.mask & 0x200) channel(f.oxygen, false, true);
    // `ok` holds only if every read stayed in bounds and every block checked out; `end` lets a
    // test find trailing bytes.
    f.ok = c.ok;
    f.end = c.at;
    return f;
}

// ---- Building files by hand ------------------------------------------------------

struct HeaderFields {
    // Defaults describe a small version-41 frame with L = N × voxelSize (8 × 0.5 = 4, 9 × 0.5 =
    // 4.5). Mask 0x40 sets no bit ParseFrame reads, so only the records and flags follow the
    // header.
    uint16_t version = 41;
    int32_t frame = 7;
    float sceneScale = 1.0f;
    float voxelSize = 0.5f;
    float L[3] = {4.0f, 4.0f, 4.5f};
    float Lmax[3] = {4.0f, 4.0f, 4.5f};
    int32_t N[3] = {8, 8, 9};
    int32_t N0[3] = {0, 0, 0};
    int32_t Nmax[3] = {8, 8, 9};
    uint8_t adaptive = 0;
    uint32_t mask = 0x40;
};

// Writes the fields in the order and widths ParseFrame reads them, 79 bytes in all.
inline void PutHeader(Bytes& b, const HeaderFields& h)
{
    PutLE(b, h.version, 2);
    PutLE(b, static_cast<uint32_t>(h.frame), 4);
    PutF32(b, h.sceneScale);
    PutF32(b, h.voxelSize);
    for (float v : h.L) PutF32(b, v);
    for (float v : h.Lmax) PutF32(b, v);
    for (int32_t v : h.N) PutLE(b, static_cast<uint32_t>(v), 4);
    for (int32_t v : h.N0) PutLE(b, static_cast<uint32_t>(v), 4);
    for (int32_t v : h.Nmax) PutLE(b, static_cast<uint32_t>(v), 4);
    b.push_back(h.adaptive);
    PutLE(b, h.mask, 4);
}

/// A 16-bit block of the given codes (no runs), with the count width of `version`.
inline void PutBlock16(Bytes& b, uint16_t version, const std::vector<uint16_t>& codes)
{
    // Writes no runs, so a code equal to the block's marker would be read back as the start of a
    // run.
    for (uint32_t w : {0xAAAAAAAAu, 0xBBBBBBBBu, 0xCCCCCCCCu, 0xDDDDDDDDu}) PutLE(b, w, 4);
    PutLE(b, codes.size(), version >= 41 ? 8 : 4);
    for (uint16_t c : codes) PutLE(b, c, 2);
}

// The count is always 4 bytes here, and a 0xFF byte is read back by ByteBlock as a run marker.
inline void PutByteBlock(Bytes& b, const std::vector<uint8_t>& codes)
{
    for (uint32_t w : {0xAAAAAAAAu, 0xBBBBBBBBu, 0xCCCCCCCCu, 0xDDDDDDDDu}) PutLE(b, w, 4);
    PutLE(b, codes.size(), 4);
    b.insert(b.end(), codes.begin(), codes.end());
}

}  // namespace kvctest
