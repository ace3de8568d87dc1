#include "formats/field3d/F3DHeaderCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace f3d {

namespace {

constexpr uint16_t kContinuationMessage = 0x0010;
constexpr uint16_t kAttributeMessage = 0x000C;
constexpr uint16_t kLayoutMessage = 0x0008;
constexpr uint16_t kSymbolTableMessage = 0x0011;
constexpr uint8_t kSharedMessageFlag = 0x02;
// A header of more blocks or bytes than this is refused: ours have one block of a few
// hundred bytes, foreign ones a few blocks.
constexpr int kMaxBlocks = 256;
constexpr uint64_t kMaxHeaderBytes = uint64_t{4} << 20;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t Unsigned(const uint8_t* p, size_t bytes)
{
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

uint64_t Pad8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

bool ReadAt(int fd, uint64_t at, uint8_t* out, size_t bytes)
{
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = pread(fd, out + done, bytes - done, static_cast<off_t>(at + done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/// An attribute message's parts fit in its `size` bytes: the name, the datatype, the
/// dataspace with its dimensions, and the values (elements x element size) after them.
bool AttributeFits(const uint8_t* m, uint64_t size, size_t lengthBytes)
{
    if (size < 8) return false;
    const unsigned version = m[0];
    const uint64_t name = U16(m + 2), type = U16(m + 4), space = U16(m + 6);
    if (name == 0 || version < 1 || version > 3) return false;
    const auto part = [version](uint64_t n) { return version == 1 ? Pad8(n) : n; };
    const uint64_t typeAt = (version == 3 ? 9 : 8) + part(name);
    const uint64_t spaceAt = typeAt + part(type);
    const uint64_t dataAt = spaceAt + part(space);
    if (dataAt > size) return false;
    const unsigned shared = version == 1 ? 0 : m[1];  // 1: datatype, 2: dataspace shared
    if (shared & 3) return true;  // a reference to a shared message: its sizes live elsewhere

    if (type < 8) return false;
    const uint64_t elementSize = Unsigned(m + typeAt + 4, 4);
    if (space < 2) return false;
    const uint8_t* ds = m + spaceAt;
    const unsigned spaceVersion = ds[0], rank = ds[1];
    if ((spaceVersion != 1 && spaceVersion != 2) || rank > 32) return false;
    const uint64_t dimsAt = spaceVersion == 1 ? 8 : 4;
    if (dimsAt + uint64_t{rank} * lengthBytes > space) return false;
    uint64_t elements = spaceVersion == 2 && space >= 4 && ds[3] == 2 ? 0 : 1;  // a null space holds none
    for (unsigned a = 0; a < rank && elements > 0; ++a) {
        const uint64_t n = Unsigned(ds + dimsAt + uint64_t{a} * lengthBytes, lengthBytes);
        if (n > size) return false;  // more elements than the message has bytes
        elements *= n;
        if (elements > size) return false;
    }
    return elementSize <= size && elements * elementSize <= size - dataAt;
}

/// Where HDF5's addresses of one file lie in the bytes of its file on disk.
struct RawFile {
    int fd = -1;
    uint64_t base = 0;   // the superblock's base address: addresses count from here
    uint64_t bytes = 0;  // bytes of the file from the base on
    size_t offsetBytes = 0, lengthBytes = 0;
};

/// Whether [at, at + size) lies inside the file's bytes.
bool Inside(const RawFile& raw, uint64_t at, uint64_t size)
{
    return at <= raw.bytes && size <= raw.bytes - at;
}

bool SizesSound(const RawFile& raw)
{
    return raw.offsetBytes >= 2 && raw.offsetBytes <= 8 && raw.lengthBytes >= 2 && raw.lengthBytes <= 8;
}

/// The open file of an HDF5 object, as read by HDF5 itself.
bool RawFileOf(hid_t loc, RawFile& raw)
{
    const hid_t file = H5Iget_file_id(loc);
    if (file < 0) return false;
    bool ok = false;
    const hid_t fcpl = H5Fget_create_plist(file);
    if (fcpl >= 0) {
        hsize_t userBlock = 0;
        ok = H5Pget_sizes(fcpl, &raw.offsetBytes, &raw.lengthBytes) >= 0 &&
             H5Pget_userblock(fcpl, &userBlock) >= 0;
        raw.base = userBlock;
        H5Pclose(fcpl);
    }
    void* handle = nullptr;
    ok = ok && H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 && handle != nullptr;
    H5Fclose(file);
    if (!ok || !SizesSound(raw)) return false;
    raw.fd = *static_cast<int*>(handle);
    struct stat st;
    if (fstat(raw.fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < raw.base) return false;
    raw.bytes = static_cast<uint64_t>(st.st_size) - raw.base;
    return true;
}

/// A group's local heap (named by its symbol table message) has its data inside the file:
/// HDF5 allocates the data block's stated size before it reads it.
bool LocalHeapInside(const RawFile& raw, uint64_t heap)
{
    uint8_t h[32];
    const size_t need = 8 + 2 * raw.lengthBytes + raw.offsetBytes;
    if (!Inside(raw, heap, need) || !ReadAt(raw.fd, raw.base + heap, h, need)) return false;
    if (std::memcmp(h, "HEAP", 4) != 0) return false;
    const uint64_t dataSize = Unsigned(h + 8, raw.lengthBytes);
    const uint64_t dataAt = Unsigned(h + 8 + 2 * raw.lengthBytes, raw.offsetBytes);
    return Inside(raw, dataAt, dataSize);
}

/// The driver information block of an early superblock lies inside the file: HDF5 reads
/// the size it states after its 16-byte head into a buffer of that size.
bool DriverBlockInside(const RawFile& raw, uint64_t at)
{
    uint8_t head[16];
    if (!Inside(raw, at, sizeof head) || !ReadAt(raw.fd, raw.base + at, head, sizeof head)) return false;
    return Inside(raw, at + sizeof head, Unsigned(head + 4, 4));
}

/// Walks every message of the version 1 header of the object at `addr`, handing each
/// visit(type, flags, data, size, offsetBytes, lengthBytes) the message in memory; false
/// when the header cannot be read, lies partly outside the file, is damaged or a visit
/// answers false. A version 2 header is not walked (true): HDF5 checks its checksums and
/// bounds its first block by the file's end.
template <class Visit>
bool WalkHeader(const RawFile& raw, haddr_t addr, Visit visit)
{
    uint8_t prefix[16];
    if (!Inside(raw, addr, sizeof prefix) || !ReadAt(raw.fd, raw.base + addr, prefix, sizeof prefix)) return false;
    if (std::memcmp(prefix, "OHDR", 4) == 0) return true;  // version 2: checksummed
    if (prefix[0] != 1) return false;
    // Blocks of messages: the first right after the 16-byte prefix, then continuations.
    // HDF5 allocates each block's stated size before reading it, so each must lie in the
    // file.
    struct Block {
        uint64_t at, size;
    };
    std::vector<Block> blocks = {{addr + 16, Unsigned(prefix + 8, 4)}};
    uint64_t total = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        total += blocks[b].size;
        if (static_cast<int>(blocks.size()) > kMaxBlocks || blocks[b].size > kMaxHeaderBytes ||
            total > kMaxHeaderBytes || !Inside(raw, blocks[b].at, blocks[b].size))
            return false;
        std::vector<uint8_t> bytes(static_cast<size_t>(blocks[b].size));
        if (!ReadAt(raw.fd, raw.base + blocks[b].at, bytes.data(), bytes.size())) return false;
        size_t at = 0;
        while (at + 8 <= bytes.size()) {
            const uint16_t type = U16(&bytes[at]);
            const uint64_t size = U16(&bytes[at + 2]);
            const uint8_t flags = bytes[at + 4];
            at += 8;
            if (size > bytes.size() - at) return false;
            const uint8_t* m = &bytes[at];
            if (type == kContinuationMessage) {
                if (size < raw.offsetBytes + raw.lengthBytes) return false;
                blocks.push_back({Unsigned(m, raw.offsetBytes), Unsigned(m + raw.offsetBytes, raw.lengthBytes)});
            }
            if (type == kSymbolTableMessage) {
                if (size < 2 * raw.offsetBytes || !LocalHeapInside(raw, Unsigned(m + raw.offsetBytes, raw.offsetBytes)))
                    return false;
            }
            if (!visit(type, flags, m, size, raw.offsetBytes, raw.lengthBytes)) return false;
            at += static_cast<size_t>(size);
        }
    }
    return true;
}

template <class Visit>
bool WalkHeader(hid_t loc, haddr_t addr, Visit visit)
{
    RawFile raw;
    return RawFileOf(loc, raw) && WalkHeader(raw, addr, visit);
}

bool AnyMessage(uint16_t, uint8_t, const uint8_t*, uint64_t, size_t, size_t) { return true; }

/// A layout message's chunk dimensions are all non-zero.
bool LayoutFits(const uint8_t* m, uint64_t size, size_t offsetBytes)
{
    if (size < 2) return false;
    const unsigned version = m[0];
    if (version == 1 || version == 2) {
        if (size < 8) return false;
        const unsigned rank = m[1], layoutClass = m[2];
        if (layoutClass != 2) return true;
        const uint64_t dimsAt = 8 + offsetBytes;
        if (rank == 0 || dimsAt + 4 * uint64_t{rank} > size) return false;
        for (unsigned a = 0; a < rank; ++a)
            if (Unsigned(m + dimsAt + 4 * a, 4) == 0) return false;
        return true;
    }
    const unsigned layoutClass = m[1];
    if (layoutClass != 2) return version == 3 || version == 4;
    if (version == 3) {
        if (size < 3) return false;
        const unsigned rank = m[2];
        const uint64_t dimsAt = 3 + offsetBytes;
        if (rank == 0 || dimsAt + 4 * uint64_t{rank} > size) return false;
        for (unsigned a = 0; a < rank; ++a)
            if (Unsigned(m + dimsAt + 4 * a, 4) == 0) return false;
        return true;
    }
    if (version == 4) {
        if (size < 5) return false;
        const unsigned rank = m[3], encoded = m[4];
        if (rank == 0 || encoded == 0 || encoded > 8 || 5 + uint64_t{rank} * encoded > size) return false;
        for (unsigned a = 0; a < rank; ++a)
            if (Unsigned(m + 5 + uint64_t{a} * encoded, encoded) == 0) return false;
        return true;
    }
    return false;
}

/// Walks the header of loc itself (already loaded by HDF5) or, with a name, of the object
/// its hard link leads to, before HDF5 loads that header.
template <class Visit>
bool WalkObject(hid_t loc, const char* name, Visit visit)
{
    haddr_t addr = HADDR_UNDEF;
    if (name) {
        H5L_info_t link;
        if (H5Lget_info(loc, name, &link, H5P_DEFAULT) < 0 || link.type != H5L_TYPE_HARD) return false;
        addr = link.u.address;
    } else {
        H5O_info_t info;
        if (H5Oget_info2(loc, &info, H5O_INFO_BASIC) < 0) return false;
        addr = info.addr;
    }
    return WalkHeader(loc, addr, visit);
}

/// The superblock's sizes and base and the root group's header address, read from the
/// file before HDF5 opens it. Superblocks are searched where HDF5 searches them: at 0
/// and at each power of two from 512 on.
bool ReadSuperblock(int fd, RawFile& raw, uint64_t& root, uint64_t& rootHeap, uint64_t& driver, uint64_t& extension)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    const uint64_t fileBytes = static_cast<uint64_t>(st.st_size);
    static const uint8_t kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    uint8_t sb[160];
    uint64_t at = 0;
    for (;;) {
        if (at >= fileBytes) return false;
        const uint64_t n = fileBytes - at < sizeof sb ? fileBytes - at : sizeof sb;
        if (n < 9 || !ReadAt(fd, at, sb, static_cast<size_t>(n))) return false;
        if (std::memcmp(sb, kSignature, 8) == 0) {
            if (n < sizeof sb) std::memset(sb + n, 0, sizeof sb - n);
            break;
        }
        at = at == 0 ? 512 : at * 2;
    }
    const unsigned version = sb[8];
    size_t p = 0;
    rootHeap = UINT64_MAX;
    if (version == 0 || version == 1) {
        raw.offsetBytes = sb[13];
        raw.lengthBytes = sb[14];
        p = version == 0 ? 24 : 28;
    } else if (version == 2 || version == 3) {
        raw.offsetBytes = sb[9];
        raw.lengthBytes = sb[10];
        p = 12;
    } else {
        return false;
    }
    if (!SizesSound(raw)) return false;
    const size_t o = raw.offsetBytes;
    // Addresses count from the superblock's place whatever base it states, as HDF5 reads
    // a file moved behind a user block.
    raw.base = at;
    raw.fd = fd;
    raw.bytes = fileBytes - at;
    const uint64_t undefined = o == 8 ? UINT64_MAX : (uint64_t{1} << (8 * o)) - 1;
    driver = extension = UINT64_MAX;
    if (version <= 1) {
        // base, free space, end of file, driver block; then the root's symbol table entry:
        // link name offset, header address, cache type, reserved, scratch pad.
        const uint64_t driverAt = Unsigned(sb + p + 3 * o, o);
        if (driverAt != undefined) driver = driverAt;
        const size_t entry = p + 4 * o;
        root = Unsigned(sb + entry + o, o);
        const uint32_t cacheType = static_cast<uint32_t>(Unsigned(sb + entry + 2 * o, 4));
        if (cacheType == 1) rootHeap = Unsigned(sb + entry + 2 * o + 8 + o, o);
    } else {
        // base, extension, end of file, root header; the checksum HDF5 verifies.
        const uint64_t extensionAt = Unsigned(sb + p + o, o);
        if (extensionAt != undefined) extension = extensionAt;
        root = Unsigned(sb + p + 3 * o, o);
    }
    return true;
}

}  // namespace

bool FileHeadersSound(const char* path)
{
    if (path == nullptr) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    RawFile raw;
    uint64_t root = 0, rootHeap = 0, driver = 0, extension = 0;
    bool ok = ReadSuperblock(fd, raw, root, rootHeap, driver, extension);
    if (ok && rootHeap != UINT64_MAX) ok = LocalHeapInside(raw, rootHeap);
    if (ok && driver != UINT64_MAX) ok = DriverBlockInside(raw, driver);
    if (ok && extension != UINT64_MAX) ok = WalkHeader(raw, extension, AnyMessage);
    ok = ok && WalkHeader(raw, root, AnyMessage);
    close(fd);
    return ok;
}

bool ObjectHeaderSound(hid_t loc, haddr_t addr)
{
    return WalkHeader(loc, addr, AnyMessage);
}

uint64_t FileBytesFromBase(hid_t loc)
{
    RawFile raw;
    return RawFileOf(loc, raw) ? raw.bytes : 0;
}

bool AttributeMessagesSound(hid_t loc)
{
    return WalkObject(loc, nullptr,
                      [](uint16_t type, uint8_t flags, const uint8_t* m, uint64_t size, size_t, size_t lengthBytes) {
                          return type != kAttributeMessage || (flags & kSharedMessageFlag) ||
                                 AttributeFits(m, size, lengthBytes);
                      });
}

bool DatasetLayoutSound(hid_t loc, const char* name)
{
    return WalkObject(loc, name,
                      [](uint16_t type, uint8_t, const uint8_t* m, uint64_t size, size_t offsetBytes, size_t) {
        return type != kLayoutMessage || LayoutFits(m, size, offsetBytes);
    });
}

}  // namespace f3d
