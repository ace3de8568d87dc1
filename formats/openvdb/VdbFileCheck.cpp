#include "formats/openvdb/VdbFileCheck.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kMagic = 0x56444220;  // "VDB " and four zero bytes
constexpr uint32_t kFirstCheckedVersion = 211;
constexpr uint32_t kOffsetsVersion = 212;
constexpr uint32_t kTextUuidVersion = 218;
constexpr uint32_t kCompressionFlagFirst = 220;
constexpr uint32_t kCompressionFlagEnd = 222;
constexpr uint32_t kInstancingVersion = 216;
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
    explicit Cursor(Source& s) : s_(s) {}
    uint64_t at = 0;

    bool Bytes(void* out, size_t n)
    {
        if (!s_.ReadAt(at, out, n)) return false;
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
        if (at > s_.size || n > s_.size - at) return false;
        at += n;
        return true;
    }
    /// A string: its 32-bit length, then that many bytes inside the file.
    bool String()
    {
        uint32_t n = 0;
        return U32(&n) && Skip(n);
    }
    uint64_t Left() const { return at <= s_.size ? s_.size - at : 0; }

private:
    Source& s_;
};

bool Check(Source& s)
{
    Cursor c(s);
    int64_t magic = 0;
    uint32_t version = 0;
    if (!c.I64(&magic) || magic != kMagic || !c.U32(&version)) return false;
    if (version < kFirstCheckedVersion) return true;  // an old layout the library reads itself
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

    // File metadata: name, type, byte count and the bytes of each entry (at least 12
    // bytes each, which bounds the count by what is left of the file).
    uint32_t entries = 0;
    if (!c.U32(&entries) || entries > c.Left() / 12) return false;
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t bytes = 0;
        if (!c.String() || !c.String() || !c.U32(&bytes) || !c.Skip(bytes)) return false;
    }
    if (!hasOffsets) return true;  // grids follow one after the other; the library reads them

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
