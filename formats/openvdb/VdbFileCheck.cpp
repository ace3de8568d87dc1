#include "formats/openvdb/VdbFileCheck.h"

#include <blosc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/RegularFile.h"

namespace {

constexpr int64_t kMagic = 0x56444220;  // "VDB " and four zero bytes
// Files from format 222 on (2013) keep their compression per grid and a metadata byte
// per node buffer; older layouts are refused rather than walked.
constexpr uint32_t kFirstCheckedVersion = 222;
constexpr size_t kUuidText = 36;
/// The file is read through a window this large: big enough that a grid's tree and
/// buffers take a few reads, small enough to stay in the core's cache.
constexpr size_t kCheckWindowBytes = size_t{512} << 10;

/// Bytes from a file or from memory, by absolute position, never past the end.
class Source {
public:
    virtual ~Source() = default;
    virtual bool ReadAt(uint64_t at, void* out, size_t bytes) = 0;
    uint64_t size = 0;
};

/// A file read through a window of its bytes. The walk reads many small fields, mostly
/// forward and close together: each read is served from the window when it lies in it,
/// and a read that does not refills the window from where it starts, so the file costs
/// one pread per window instead of a stream call (and often a seek) per field. Reads
/// longer than half the window go straight to the caller's memory.
class FileSource final : public Source {
public:
    FileSource(int fd, size_t window) : fd_(fd), window_(std::max<size_t>(window, 1))
    {
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_size > 0) size = static_cast<uint64_t>(st.st_size);
    }

