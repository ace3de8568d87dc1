#include "formats/field3d/F3DHeaderCheck.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace f3d {

namespace {

constexpr uint16_t kContinuationMessage = 0x0010;
constexpr uint16_t kAttributeMessage = 0x000C;
constexpr uint16_t kLayoutMessage = 0x0008;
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

/// Walks every message of the version 1 header of the object at `addr`, handing each
/// visit(type, flags, data, size) the message in memory; false when the header cannot be
/// read, is damaged or a visit answers false. A version 2 header is not walked (true).
template <class Visit>
bool WalkHeader(hid_t file, haddr_t addr, Visit visit)
{
    const hid_t fcpl = H5Fget_create_plist(file);
    if (fcpl < 0) return false;
    size_t offsetBytes = 0, lengthBytes = 0;
    hsize_t userBlock = 0;
    const bool sizes = H5Pget_sizes(fcpl, &offsetBytes, &lengthBytes) >= 0 && H5Pget_userblock(fcpl, &userBlock) >= 0;
    H5Pclose(fcpl);
    if (!sizes || offsetBytes == 0 || offsetBytes > 8 || lengthBytes == 0 || lengthBytes > 8) return false;
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return false;
    const int fd = *static_cast<int*>(handle);

    uint8_t prefix[16];
    const uint64_t base = userBlock;
    if (!ReadAt(fd, base + addr, prefix, sizeof prefix)) return false;
    if (std::memcmp(prefix, "OHDR", 4) == 0) return true;  // version 2: checksummed
    if (prefix[0] != 1) return false;
    // Blocks of messages: the first right after the 16-byte prefix, then continuations.
    struct Block {
        uint64_t at, size;
    };
    std::vector<Block> blocks = {{addr + 16, Unsigned(prefix + 8, 4)}};
    uint64_t total = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        total += blocks[b].size;
        if (static_cast<int>(blocks.size()) > kMaxBlocks || blocks[b].size > kMaxHeaderBytes ||
            total > kMaxHeaderBytes)
            return false;
        std::vector<uint8_t> bytes(static_cast<size_t>(blocks[b].size));
        if (!ReadAt(fd, base + blocks[b].at, bytes.data(), bytes.size())) return false;
        size_t at = 0;
        while (at + 8 <= bytes.size()) {
            const uint16_t type = U16(&bytes[at]);
            const uint64_t size = U16(&bytes[at + 2]);
            const uint8_t flags = bytes[at + 4];
            at += 8;
            if (size > bytes.size() - at) return false;
            const uint8_t* m = &bytes[at];
            if (type == kContinuationMessage) {
                if (size < offsetBytes + lengthBytes) return false;
                blocks.push_back({Unsigned(m, offsetBytes), Unsigned(m + offsetBytes, lengthBytes)});
            }
            if (!visit(type, flags, m, size, offsetBytes, lengthBytes)) return false;
            at += static_cast<size_t>(size);
        }
    }
    return true;
}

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

template <class Visit>
bool WalkObject(hid_t loc, const char* name, Visit visit)
{
    H5O_info_t info;
    const herr_t got = name ? H5Oget_info_by_name2(loc, name, &info, H5O_INFO_BASIC, H5P_DEFAULT)
                            : H5Oget_info2(loc, &info, H5O_INFO_BASIC);
    if (got < 0) return false;
    const hid_t file = H5Iget_file_id(loc);
    if (file < 0) return false;
    const bool ok = WalkHeader(file, info.addr, visit);
    H5Fclose(file);
    return ok;
}

}  // namespace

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
