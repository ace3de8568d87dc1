#include "formats/field3d/F3DHeaderCheck.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace f3d {

namespace {

constexpr uint16_t kContinuationMessage = 0x0010;
constexpr uint16_t kAttributeMessage = 0x000C;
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

/// An attribute message's parts fit in its `size` bytes.
bool AttributeFits(const uint8_t* m, uint64_t size)
{
    if (size < 8) return false;
    const unsigned version = m[0];
    const uint64_t name = U16(m + 2), type = U16(m + 4), space = U16(m + 6);
    if (name == 0) return false;
    switch (version) {
    case 1: return 8 + Pad8(name) + Pad8(type) + Pad8(space) <= size;
    case 2: return 8 + name + type + space <= size;
    case 3: return 9 + name + type + space <= size;
    default: return false;
    }
}

}  // namespace

bool AttributeMessagesSound(hid_t loc)
{
    H5O_info_t info;
    if (H5Oget_info2(loc, &info, H5O_INFO_BASIC) < 0) return false;
    const hid_t file = H5Iget_file_id(loc);
    if (file < 0) return false;
    bool ok = false;
    do {
        const hid_t fcpl = H5Fget_create_plist(file);
        if (fcpl < 0) break;
        size_t offsetBytes = 0, lengthBytes = 0;
        hsize_t userBlock = 0;
        const bool sizes = H5Pget_sizes(fcpl, &offsetBytes, &lengthBytes) >= 0 && H5Pget_userblock(fcpl, &userBlock) >= 0;
        H5Pclose(fcpl);
        if (!sizes || offsetBytes == 0 || offsetBytes > 8 || lengthBytes == 0 || lengthBytes > 8) break;
        void* handle = nullptr;
        if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) break;
        const int fd = *static_cast<int*>(handle);

        uint8_t prefix[16];
        const uint64_t base = userBlock;
        if (!ReadAt(fd, base + info.addr, prefix, sizeof prefix)) break;
        if (std::memcmp(prefix, "OHDR", 4) == 0) {
            ok = true;  // version 2: checksummed
            break;
        }
        if (prefix[0] != 1) break;
        // Blocks of messages: the first right after the 16-byte prefix, then continuations.
        struct Block {
            uint64_t at, size;
        };
        std::vector<Block> blocks = {{info.addr + 16, Unsigned(prefix + 8, 4)}};
        uint64_t total = 0;
        bool sound = true;
        for (size_t b = 0; b < blocks.size() && sound; ++b) {
            if (static_cast<int>(blocks.size()) > kMaxBlocks) {
                sound = false;
                break;
            }
            total += blocks[b].size;
            if (blocks[b].size > kMaxHeaderBytes || total > kMaxHeaderBytes) {
                sound = false;
                break;
            }
            std::vector<uint8_t> bytes(static_cast<size_t>(blocks[b].size));
            if (!ReadAt(fd, base + blocks[b].at, bytes.data(), bytes.size())) {
                sound = false;
                break;
            }
            size_t at = 0;
            while (sound && at + 8 <= bytes.size()) {
                const uint16_t type = U16(&bytes[at]);
                const uint64_t size = U16(&bytes[at + 2]);
                const uint8_t flags = bytes[at + 4];
                at += 8;
                if (size > bytes.size() - at) {
                    sound = false;
                    break;
                }
                const uint8_t* m = &bytes[at];
                if (type == kAttributeMessage && !(flags & kSharedMessageFlag)) sound = AttributeFits(m, size);
                if (type == kContinuationMessage) {
                    if (size < offsetBytes + lengthBytes) {
                        sound = false;
                        break;
                    }
                    blocks.push_back({Unsigned(m, offsetBytes), Unsigned(m + offsetBytes, lengthBytes)});
                }
                at += static_cast<size_t>(size);
            }
        }
        ok = sound;
    } while (false);
    H5Fclose(file);
    return ok;
}

}  // namespace f3d
