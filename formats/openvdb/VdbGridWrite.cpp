// Writing a frame into an OpenVDB file: the file metadata, one sparse grid per channel
// built leaf by leaf from the dense arrays, and the write through a temporary beside
// the target.
//
// The library's own file writer does not check its stream, so a full disk would
// report success. The same bytes go instead through the archive writer that it calls,
// into a stream over the atomic writer's file, which is committed only when complete.
//
// The archive writer draws the file's identifier (a UUID in the header) at random, so
// the same frame saved twice would be two files: a farm that saves a frame again after
// a kill would make a frame that a later pass, which read the first one, cannot tell
// from another frame. The identifier is made instead from what the file holds: a
// name-based UUID of the SHA-1 of the file's bytes, the identifier's own left out. The
// archive writes offsets back into what it wrote, so the bytes are hashed as they lie
// in the complete temporary, which the page cache still holds.
#include <tbb/blocked_range.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <fcntl.h>
#include <nettle/sha1.h>
#include <unistd.h>

#include <openvdb/io/Archive.h>
#include <openvdb/tools/Prune.h>

#include "formats/openvdb/VdbCacheFileImpl.h"
#include "formats/openvdb/VdbGridBuild.h"
#include "platform/AtomicFile.h"
#include "platform/CommitQueue.h"

namespace {

using openvdb::Coord;

/// A seekable output stream over a C stream (the library writes the grid offsets back
/// once it knows them). Failures reach the C stream's error flag, which the commit checks.
class FileStreamBuf final : public std::streambuf {
public:
    explicit FileStreamBuf(FILE* file) : file_(file) {}

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        return std::fputc(traits_type::to_char_type(c), file_) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        return n <= 0 ? 0 : static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), file_));
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        // The archive asks where it is (tellp) before every piece it may write back to;
        // a seek would pass the stream's buffer to the file each time, a write call
        // for every few kilobytes.
        if (off == 0 && dir == std::ios_base::cur) {
            const off_t at = ftello(file_);
            return at < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(at));
        }
        const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        if (fseeko(file_, static_cast<off_t>(off), whence) != 0) return pos_type(off_type(-1));
        const off_t at = ftello(file_);
        return at < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(at));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
    int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

private:
    FILE* file_;
};

/// Where the header keeps the identifier: after the magic number (8 bytes), the file
/// format's version (4), the library's version (4 + 4) and the grid offsets flag (1),
/// as 36 characters.
constexpr size_t kIdentifierAt = 8 + 4 + 8 + 1, kIdentifierText = 36;

/// Our own namespace for the name-based identifiers of frames,
/// 6f2d1c4e-8a57-4b9e-9d3a-2b7c0e51f4a8.
constexpr uint8_t kFramesNamespace[16] = {0x6f, 0x2d, 0x1c, 0x4e, 0x8a, 0x57, 0x4b, 0x9e,
                                          0x9d, 0x3a, 0x2b, 0x7c, 0x0e, 0x51, 0xf4, 0xa8};

/// The identifier made from the bytes of `file` (the archive's complete output) with the
/// identifier the archive drew written as zeros: the name-based UUID (SHA-1, version 5)
/// of those bytes in the frames' namespace, as its 36 characters. Empty when the file
/// cannot be read or its header is not as expected.
std::string IdentifierOfContents(const std::filesystem::path& file)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    sha1_ctx hash;
    sha1_init(&hash);
    sha1_update(&hash, sizeof kFramesNamespace, kFramesNamespace);
    std::vector<uint8_t> chunk(size_t{1} << 20);
    uint64_t at = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0 && at >= kIdentifierAt + kIdentifierText;
            break;
        }
        if (at == 0) {
            // The first piece holds the header whole: a file is never shorter than it.
            if (static_cast<size_t>(n) < kIdentifierAt + kIdentifierText) {
                ok = false;
                break;
            }
            for (size_t i = 0; i < kIdentifierText && ok; ++i) {
                const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
                ok = (chunk[kIdentifierAt + i] == '-') == dash;
                chunk[kIdentifierAt + i] = '0';
            }
            if (!ok) break;
        }
        sha1_update(&hash, static_cast<size_t>(n), chunk.data());
        at += static_cast<uint64_t>(n);
    }
    close(fd);
    if (!ok) return {};
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&hash, sizeof digest, digest);
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);  // version 5: name-based, SHA-1
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);  // the variant of RFC 4122
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

/// The archive writer that the library's file object uses, on any seekable stream.
class StreamArchive final : public openvdb::io::Archive {
public:
    void WriteTo(std::ostream& os, const openvdb::GridCPtrVec& grids, const openvdb::MetaMap& meta) const
    {
        Archive::write(os, grids, /*seekable=*/true, meta);
    }
    openvdb::io::Archive::Ptr copy() const override { return std::make_shared<StreamArchive>(*this); }
};

