// Sizes a Field3D file states for its own structures: HDF5 allocates an object header's
// continuation block, a group's local heap and a filtered chunk at the size the file
// gives before it reads them (and zeroes what the file does not hold), and copies a
// contiguous dataset or an unfiltered chunk out of a buffer no larger than what is
// stored. A number type is converted from whatever bit fields it states, even past its
// own size. A file of a few kilobytes stating a gigabyte, values past its end or such a
// type is refused by both loads, and the converter ends on it with little memory.
#include <gtest/gtest.h>

#include <string>

#include "cache/KvcFrameFixture.h"
#include "core/SmokeDynamicsMem.h"
#include "F3DTestSupport.h"
#include "support/PeakMemory.h"

namespace KVR_UNITY_ID {

using namespace f3dtest;

// argv: an own file (chunks through filter 641), the output folder. One damaged copy per
// case; the edits are found through HDF5's own addresses so that they land on the
// structure named. The smoke layer is also rewritten with contiguous values and as one
// unfiltered chunk, and the whole file copied behind a user block, as other writers
// store them.
const char kDamageScript[] = R"PY(
import sys, struct, shutil, h5py, numpy as np
chunked, out = sys.argv[1], sys.argv[2]
GIB = 1 << 30

def header_messages(data, addr):
    """(type, position of the message's data) of a version 1 object header, with its continuation blocks."""
    assert data[addr] == 1
    blocks, found = [(addr + 16, struct.unpack_from('<I', data, addr + 8)[0])], []
    while blocks:
        at, size = blocks.pop(0)
        p = at
        while p + 8 <= at + size:
            t, s = struct.unpack_from('<HH', data, p)
            found.append((t, p + 8))
            if t == 0x10:
                blocks.append(struct.unpack_from('<QQ', data, p + 8))
            p += 8 + s
    return found

def address(path, name):
    with h5py.File(path, 'r') as f:
        return h5py.h5o.get_info(f[name].id).addr

def case(name, base, edit):
    data = bytearray(open(base, 'rb').read())
    edit(data)
    open(out + '/' + name + '.f3d', 'wb').write(data)

def continuation(obj):
    def edit(data):
        (_, at), = [(t, p) for t, p in header_messages(data, address(chunked, obj)) if t == 0x10][:1]
        struct.pack_into('<Q', data, at + 8, GIB)
    return edit

def heap(obj):
    def edit(data):
        (_, at), = [(t, p) for t, p in header_messages(data, address(chunked, obj)) if t == 0x11]
        heap_at = struct.unpack_from('<Q', data, at + 8)[0]
        assert data[heap_at:heap_at + 4] == b'HEAP'
        struct.pack_into('<Q', data, heap_at + 8, GIB)
    return edit

def chunk_key(path, dataset, new_size):
    def edit(data):
        at, = [p for t, p in header_messages(data, address(path, dataset)) if t == 0x08]
        assert data[at] == 3 and data[at + 1] == 2, 'a version 3 chunked layout'
        tree = struct.unpack_from('<Q', data, at + 3)[0]
        assert data[tree:tree + 4] == b'TREE' and data[tree + 4] == 1 and data[tree + 5] == 0, 'one leaf of chunks'
        # The first key: stored size, filter mask, offsets.
        struct.pack_into('<I', data, tree + 24, new_size(struct.unpack_from('<I', data, tree + 24)[0]))
    return edit

def contiguous_past_end(data):
    at, = [p for t, p in header_messages(data, address(contiguous, '/Frame.0/Smoke/data')) if t == 0x08]
    assert data[at] == 3 and data[at + 1] == 1, 'a version 3 contiguous layout'
    size = struct.unpack_from('<Q', data, at + 10)[0]
    struct.pack_into('<Q', data, at + 2, len(data) - size // 2)

case('root_continuation', chunked, continuation('/'))
case('layer_continuation', chunked, continuation('/Frame.0/Smoke'))
case('root_heap', chunked, heap('/'))
case('layer_heap', chunked, heap('/Frame.0/Smoke'))
case('filtered_chunk', chunked, chunk_key(chunked, '/Frame.0/Smoke/data', lambda n: GIB))
def rewritten(name, **layout):
    path = out + '/' + name + '.f3d'
    shutil.copy(chunked, path)
    with h5py.File(path, 'r+') as f:
        g = f['/Frame.0/Smoke']
        values = g['data'][()]
        del g['data']
        g.create_dataset('data', data=values, **layout)
    return path
# The same file behind a user block: its addresses count from the superblock.
with h5py.File(chunked, 'r') as src, h5py.File(out + '/user_block.f3d', 'w', userblock_size=512) as dst:
    for key, value in src.attrs.items():
        dst.attrs[key] = value
    for name in src:
        src.copy(src[name], dst, name=name)
contiguous = rewritten('contiguous')
unfiltered = rewritten('unfiltered', chunks=(512,))
case('contiguous_past_end', contiguous, contiguous_past_end)
def float_fields_past_size(data):
    # A version 1 attribute message: the sizes of its parts sit just before the name.
    at = data.index(b'Nmax\0')
    name, type_size = struct.unpack_from('<HH', data, at - 6)
    t = at + ((name + 7) & ~7)
    assert data[t] & 0x0f == 1 and type_size == 20, 'a float type'
    # Precision 288 bits in 4 bytes; exponent and mantissa placed past them.
    data[t + 8:t + 20] = bytes.fromhex('000020019a35015061000000')
case('float_fields_past_size', chunked, float_fields_past_size)
case('unfiltered_chunk_short', unfiltered, chunk_key(unfiltered, '/Frame.0/Smoke/data', lambda n: n // 4))
print('OK')
)PY";

TEST(F3DStatedSizeTest, SizesPastTheFileAreRefusedWithLittleMemory)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    kvctest::FillFrame(*src, CHANNEL_SMOKE, kvctest::Dims{8, 8, 8});
    vfFrameIOInfo info;
    ASSERT_EQ(src->SaveOutput(dir.W("chunked.f3d").c_str(), CHANNEL_SMOKE, &info, 2), 1);
    const RunResult forge = RunPython(kDamageScript, {dir / "chunked.f3d", dir.Path().string()});
    ASSERT_EQ(forge.exitCode, 0) << forge.err;

    // The sound files load (whole, as rewritten), and the converter's peak on one is the
    // measure of "little".
    for (const char* sound : {"chunked", "contiguous", "unfiltered", "user_block"}) {
        auto object = kvctest::NewObject();
        vfCacheHeader header;
        EXPECT_EQ(object->LoadOutputHeader(dir.W(std::string(sound) + ".f3d").c_str(), &header), 1) << sound;
        EXPECT_EQ(object->LoadOutput(dir.W(std::string(sound) + ".f3d").c_str(), &info, 0, 0xFFFFF, 0), 1) << sound;
    }
    const ChildPeak sound = RunWithPeakMemory(KVRCONVERT_PATH, {"-i", dir / "chunked.f3d", "-o", dir / "sound.kvc"});
    ASSERT_EQ(sound.exitCode, 0);

    struct Case {
        const char* name;
        int header;  ///< what the header load answers: 0 for damage to the groups it reads
    };
    const Case cases[] = {
        {"root_continuation", 0}, {"layer_continuation", 0},  {"root_heap", 0},
        {"layer_heap", 0},        {"filtered_chunk", 1},      {"contiguous_past_end", 1},
        {"unfiltered_chunk_short", 1}, {"float_fields_past_size", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::string(c.name) + ".f3d");
        auto object = kvctest::NewObject();
        vfCacheHeader header;
        EXPECT_EQ(object->LoadOutputHeader(WidenBytes(path).c_str(), &header), c.header);
        EXPECT_EQ(object->LoadOutput(WidenBytes(path).c_str(), &info, 0, 0xFFFFF, 0), 8);

        const ChildPeak run = RunWithPeakMemory(KVRCONVERT_PATH, {"-i", path, "-o", dir / "out.kvc"});
        EXPECT_FALSE(run.stopped);
        EXPECT_EQ(run.exitCode, 1);
        // A gigabyte asked for and zeroed would show; the sound load's peak plus slack.
        EXPECT_LT(run.maxRssKiB, sound.maxRssKiB + 256 * 1024);
    }
}

}  // namespace KVR_UNITY_ID