    bool ReadAt(uint64_t at, void* out, size_t bytes) override
    {
        if (at > size || bytes > size - at) return false;
        if (bytes == 0) return true;
        if (at >= start_ && at - start_ <= filled_ && bytes <= filled_ - (at - start_)) {
            std::memcpy(out, buffer_.data() + (at - start_), bytes);
            return true;
        }
        if (bytes > window_ / 2) return ReadFully(at, static_cast<uint8_t*>(out), bytes) == bytes;
        if (buffer_.size() < window_) buffer_.resize(window_);
        start_ = at;
        filled_ = ReadFully(at, buffer_.data(), static_cast<size_t>(std::min<uint64_t>(window_, size - at)));
        if (filled_ < bytes) return false;
        std::memcpy(out, buffer_.data(), bytes);
        return true;
    }

private:
    /// Up to `bytes` bytes from `at`, fewer only at the end of the file or on an error.
    size_t ReadFully(uint64_t at, uint8_t* out, size_t bytes) const
    {
        size_t done = 0;
        while (done < bytes) {
            const ssize_t n = pread(fd_, out + done, bytes - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return done;
    }

    int fd_;
    size_t window_;
    std::vector<uint8_t> buffer_;
    uint64_t start_ = 0; ///< file position of the window's first byte
    size_t filled_ = 0;  ///< bytes of the window that hold the file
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
    /// A string of at most `longest` bytes, kept.
    bool Text(std::string* out, uint64_t longest)
    {
        uint32_t n = 0;
        if (!U32(&n) || n > longest || n > Left()) return false;
        out->resize(n);
        return Bytes(out->data(), n);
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

/// `stored` bytes at the cursor are one compressed block that decodes to exactly
/// `expected` bytes: its header says so, keeps its own size inside the stored bytes,
/// and the block decodes. The library sizes its buffers by the header and lets the
/// decoder read as far as the header says, so nothing less is safe to hand it. With
/// `padded`, a block of fewer than 128 bytes may decode to 128 (the library pads its
/// small metadata tables to that before compressing them).
bool BloscBlockDecodes(Cursor& c, uint64_t stored, uint64_t expected, bool padded = false)
{
    constexpr uint64_t kPadBytes = 128;
    if (padded && expected < kPadBytes) {
        const uint64_t at = c.at;
        if (stored >= 16 && stored <= c.Left()) {
            uint8_t head[8];
            Cursor peek = c;
            if (peek.Bytes(head, sizeof head) && (static_cast<uint32_t>(head[4]) | static_cast<uint32_t>(head[5]) << 8 |
                                                  static_cast<uint32_t>(head[6]) << 16 |
                                                  static_cast<uint32_t>(head[7]) << 24) == kPadBytes)
                expected = kPadBytes;
        }
        c.at = at;
    }
    if (stored < 16 || stored > c.Left() || expected > (uint64_t{1} << 31)) return false;
    std::vector<uint8_t> packed(static_cast<size_t>(stored));
    if (!c.Bytes(packed.data(), packed.size())) return false;
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(packed[at]) | static_cast<uint32_t>(packed[at + 1]) << 8 |
               static_cast<uint32_t>(packed[at + 2]) << 16 | static_cast<uint32_t>(packed[at + 3]) << 24;
    };
    if (u32(4) != expected || u32(12) < 16 || u32(12) > stored) return false;
    std::vector<uint8_t> unpacked(static_cast<size_t>(expected) + 16);
    const int n = blosc_decompress_ctx(packed.data(), unpacked.data(), unpacked.size(), 1);
    return n >= 0 && static_cast<uint64_t>(n) == expected;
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
    // Each table is stored raw (a stored size of 0) or compressed (its stored size).
    if (!c.U32(&maskBytes)) return false;
    if (maskBytes == 0 ? !c.Skip(count) : !BloscBlockDecodes(c, maskBytes, count, true)) return false;
    // A size count of all ones (files written without compression) means no sizes.
    if (!c.U32(&sizeBytes)) return false;
    if (sizeBytes != UINT32_MAX) {
        if (sizeBytes == 0 ? !c.Skip(uint64_t{count} * 8)
                           : !BloscBlockDecodes(c, sizeBytes, uint64_t{count} * 8, true))
            return false;
    }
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

// ---- Transforms ---------------------------------------------------------------------------

/// Bytes of a map's body after its type name, by the map types the library registers;
/// -1 for a map it would refuse. A frustum holds a second map (never a frustum itself).
bool SkipMap(Cursor& c, const std::string& type, bool nested)
{
    struct Row {
        const char* name;
        uint64_t bytes;
    };
    static const Row kRows[] = {
        {"AffineMap", 128},         {"UnitaryMap", 128},        {"ScaleMap", 120},
        {"UniformScaleMap", 120},   {"TranslationMap", 24},     {"ScaleTranslateMap", 144},
        {"UniformScaleTranslateMap", 144},
    };
    for (const Row& r : kRows)
        if (type == r.name) return c.Skip(r.bytes);
    if (type != "NonlinearFrustumMap" || nested) return false;
    // Its box (two Vec3d), taper and depth, then the second map by name.
    std::string second;
    return c.Skip(48 + 16) && c.Text(&second, 64) && SkipMap(c, second, true);
}

// ---- Trees --------------------------------------------------------------------------------

enum : uint32_t { kZip = 0x1, kActiveMask = 0x2, kBlosc = 0x4 };
enum : int8_t {
    kNoMaskAndOneInactive = 2,
    kMaskAndNoInactive = 3,
    kMaskAndOneInactive = 4,
    kMaskAndTwoInactive = 5,
    kNoMaskAndAllValues = 6,
};

/// The value layout of a grid type the readers decode.
struct ValueLayout {
    uint64_t size = 0;      ///< bytes of one value as held in memory
    uint64_t halfSize = 0;  ///< bytes of one value saved as half (floating-point types)
};

/// Layout of the seven tree types whose voxels the readers decode; size 0 for others.
ValueLayout LayoutOf(const std::string& type)
{
    struct Row {
        const char* name;
        ValueLayout layout;
    };
    static const Row kRows[] = {
        {"Tree_float_5_4_3", {4, 2}},  {"Tree_double_5_4_3", {8, 2}}, {"Tree_int32_5_4_3", {4, 0}},
        {"Tree_int64_5_4_3", {8, 0}},  {"Tree_vec3i_5_4_3", {12, 0}}, {"Tree_vec3s_5_4_3", {12, 6}},
        {"Tree_vec3d_5_4_3", {24, 6}},
    };
    for (const Row& r : kRows)
        if (type == r.name) return r.layout;
    return {};
}

/// A bit mask of a node as stored (64-bit words, little-endian on this platform).
struct Mask {
    std::vector<uint64_t> words;
    bool Load(Cursor& c, uint32_t bits)
    {
        words.assign(bits / 64, 0);
        return c.Bytes(words.data(), words.size() * 8);
    }
    bool On(uint32_t i) const { return (words[i >> 6] >> (i & 63)) & 1; }
    uint32_t Count() const
    {
        uint32_t n = 0;
        for (uint64_t w : words) n += static_cast<uint32_t>(std::popcount(w));
        return n;
    }
};

/// Walks one grid's tree as the library's readers consume it: the topology (root
/// tiles and children, each internal node's masks and its value array, each leaf's
/// mask), then one buffer per leaf in the same order.
class TreeWalker {
public:
    TreeWalker(uint32_t compression, ValueLayout layout, bool half, VdbGridWalk& out, std::string& why)
        : compression_(compression), size_(layout.size),
          stored_(half && layout.halfSize != 0 ? layout.halfSize : layout.size),
          half_(half && layout.halfSize != 0), out_(out), why_(why)
    {
    }

    /// The topology from c.at up to exactly c.end.
    bool Topology(Cursor& c)
    {
        uint32_t bufferCount = 0, tiles = 0, children = 0;
        if (!c.U32(&bufferCount) || !c.Skip(size_) || !c.U32(&tiles) || !c.U32(&children))
            return Fail("tree topology cut short");
        if (tiles > c.Left() / (13 + size_)) return Fail("more root tiles than the topology holds");
        for (uint32_t n = 0; n < tiles; ++n) {
            int32_t key[3];
            uint8_t active = 0;
            if (!Coords(c, key) || !c.Skip(size_) || !c.Bytes(&active, 1)) return Fail("root tile cut short");
            if (!Aligned(key, 4096)) return Fail("root tile not on its node's corner");
            if (active) Cover(key, 4096);
        }
        // Children follow in the order the library keeps them (ascending coordinates),
        // which is the order their buffers are read in; each takes at least its masks.
        if (children > c.Left() / (12 + 2 * 4096)) return Fail("more root children than the topology holds");
        int32_t last[3] = {};
        for (uint32_t n = 0; n < children; ++n) {
            int32_t key[3];
            if (!Coords(c, key)) return Fail("root child cut short");
            if (!Aligned(key, 4096)) return Fail("root child not on its node's corner");
            if (n > 0 && !std::lexicographical_compare(last, last + 3, key, key + 3))
                return Fail("root children out of order");
            std::copy(key, key + 3, last);
            if (!Internal(c, key, 5, 7)) return false;
        }
        if (c.at != c.end) return Fail("tree topology does not end where the buffers begin");
        return true;
    }

    /// The leaf buffers from c.at up to exactly c.end.
    bool Buffers(Cursor& c)
    {
        Mask m;
        for (const Mask& leaf : leaves_) {
            if (!m.Load(c, 512)) return Fail("leaf buffer cut short");
            if (m.words != leaf.words) return Fail("leaf mask differs from the topology");
            if (!Values(c, 512, leaf.Count(), 64)) return false;
        }
        if (c.at != c.end) return Fail("leaf buffers do not end where the grid ends");
        return true;
    }

private:
    bool Fail(const char* text)
    {
        why_ = text;
        return false;
    }

    static bool Coords(Cursor& c, int32_t (&key)[3])
    {
        uint32_t v[3];
        if (!c.U32(&v[0]) || !c.U32(&v[1]) || !c.U32(&v[2])) return false;
        for (int a = 0; a < 3; ++a) key[a] = static_cast<int32_t>(v[a]);
        return true;
    }
    static bool Aligned(const int32_t (&key)[3], int32_t dim)
    {
        return (key[0] & (dim - 1)) == 0 && (key[1] & (dim - 1)) == 0 && (key[2] & (dim - 1)) == 0;
    }

    /// Adds the cube of `dim` cells at `origin` to the active box.
    void Cover(const int32_t (&origin)[3], int64_t dim) { Cover(origin, origin, dim); }
    void Cover(const int32_t (&lo)[3], const int32_t (&hi)[3], int64_t dim)
    {
        for (int a = 0; a < 3; ++a) {
            const int64_t l = lo[a], h = int64_t{hi[a]} + dim - 1;
            out_.lo[a] = out_.anyActive ? std::min(out_.lo[a], l) : l;
            out_.hi[a] = out_.anyActive ? std::max(out_.hi[a], h) : h;
        }
        out_.anyActive = true;
    }

    /// An internal node of 2^(3 log2) entries whose children span 2^childTotal cells.
    bool Internal(Cursor& c, const int32_t (&origin)[3], uint32_t log2, uint32_t childTotal)
    {
        const uint32_t entries = 1u << (3 * log2);
        Mask child, value;
        if (!child.Load(c, entries) || !value.Load(c, entries)) return Fail("internal node masks cut short");
        if (!Values(c, entries, value.Count(), entries / 8)) return false;
        const uint32_t side = (1u << log2) - 1;
        for (uint32_t i = 0; i < entries; ++i) {
            const bool isChild = child.On(i);
            if (!isChild && !value.On(i)) continue;
            const int32_t at[3] = {
                origin[0] + static_cast<int32_t>((i >> (2 * log2)) << childTotal),
                origin[1] + static_cast<int32_t>(((i >> log2) & side) << childTotal),
                origin[2] + static_cast<int32_t>((i & side) << childTotal),
            };
            if (!isChild) {
                Cover(at, int64_t{1} << childTotal);
                continue;
            }
            if (childTotal == 3) {
                if (!Leaf(c, at)) return false;
            } else if (!Internal(c, at, 4, 3)) {
                return false;
            }
        }
        return true;
    }

    bool Leaf(Cursor& c, const int32_t (&origin)[3])
    {
        // Every leaf is remembered with its mask; the topology's bytes bound their number.
        Mask m;
        if (!m.Load(c, 512)) return Fail("leaf mask cut short");
        int32_t lo[3] = {8, 8, 8}, hi[3] = {-1, -1, -1};
        for (uint32_t p = 0; p < 512; ++p) {
            if (!m.On(p)) continue;
            const int32_t v[3] = {static_cast<int32_t>(p >> 6), static_cast<int32_t>((p >> 3) & 7),
                                  static_cast<int32_t>(p & 7)};
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], v[a]);
                hi[a] = std::max(hi[a], v[a]);
            }
        }
        if (hi[0] >= 0) {
            const int32_t l[3] = {origin[0] + lo[0], origin[1] + lo[1], origin[2] + lo[2]};
            const int32_t h[3] = {origin[0] + hi[0], origin[1] + hi[1], origin[2] + hi[2]};
            Cover(l, h, 1);
        }
        leaves_.push_back(std::move(m));
        return true;
    }

    /// One node's value array as the library reads it: the metadata byte, the inactive
    /// values and selection mask it announces, then `entries` values, or only the
    /// `active` ones under active-mask compression, raw or behind a 64-bit size.
    bool Values(Cursor& c, uint32_t entries, uint32_t active, uint32_t maskBytes)
    {
        int8_t meta = 0;
        if (!c.Bytes(&meta, 1)) return Fail("node buffer cut short");
        if (meta == kNoMaskAndOneInactive || meta == kMaskAndOneInactive || meta == kMaskAndTwoInactive) {
            if (!c.Skip(meta == kMaskAndTwoInactive ? 2 * size_ : size_)) return Fail("node buffer cut short");
        }
        if (meta == kMaskAndNoInactive || meta == kMaskAndOneInactive || meta == kMaskAndTwoInactive) {
            if (!c.Skip(maskBytes)) return Fail("node buffer cut short");
        }
        const uint64_t count = (compression_ & kActiveMask) && meta != kNoMaskAndAllValues ? active : entries;
        if (half_ && count == 0) return true;  // nothing at all is stored for it
        const uint64_t bytes = count * stored_;
        if (!(compression_ & (kBlosc | kZip))) {
            if (!c.Skip(bytes)) return Fail("node buffer cut short");
            return true;
        }
        int64_t stored = 0;
        if (!c.I64(&stored)) return Fail("node buffer size cut short");
        if (stored <= 0) {
            // Stored without compression: exactly the buffer's bytes.
            if (0 - static_cast<uint64_t>(stored) != bytes) return Fail("uncompressed buffer size differs from its node's");
            if (!c.Skip(bytes)) return Fail("node buffer cut short");
            return true;
        }
        if (static_cast<uint64_t>(stored) > c.Left()) return Fail("compressed buffer runs past the grid's end");
        if (compression_ & kBlosc) {
            // Decoded once here, so that the library never meets a buffer it cannot
            // decode (it fails such a buffer midway through a node, losing the nodes
            // read so far).
            return BloscBlockDecodes(c, static_cast<uint64_t>(stored), bytes) ||
                   Fail("compressed buffer does not decode to its node's size");
        }
        packed_.resize(static_cast<size_t>(stored));
        if (!c.Bytes(packed_.data(), packed_.size())) return Fail("node buffer cut short");
        unpacked_.resize(static_cast<size_t>(bytes));
        uLongf length = static_cast<uLongf>(bytes);
        if (uncompress(unpacked_.data(), &length, packed_.data(), static_cast<uLong>(packed_.size())) != Z_OK ||
            length != bytes)
            return Fail("compressed buffer does not decode to its node's size");
        return true;
    }

    uint32_t compression_;
    uint64_t size_, stored_;
    bool half_;
    VdbGridWalk& out_;
    std::string& why_;
    std::vector<Mask> leaves_;
    std::vector<uint8_t> packed_, unpacked_;  // one buffer at a time
};

// ---- The file -----------------------------------------------------------------------------

bool Check(Source& s, VdbFileWalk& out)
{
    std::string& why = out.error;
    auto fail = [&](const char* text) {
        why = text;
        return false;
    };
    Cursor c(s);
    int64_t magic = 0;
    uint32_t version = 0;
    if (!c.I64(&magic) || magic != kMagic || !c.U32(&version)) return fail("not an OpenVDB file");
    if (version < kFirstCheckedVersion) return fail("OpenVDB format older than 222");
    uint32_t library[2];
    char hasOffsets = 1;
    if (!c.U32(&library[0]) || !c.U32(&library[1]) || !c.Bytes(&hasOffsets, 1)) return fail("header cut short");
    char uuid[kUuidText];
    if (!c.Bytes(uuid, sizeof uuid)) return fail("header cut short");
    for (char ch : uuid)
        if (!(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')))
            return fail("file identifier damaged");

    if (!CheckMetaMap(c, s.size)) return fail("file metadata damaged");
    // Without grid offsets (a file written as a stream) the grids would have to be
    // walked voxel data and all; such files are refused.
    if (!hasOffsets) return fail("file written without grid offsets");

    // Grid descriptors: name, type, instance parent and the grid's three offsets; the
    // next descriptor follows the grid's end.
    uint32_t grids = 0;
    if (!c.U32(&grids) || static_cast<int32_t>(grids) < 0 || grids > c.Left() / 32)
        return fail("grid count damaged");
    out.grids.clear();
    std::vector<std::string> parents(grids);
    for (uint32_t i = 0; i < grids; ++i) {
        std::string name, type, parent;
        if (!c.Text(&name, c.Left()) || !c.Text(&type, c.Left()) || !c.Text(&parent, c.Left()))
            return fail("grid descriptor damaged");
        int64_t grid = 0, block = 0, end = 0;
        if (!c.I64(&grid) || !c.I64(&block) || !c.I64(&end)) return fail("grid descriptor damaged");
        const int64_t here = static_cast<int64_t>(c.at);
        if (grid < here || block < grid || end < block || static_cast<uint64_t>(end) > s.size)
            return fail("grid offsets outside the file");
        VdbGridWalk walk;
        walk.name = name;
        // The grid starts with its compression flags, its metadata and its transform,
        // all inside the grid.
        Cursor g(s);
        g.at = static_cast<uint64_t>(grid);
        g.end = static_cast<uint64_t>(block);
        uint32_t compression = 0;
        std::string map;
        if (!g.U32(&compression) || !CheckMetaMap(g, static_cast<uint64_t>(end - grid)) || !g.Text(&map, 64))
            return fail("grid metadata damaged");
        static const std::string kHalf = "_HalfFloat";
        const bool half = type.size() > kHalf.size() && type.compare(type.size() - kHalf.size(), kHalf.size(), kHalf) == 0;
        if (half) type.resize(type.size() - kHalf.size());
        const ValueLayout layout = LayoutOf(type);
        // Trees of other types are never decoded by the readers, and an instance shares
        // the tree of the grid it names.
        if (layout.size != 0 && parent.empty()) {
            if (!SkipMap(g, map, false)) return fail("grid transform damaged");
            TreeWalker tree(compression, layout, half, walk, why);
            if (!tree.Topology(g)) return false;
            Cursor b(s);
            b.at = static_cast<uint64_t>(block);
            b.end = static_cast<uint64_t>(end);
            if (!tree.Buffers(b)) return false;
            walk.walked = true;
        }
        parents[i] = parent;
        out.grids.push_back(std::move(walk));
        c.at = static_cast<uint64_t>(end);
    }
    // An instance holds the tree of the grid it names, wherever that grid comes.
    for (uint32_t i = 0; i < grids; ++i) {
        if (parents[i].empty()) continue;
        for (const VdbGridWalk& w : out.grids)
            if (w.walked && w.name == parents[i]) {
                const std::string name = out.grids[i].name;
                out.grids[i] = w;
                out.grids[i].name = name;
                break;
            }
    }
    return true;
}

}  // namespace

bool CheckVdbFileThroughWindow(const std::string& path, size_t windowBytes, VdbFileWalk* out)
{
    VdbFileWalk local;
    VdbFileWalk& walk = out ? *out : local;
    walk = VdbFileWalk();
    FILE* f = OpenRegularFile(path);
    if (!f) {
        walk.error = "not a regular file that can be read";
        return false;
    }
    FileSource source(fileno(f), windowBytes);
    const bool ok = Check(source, walk);
    std::fclose(f);
    return ok;
}

bool CheckVdbFile(const std::string& path, VdbFileWalk* out)
{
    return CheckVdbFileThroughWindow(path, kCheckWindowBytes, out);
}

bool CheckVdbBytes(const uint8_t* data, size_t size, VdbFileWalk* out)
{
    VdbFileWalk local;
    VdbFileWalk& walk = out ? *out : local;
    walk = VdbFileWalk();
    MemorySource source(data, size);
    return Check(source, walk);
}

bool CheckVdbFileStructure(const std::string& path) { return CheckVdbFile(path, nullptr); }

bool CheckVdbBytesStructure(const uint8_t* data, size_t size) { return CheckVdbBytes(data, size, nullptr); }