/// Blosc with active-mask compression; zip where this build has no Blosc.
uint32_t CompressionFlags()
{
    using namespace openvdb::io;
    return (Archive::hasBloscCompression() ? COMPRESS_BLOSC : COMPRESS_ZIP) | COMPRESS_ACTIVE_MASK;
}

bool BuildFileMeta(const VDBFrameHeader& h, openvdb::MetaMap& m)
{
    using namespace openvdb;
    auto v3i = [](const int32_t (&v)[3]) { return Vec3IMetadata(Vec3i(v[0], v[1], v[2])); };
    auto v3s = [](const float (&v)[3]) { return Vec3SMetadata(Vec3s(v[0], v[1], v[2])); };
    m.insertMeta("KVRVDBVersion", Int32Metadata(h.version));
    m.insertMeta("Adaptive", BoolMetadata(h.adaptive != 0));
    m.insertMeta("N", v3i(h.N));
    m.insertMeta("N0", v3i(h.N0));
    m.insertMeta("Nmax", v3i(h.Nmax));
    m.insertMeta("L", v3s(h.L));
    m.insertMeta("Lmax", v3s(h.Lmax));
    m.insertMeta("Scale", FloatMetadata(h.scale));
    m.insertMeta("Spacing", FloatMetadata(h.spacing));
    m.insertMeta("Step", Int32Metadata(h.step));
    m.insertMeta("PhaseA", FloatMetadata(h.phaseA));
    m.insertMeta("PhaseB", FloatMetadata(h.phaseB));
    m.insertMeta("PhaseTime", FloatMetadata(h.phaseTime));
    m.insertMeta("NSimCount", Int32Metadata(static_cast<int32_t>(h.nsim.size())));
    char key[64];
    for (size_t j = 0; j < h.nsim.size(); ++j) {
        const NSimRecord& r = h.nsim[j];
        const int index = static_cast<int>(j);
        std::snprintf(key, sizeof key, "NSim_InterpolationAxis.%d", index);
        m.insertMeta(key, Int32Metadata(r.axis));
        std::snprintf(key, sizeof key, "NSim_Inverted.%d", index);
        m.insertMeta(key, BoolMetadata(r.inverted != 0));
        std::snprintf(key, sizeof key, "NSim_PMin.%d", index);
        m.insertMeta(key, v3s(r.PMin));
        std::snprintf(key, sizeof key, "NSim_PMax.%d", index);
        m.insertMeta(key, v3s(r.PMax));
    }
    return true;
}

template <typename GridT>
void SetGridCommon(GridT& grid, const std::string& name, double spacing, int32_t code)
{
    grid.setName(name);
    grid.setCreator("Kavora");
    grid.setTransform(openvdb::math::Transform::createLinearTransform(spacing));
    grid.setIsInWorldSpace(code >= CODE_VELOCITIES && code <= CODE_VELOCITIES_Z);
    grid.setVectorType(openvdb::VEC_INVARIANT);
}

}  // namespace

int VDBCacheFile::WriteErrno() const { return impl_->writeErrno; }

void VDBCacheFile::CommitThrough(CommitQueue* queue) { impl_->commits = queue; }

