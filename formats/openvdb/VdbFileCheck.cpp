#include "formats/openvdb/VdbFileCheck.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int64_t kMagic = 0x56444220;  // "VDB " and four zero bytes
constexpr uint32_t kFirstCheckedVersion = 211;
constexpr uint32_t kOffsetsVersion = 212;
constexpr uint32_t kTextUuidVersion = 218;
constexpr uint32_t kCompressionFlagFirst = 220;
constexpr uint32_t kCompressionFlagEnd = 222;
constexpr uint32_t kInstancingVersion = 216;
constexpr uint32_t kGridCompressionVersion = 222;
constexpr size_t kUuidText = 36;

/// Bytes from a file or from memory, by absolute position, never past the end.
class Source {
public:
    virtual ~Source() = default;
    virtual bool ReadAt(uint64_t at, void* out, size_t bytes) = 0;
    uint64_t size = 0;
};

class FileSource final : public Source {
public:
    explicit FileSource(FILE* f) : f_(f)
    {
        struct stat st {};
        if (fstat(fileno(f), &st) == 0 && st.st_size > 0) size = static_cast<uint64_t>(st.st_size);
    }
    bool ReadAt(uint64_t at, void* out, size_t bytes) override
    {
        if (at > size || bytes > size - at) return false;
        if (fseeko(f_, static_cast<off_t>(at), SEEK_SET) != 0) return false;
        return std::fread(out, 1, bytes, f_) == bytes;
    }

private:
    FILE* f_;
};

class MemorySource final : public Source {
public:
    MemorySource(const uint8_t* data, size_t n) : data_(data) { size = n; }
    bool ReadAt(uint64_t at, void* out, size_t bytes) override
    {
        if (at > size || bytes > size - at) return false;
        if (bytes) std::memcpy(out, data_ + at, bytes);
        return true;
    }

private:
    const uint8_t* data_;
};

/// Reads forward from a position, little-endian as the library writes on this platform.
class Cursor {
public:
    explicit Cursor(Source& s) : end(s.size), s_(s) {}
    uint64_t at = 0;
    uint64_t end;  ///< nothing at or past this position may be read

    bool Bytes(void* out, size_t n)
    {
        if (at > end || n > end - at || !s_.ReadAt(at, out, n)) return false;
        at += n;
        return true;
    }
    bool U32(uint32_t* v)
    {
        uint8_t b[4];
        if (!Bytes(b, 4)) return false;
        *v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
             static_cast<uint32_t>(b[3]) << 24;
        return true;
    }
    bool I64(int64_t* v)
    {
        uint32_t lo = 0, hi = 0;
        if (!U32(&lo) || !U32(&hi)) return false;
        *v = static_cast<int64_t>(static_cast<uint64_t>(hi) << 32 | lo);
        return true;
    }
    /// Passes over n bytes that must lie inside the file.
    bool Skip(uint64_t n)
    {
        if (at > end || n > end - at) return false;
        at += n;
        return true;
    }
    /// A string: its 32-bit length, then that many bytes inside the file.
    bool String()
    {
        uint32_t n = 0;
        return U32(&n) && Skip(n);
    }
    uint64_t Left() const { return at <= end ? end - at : 0; }

private:
    Source& s_;
};

/// The library reads a value of a type it knows by the type's own layout, whatever
/// byte count the entry gives; a count that disagrees would leave it reading the
/// following entries from the wrong place. Fixed sizes of those types (0: any size).
int64_t KnownValueSize(const std::string& type)
{
    struct Row {
        const char* name;
        int64_t size;
    };
    static const Row kRows[] = {
        {"bool", 1},   {"int32", 4},  {"int64", 8},  {"float", 4},  {"double", 8},  {"vec2i", 8},
        {"vec2s", 8},  {"vec2d", 16}, {"vec3i", 12}, {"vec3s", 12}, {"vec3d", 24},  {"vec4i", 16},
        {"vec4s", 16}, {"vec4d", 32}, {"mat4s", 64}, {"mat4d", 128}, {"string", 0},
    };
    for (const Row& r : kRows)
        if (type == r.name) return r.size;
    return -1;  // unknown to the library: it keeps the bytes as they are
}

