#include "formats/field3d/KvrRleSetLocal.h"

#include <cstdint>

#include "formats/field3d/KvrRleFilter.h"

namespace {

/// Filters that keep the size of what they are given: ours may follow them and still
/// decode to the chunk's size.
bool KeepsSize(H5Z_filter_t id) { return id == H5Z_FILTER_SHUFFLE; }

}  // namespace

extern "C" herr_t KvrRleSetLocal(hid_t dcpl, hid_t type, hid_t /*space*/)
{
    const H5Z_filter_t self = static_cast<H5Z_filter_t>(kKvrRleFilterId);
    unsigned flags = 0;
    unsigned values[8] = {};
    size_t count = 8;
    if (H5Pget_filter_by_id2(dcpl, self, &flags, &count, values, 0, nullptr, nullptr) < 0) return -1;
    if (count < 1) return -1;  // no type: the filter could not code anything

    // The decoded size is the chunk's only when every filter before ours keeps sizes.
    bool known = true;
    const int filters = H5Pget_nfilters(dcpl);
    for (int i = 0; i < filters; ++i) {
        unsigned f = 0;
        size_t none = 0;
        const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &f, &none, nullptr, 0, nullptr, nullptr);
        if (id < 0) return -1;
        if (id == self) break;
        if (!KeepsSize(id)) known = false;
    }

    hsize_t chunk[H5S_MAX_RANK] = {};
    const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, chunk);
    const size_t elementSize = H5Tget_size(type);
    if (rank <= 0 || elementSize == 0) return -1;
    uint64_t bytes = elementSize;
    for (int a = 0; a < rank; ++a) {
        if (chunk[a] == 0 || chunk[a] > kKvrRleMaxDecodedBytes) return -1;
        bytes *= chunk[a];
        if (bytes > kKvrRleMaxDecodedBytes) return -1;  // no decoder would read it back
    }

    if (count < 2) values[1] = 0;
    size_t kept = 2;
    if (known) {
        values[2] = static_cast<unsigned>(bytes);
        kept = count > 3 ? count : 3;
    }
    return H5Pmodify_filter(dcpl, self, flags, kept, values) < 0 ? -1 : 0;
}