int VDBCacheFile::WriteFrame(const VDBFrameHeader& h)
{
    Impl& f = *impl_;
    f.writeErrno = 0;
    if (!f.hasTable || f.table.empty() || !f.writeMode) return 1;
    const VdbSerialScope serial;
    try {
        openvdb::MetaMap meta;
        if (!BuildFileMeta(h, meta)) return 4;
        const VdbBlock block = VdbBlock::Of(h);
        const double spacing = h.spacing;

        // The grids are built concurrently with each other (each over its leaves in
        // parallel as well) and written in table order.
        std::vector<const VDBChannelDesc*> jobs;
        for (const VDBChannelDesc& d : f.table) {
            if (d.code == CODE_NONE) continue;
            const int slot = ChannelCodeToArraySlot(d.code);
            if (slot < 0 || h.source[slot] == nullptr) continue;  // nothing to build
            jobs.push_back(&d);
        }
        // The file states the channel grids it holds, so that a reader tells a grid lost
        // to damage (a changed byte of its name or type) from a channel never written.
        // The flags grid is left out: a file saved again without it still loads.
        std::string stated;
        for (const VDBChannelDesc* d : jobs) {
            if (d->integerData) continue;
            if (!stated.empty()) stated += ' ';
            stated += d->name;
        }
        meta.insertMeta(kVdbChannelsKey, openvdb::StringMetadata(stated));
        std::vector<openvdb::GridBase::ConstPtr> built(jobs.size());
        VdbParallelFor(tbb::blocked_range<size_t>(0, jobs.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
            for (size_t n = r.begin(); n != r.end(); ++n) {
                const VDBChannelDesc& d = *jobs[n];
                const void* source = h.source[ChannelCodeToArraySlot(d.code)];
                if (d.integerData) {
                    openvdb::Int32Grid::Ptr g = BuildFlagsGrid(static_cast<const uint16_t*>(source), block);
                    SetGridCommon(*g, d.name, spacing, d.code);
                    built[n] = g;
                } else {
                    openvdb::FloatGrid::Ptr g = d.code >= CODE_COLOR && d.code <= CODE_COLOR_B
                                                    ? BuildColorGrid(static_cast<const uint16_t*>(source), block)
                                                    : BuildFloatGrid(static_cast<const float*>(source), block);
                    SetGridCommon(*g, d.name, spacing, d.code);
                    g->setSaveFloatAsHalf(true);
                    built[n] = g;
                }
            }
        });
        openvdb::GridCPtrVec grids(built.begin(), built.end());

        AtomicFileWriter writer;
        if (!writer.Open(std::filesystem::path(f.path))) {
            f.writeErrno = writer.ErrorNumber();
            f.Log(L"File error: cannot write the OpenVDB file " + writer.ErrorText());
            return 4;
        }
        FileStreamBuf buffer(writer.File());
        {
            std::ostream os(&buffer);
            StreamArchive archive;
            archive.setCompression(CompressionFlags());
            archive.WriteTo(os, grids, meta);
            os.flush();
            if (!os) {
                writer.Abandon();
                f.writeErrno = writer.ErrorNumber();
                return 4;
            }
        }
        built.clear();
        grids.clear();
        // The identifier, once every byte is in the temporary.
        std::string identifier;
        if (writer.Flush()) identifier = IdentifierOfContents(writer.TempPath());
        if (identifier.size() != kIdentifierText || fseeko(writer.File(), kIdentifierAt, SEEK_SET) != 0 ||
            !writer.Write(identifier.data(), identifier.size())) {
            writer.Abandon();
            f.writeErrno = writer.ErrorNumber();
            return 4;
        }
        if (CommitOrHand(f.commits, writer)) return 0;
        f.writeErrno = writer.ErrorNumber();
        return 4;
    } catch (...) {
        return 4;
    }
}

// ---- Grid builders ----------------------------------------------------------------------

namespace {

/// Index coordinates must fit the library's 32-bit coordinates.
int32_t IndexCoord(int64_t v)
{
    if (v < INT32_MIN || v > INT32_MAX) throw std::range_error("block outside the index space");
    return static_cast<int32_t>(v);
}

/// Builds the leaves of the (inset) block in parallel, each leaf by one task, and adds
/// those holding an active voxel to the tree. rule(element, value&) says whether the
/// dense element becomes an active voxel and with what value.
template <typename TreeT, typename Rule>
void BuildLeaves(TreeT& tree, const VdbBlock& b, int64_t inset, const Rule& rule)
{
    using LeafT = typename TreeT::LeafNodeType;
    using ValueT = typename TreeT::ValueType;
    int64_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = inset;
        hi[a] = b.N[a] - 1 - inset;
        if (hi[a] < lo[a]) return;
    }
    const int64_t top = b.n0yStored + b.N[1] - 1;
    // Index box of the block: x, then y (native z), then z (native y mirrored).
    const int64_t box0[3] = {b.n0x + lo[0], b.n0z + lo[2], top - hi[1]};
    const int64_t box1[3] = {b.n0x + hi[0], b.n0z + hi[2], top - lo[1]};
    int64_t first[3], count[3];
    for (int a = 0; a < 3; ++a) {
        IndexCoord(box0[a]);
        IndexCoord(box1[a]);
        first[a] = box0[a] & ~int64_t{7};
        count[a] = ((box1[a] & ~int64_t{7}) - first[a]) / 8 + 1;
    }
    const size_t leafCount = static_cast<size_t>(count[0] * count[1] * count[2]);
    std::vector<LeafT*> leaves(leafCount, nullptr);
    // A leaf whose 512 voxels all became active with one value is stored as a tile of
    // the leaf's size instead: what pruning would make of it anyway, without the leaf.
    std::vector<uint8_t> uniform(leafCount, 0);
    std::vector<ValueT> tileValue(leafCount, ValueT(0));
    struct Owner {
        std::vector<LeafT*>& list;
        ~Owner()
        {
            for (LeafT*& l : list) delete l;
        }
    } owner{leaves};