/// The library's per-grid table of leaf buffer sizes ("__delayedload"): a leaf count,
/// then the leaves' mask bytes and their 64-bit sizes, each raw (a stored size of 0) or
/// compressed (the stored size). The count sizes what the library allocates, so it must
/// fit the bytes of the grid (every leaf stores at least its 64-byte mask).
bool CheckDelayedLoadValue(Cursor& c, uint32_t bytes, uint64_t spanBytes)
{
    if (bytes == 0) return true;
    const uint64_t start = c.at;
    uint32_t count = 0, maskBytes = 0, sizeBytes = 0;
    if (!c.U32(&count) || count > spanBytes / 64) return false;
    if (!c.U32(&maskBytes) || !c.Skip(maskBytes == 0 ? count : maskBytes)) return false;
    if (!c.U32(&sizeBytes) || !c.Skip(sizeBytes == 0 ? uint64_t{count} * 8 : sizeBytes)) return false;
    return c.at - start == bytes;
}

/// A metadata map: name, type, byte count and the bytes of each entry (at least 12
/// bytes each, which bounds the count by what is left).
bool CheckMetaMap(Cursor& c, uint64_t spanBytes)
{
    uint32_t entries = 0;
    if (!c.U32(&entries) || entries > c.Left() / 12) return false;
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t typeLength = 0, bytes = 0;
        if (!c.String() || !c.U32(&typeLength)) return false;
        std::string type;
        if (typeLength <= 64) {
            type.resize(typeLength);
            if (!c.Bytes(type.data(), typeLength)) return false;
        } else if (!c.Skip(typeLength)) {
            return false;
        }
        if (!c.U32(&bytes)) return false;
        if (type == "__delayedload") {
            if (!CheckDelayedLoadValue(c, bytes, spanBytes)) return false;
            continue;
        }
        const int64_t size = KnownValueSize(type);
        if (size > 0 && bytes != static_cast<uint64_t>(size)) return false;
        if (!c.Skip(bytes)) return false;
    }
    return true;
}

bool Check(Source& s)
{
    Cursor c(s);
    int64_t magic = 0;
    uint32_t version = 0;
    if (!c.I64(&magic) || magic != kMagic || !c.U32(&version)) return false;
    // Files older than format 211 (2013) laid their header out otherwise; they are refused.
    if (version < kFirstCheckedVersion) return false;
    uint32_t library[2];
    if (!c.U32(&library[0]) || !c.U32(&library[1])) return false;
    char hasOffsets = 1;
    if (version >= kOffsetsVersion && !c.Bytes(&hasOffsets, 1)) return false;
    if (version >= kCompressionFlagFirst && version < kCompressionFlagEnd && !c.Skip(1)) return false;
    if (version >= kTextUuidVersion) {
        char uuid[kUuidText];
        if (!c.Bytes(uuid, sizeof uuid)) return false;
        for (char ch : uuid)
            if (!(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')))
                return false;
    } else if (!c.Skip(16)) {
        return false;
    }

    if (!CheckMetaMap(c, s.size)) return false;
    // Without grid offsets (a file written as a stream) the grids would have to be
    // walked voxel data and all; such files are refused.
    if (!hasOffsets) return false;

    // Grid descriptors: name, type, (instance parent,) and the grid's three offsets; the
    // next descriptor follows the grid's end.
    uint32_t grids = 0;
    if (!c.U32(&grids) || static_cast<int32_t>(grids) < 0 || grids > c.Left() / 32) return false;
    for (uint32_t i = 0; i < grids; ++i) {
        if (!c.String() || !c.String()) return false;
        if (version >= kInstancingVersion && !c.String()) return false;
        int64_t grid = 0, block = 0, end = 0;
        if (!c.I64(&grid) || !c.I64(&block) || !c.I64(&end)) return false;
        const int64_t here = static_cast<int64_t>(c.at);
        if (grid < here || block < grid || end < block || static_cast<uint64_t>(end) > s.size) return false;
        // The grid starts with its compression flags, its metadata and the name of its
        // transform's map, all inside the grid.
        Cursor g(s);
        g.at = static_cast<uint64_t>(grid);
        g.end = static_cast<uint64_t>(end);
        if (version >= kGridCompressionVersion && !g.Skip(4)) return false;
        if (!CheckMetaMap(g, static_cast<uint64_t>(end - grid))) return false;
        if (version >= kInstancingVersion && !g.String()) return false;
        c.at = static_cast<uint64_t>(end);
    }
    return true;
}

}  // namespace

bool CheckVdbFileStructure(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    FileSource source(f);
    const bool ok = Check(source);
    std::fclose(f);
    return ok;
}

bool CheckVdbBytesStructure(const uint8_t* data, size_t size)
{
    MemorySource source(data, size);
    return Check(source);
}
