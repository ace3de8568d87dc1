/*
 * Builds the AVI in one pass. Open writes the whole header block with zeros where sizes and counts
 * go. WriteChunk streams chunks into 'movi', keeping an index entry and the running sizes. Finish
 * writes idx1 from those entries, seeks back to patch the placeholders at fixed offsets, and
 * commits the temporary. Open must come first and Finish or Abandon last.
 */
#include "preview/AviRiffWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/LastError.h"

namespace {

// Read by each Open, so a new value affects only writers opened after it is set.
std::atomic<uint64_t> g_limitForTesting{0};

constexpr uint32_t kAvihFlagHasIndex = 0x10;
constexpr uint32_t kIndexKeyFrame = 0x10;

// Field offsets in the header block written by Open.
constexpr long kRiffSize = 4;
// 32 bytes precede the avih data: the RIFF head (12), the LIST head and 'hdrl' (12) and the avih
// head (8). Total frames is its fifth four-byte field.
constexpr long kAvihTotalFrames = 32 + 16;
constexpr long kAvihMaxBytesPerSec = 32 + 4;
constexpr long kAvihSuggestedBuffer = 32 + 28;
// The sum is 108, where strh's data begins; length and suggested buffer are its tenth and eleventh
// fields.
constexpr long kStrhBase = 12 + 12 + 64 + 12 + 8;  // data of 'strh'
constexpr long kStrhLength = kStrhBase + 32;
constexpr long kStrhSuggestedBuffer = kStrhBase + 36;

// Appends values little-endian, low byte first, whatever the host's byte order.
class Bytes {
public:
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void U16(uint16_t v)
    {
        data.push_back(static_cast<uint8_t>(v));
        data.push_back(static_cast<uint8_t>(v >> 8));
    }
    void Tag(const char* t)
    {
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(t[i]));
    }
    std::vector<uint8_t> data;
};

void Header(Bytes& b, const BITMAPINFOHEADER& h)
{
    b.U32(h.biSize);
    b.U32(static_cast<uint32_t>(h.biWidth));
    b.U32(static_cast<uint32_t>(h.biHeight));
    b.U16(h.biPlanes);
    b.U16(h.biBitCount);
    b.U32(h.biCompression);
    b.U32(h.biSizeImage);
    b.U32(static_cast<uint32_t>(h.biXPelsPerMeter));
    b.U32(static_cast<uint32_t>(h.biYPelsPerMeter));
    b.U32(h.biClrUsed);
    b.U32(h.biClrImportant);
}

// Leaves the stream just past the patched bytes, which is why Finish seeks back to the end after
// the last patch.
bool Patch(AtomicFileWriter& out, long at, uint32_t value)
{
    uint8_t le[4];
    for (int i = 0; i < 4; ++i)
        le[i] = static_cast<uint8_t>(value >> (8 * i));
    return std::fseek(out.File(), at, SEEK_SET) == 0 && out.Write(le, 4);
}

}  // namespace

void AviRiffWriter::SetLimitForTesting(uint64_t bytes)
{
    g_limitForTesting.store(bytes);
}

// Resets every per-movie field, so one writer object can open a new movie after an earlier one.
bool AviRiffWriter::Open(const std::filesystem::path& target, const Stream& stream)
{
    stream_ = stream;
    patchError_ = 0;
    index_.clear();
    moviBytes_ = 4;
    largest_ = 0;
    const uint64_t testLimit = g_limitForTesting.load();
    limit_ = testLimit ? testLimit : kRiffLimit;
    if (!out_.Open(target))
        return false;
    const BITMAPINFOHEADER& f = stream.format;
    Bytes b;
    b.Tag("RIFF");
    b.U32(0);  // patched
    b.Tag("AVI ");
    b.Tag("LIST");
    // The hdrl size counts its type (4), the avih chunk (64) and the strl list (12 + 64 + 48),
    // which makes 192 bytes; the whole header block comes to 224.
    b.U32(4 + (8 + 56) + (12 + (8 + 56) + (8 + 40)));
    b.Tag("hdrl");
    b.Tag("avih");
    b.U32(56);
    // Microseconds per frame: 30 fps gives 33333, and fps 0 writes 0 rather than dividing by zero.
    b.U32(stream.fps ? 1000000u / stream.fps : 0);
    b.U32(0);  // max bytes per second: patched
    b.U32(0);
    b.U32(kAvihFlagHasIndex);
    b.U32(0);  // total frames: patched
    b.U32(0);
    b.U32(1);
    b.U32(0);  // suggested buffer: patched
    b.U32(static_cast<uint32_t>(f.biWidth));
    b.U32(static_cast<uint32_t>(f.biHeight));
    for (int i = 0; i < 4; ++i)
        b.U32(0);
    b.Tag("LIST");
    b.U32(4 + (8 + 56) + (8 + 40));
    b.Tag("strl");
    b.Tag("strh");
    b.U32(56);
    b.Tag("vids");
    b.U32(stream.handler);
    b.U32(0);   // flags
    b.U16(0);   // priority
    b.U16(0);   // language
    b.U32(0);   // initial frames
    b.U32(1);   // scale
    b.U32(stream.fps);
    b.U32(0);      // start
    b.U32(0);      // length: patched
    b.U32(0);      // suggested buffer: patched
    b.U32(10000);  // quality
    b.U32(0);      // sample size
    b.U16(0);
    b.U16(0);
    b.U16(static_cast<uint16_t>(f.biWidth));
    b.U16(static_cast<uint16_t>(f.biHeight));
    b.Tag("strf");
    b.U32(40);
    Header(b, f);
    b.Tag("LIST");
    b.U32(0);  // movi size: patched
    b.Tag("movi");
    headerBytes_ = b.data.size();
    if (!out_.Write(b.data.data(), b.data.size())) {
        out_.Abandon();
        return false;
    }
    return true;
}