    VdbParallelFor(tbb::blocked_range<size_t>(0, leafCount), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t n = r.begin(); n != r.end(); ++n) {
            const int64_t li = static_cast<int64_t>(n) / (count[1] * count[2]);
            const int64_t lj = (static_cast<int64_t>(n) / count[2]) % count[1];
            const int64_t lk = static_cast<int64_t>(n) % count[2];
            const int64_t o[3] = {first[0] + 8 * li, first[1] + 8 * lj, first[2] + 8 * lk};
            LeafT* leaf = nullptr;
            int active = 0;
            bool same = true;
            ValueT firstValue(0);
            for (int i = 0; i < 8; ++i) {
                const int64_t X = o[0] + i;
                if (X < box0[0] || X > box1[0]) continue;
                const int64_t x = X - b.n0x;
                for (int k = 0; k < 8; ++k) {
                    const int64_t Z = o[2] + k;
                    if (Z < box0[2] || Z > box1[2]) continue;
                    const int64_t y = top - Z;
                    const int64_t row = (x * b.N[1] + y) * b.N[2] - b.n0z;  // element = row + Y
                    for (int j = 0; j < 8; ++j) {
                        const int64_t Y = o[1] + j;
                        if (Y < box0[1] || Y > box1[1]) continue;
                        ValueT v;
                        if (!rule(static_cast<uint64_t>(row + Y), v)) continue;
                        if (!leaf)
                            leaf = new LeafT(Coord(static_cast<int32_t>(o[0]), static_cast<int32_t>(o[1]),
                                                   static_cast<int32_t>(o[2])),
                                             ValueT(0), false);
                        if (active == 0) firstValue = v;
                        same = same && v == firstValue;
                        ++active;
                        leaf->setValueOn(static_cast<openvdb::Index>((i << 6) | (j << 3) | k), v);
                    }
                }
            }
            if (leaf && active == int(LeafT::SIZE) && same) {
                delete leaf;
                leaf = nullptr;
                uniform[n] = 1;
                tileValue[n] = firstValue;
            }
            leaves[n] = leaf;
        }
    });
    for (size_t n = 0; n < leafCount; ++n) {
        if (uniform[n]) {
            const int64_t li = static_cast<int64_t>(n) / (count[1] * count[2]);
            const int64_t lj = (static_cast<int64_t>(n) / count[2]) % count[1];
            const int64_t lk = static_cast<int64_t>(n) % count[2];
            tree.addTile(1,
                         Coord(static_cast<int32_t>(first[0] + 8 * li), static_cast<int32_t>(first[1] + 8 * lj),
                               static_cast<int32_t>(first[2] + 8 * lk)),
                         tileValue[n], true);
            continue;
        }
        LeafT*& l = leaves[n];
        if (!l) continue;
        LeafT* taken = l;
        l = nullptr;
        tree.addLeaf(taken);
    }
}

template <typename TreeT>
void Prune(TreeT& tree, typename TreeT::ValueType tolerance)
{
    openvdb::tools::pruneInactive(tree, /*threaded=*/!kVdbSerialLoops, /*grainSize=*/1);
    openvdb::tools::prune(tree, tolerance, /*threaded=*/!kVdbSerialLoops, /*grainSize=*/1);
}

/// Half floats end at 65504; larger magnitudes would be saved as infinities.
constexpr float kHalfMax = 65504.0f;

}  // namespace

openvdb::FloatGrid::Ptr BuildFloatGrid(const float* values, const VdbBlock& block)
{
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    BuildLeaves(grid->tree(), block, 1, [values](uint64_t i, float& v) {
        const float s = values[i];
        if (!(std::fabs(s) >= kVdbActiveThreshold)) return false;
        v = std::min(std::max(s, -kHalfMax), kHalfMax);
        return true;
    });
    Prune(grid->tree(), kVdbActiveThreshold);
    return grid;
}

openvdb::FloatGrid::Ptr BuildColorGrid(const uint16_t* values, const VdbBlock& block)
{
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
    BuildLeaves(grid->tree(), block, 1, [values](uint64_t i, float& v) {
        v = static_cast<float>(values[i]) * kVdbColorScale;
        return v >= kVdbActiveThreshold;
    });
    Prune(grid->tree(), kVdbActiveThreshold);
    return grid;
}

openvdb::Int32Grid::Ptr BuildFlagsGrid(const uint16_t* flags, const VdbBlock& block)
{
    openvdb::Int32Grid::Ptr grid = openvdb::Int32Grid::create(0);
    BuildLeaves(grid->tree(), block, 0, [flags](uint64_t i, int32_t& v) {
        v = 0;
        return flags[i] == 0;
    });
    const int64_t top = block.n0yStored + block.N[1] - 1;
    grid->tree().setActiveState(Coord(IndexCoord(block.n0x), IndexCoord(block.n0z), IndexCoord(block.n0yStored)),
                                true);
    grid->tree().setActiveState(Coord(IndexCoord(block.n0x + block.N[0] - 1), IndexCoord(block.n0z + block.N[2] - 1),
                                      IndexCoord(top)),
                                true);
    Prune(grid->tree(), 0);
    return grid;
}