// An odd size gets one zero pad byte, but the index records the unpadded size, at an offset
// counted from the 'movi' type, so the first chunk is at 4. A failed write records nothing, though
// bytes already written stay in the temporary.
bool AviRiffWriter::WriteChunk(const void* data, uint32_t bytes, bool key)
{
    uint8_t head[8];
    std::memcpy(head, &stream_.chunkId, 4);
    for (int i = 0; i < 4; ++i)
        head[4 + i] = static_cast<uint8_t>(bytes >> (8 * i));
    static const uint8_t pad = 0;
    if (!out_.Write(head, 8) || (bytes && !out_.Write(data, bytes)) || ((bytes & 1) && !out_.Write(&pad, 1)))
        return false;
    index_.push_back({key ? kIndexKeyFrame : 0u, static_cast<uint32_t>(moviBytes_), bytes});
    moviBytes_ += 8 + bytes + (bytes & 1);
    largest_ = std::max(largest_, bytes);
    return true;
}

AviRiffWriter::Result AviRiffWriter::Append(uint64_t empty, const void* data, uint32_t bytes)
{
    // RIFF payload at Finish: everything so far, the new chunks and the whole index.
    const uint64_t chunks = empty + 1;
    // Each empty chunk adds an 8-byte head and a 16-byte index entry. With empty 2 and 1001 bytes,
    // growth is 48 + (8 + 1001 + 1) + 16 = 1074.
    const uint64_t growth = empty * (8 + 16) + (8 + uint64_t{bytes} + (bytes & 1)) + 16;
    const uint64_t payload = (headerBytes_ - 8) + (moviBytes_ - 4) + 8 + uint64_t{index_.size()} * 16;
    if (chunks > limit_ || payload + growth > limit_)
        return Result::TooLarge;
    // The check comes before any write, so TooLarge leaves the file as it was and still
    // finishable.
    for (uint64_t i = 0; i < empty; ++i)
        if (!WriteChunk(nullptr, 0, false))
            return Result::DiskFailed;
    return WriteChunk(data, bytes, true) ? Result::Ok : Result::DiskFailed;
}

bool AviRiffWriter::Finish()
{
    Bytes idx;
    idx.Tag("idx1");
    idx.U32(static_cast<uint32_t>(index_.size() * 16));
    for (const IndexEntry& e : index_) {
        idx.data.insert(idx.data.end(), reinterpret_cast<const uint8_t*>(&stream_.chunkId),
                        reinterpret_cast<const uint8_t*>(&stream_.chunkId) + 4);
        idx.U32(e.flags);
        idx.U32(e.offset);
        idx.U32(e.size);
    }
    if (!out_.Write(idx.data.data(), idx.data.size())) {
        out_.Abandon();
        return false;
    }
    const uint64_t fileBytes = headerBytes_ + (moviBytes_ - 4) + idx.data.size();
    const uint32_t frames = static_cast<uint32_t>(index_.size());
    const uint32_t buffer = largest_ + 8;
    const uint32_t perSecond = largest_ * stream_.fps;
    // Cleared so that errno afterwards belongs to a failing patch or seek.
    errno = 0;
    // The movi size field sits 8 bytes before the header block's end and counts the 'movi' type
    // plus every chunk.
    const bool ok = Patch(out_, kRiffSize, static_cast<uint32_t>(fileBytes - 8)) &&
                    Patch(out_, kAvihMaxBytesPerSec, perSecond) && Patch(out_, kAvihTotalFrames, frames) &&
                    Patch(out_, kAvihSuggestedBuffer, buffer) && Patch(out_, kStrhLength, frames) &&
                    Patch(out_, kStrhSuggestedBuffer, buffer) &&
                    Patch(out_, static_cast<long>(headerBytes_) - 8, static_cast<uint32_t>(moviBytes_)) &&
                    std::fseek(out_.File(), 0, SEEK_END) == 0;
    if (!ok) {
        // A seek that flushes the buffered frames onto a full disk fails before the
        // writer sees a write of its own: keep the system's reason.
        patchError_ = errno != 0 ? errno : EIO;
        out_.Abandon();
        return false;
    }
    return out_.Commit();
}

std::wstring AviRiffWriter::ErrorText() const
{
    if (out_.ErrorNumber() != 0)
        return out_.ErrorText();
    return patchError_ != 0 ? ::ErrorText(patchError_) : std::wstring();
}

void AviRiffWriter::Abandon()
{
    out_.Abandon();
}
