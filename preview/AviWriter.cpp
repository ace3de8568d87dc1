/*
 * Implements BitmapIO_AVI on top of AviRiffWriter. OpenOutput finishes any open movie, asks the
 * chooser for a codec when the choice was cleared, checks the size and opens a writer with a Video
 * 1 or uncompressed stream. Write checks each frame, turns its number into a position, encodes it
 * for Video 1 and appends it; Close finishes the movie. Failures go through Fail, which shows the
 * message and either keeps or drops the frames so far.
 */
#include "preview/AviWriter.h"

#include <atomic>
#include <cstdio>
#include <cwctype>
#include <mutex>
#include <vector>

#include "platform/WideString.h"
#include "preview/AviRiffWriter.h"
#include "preview/Video1Encoder.h"

namespace {

struct Callbacks {
    std::mutex lock;
    AviMessageBoxCallback messageBox = nullptr;
    void* messageBoxUser = nullptr;
    AviCodecChooserCallback chooser = nullptr;
    void* chooserUser = nullptr;
};

Callbacks& Hooks()
{
    static Callbacks callbacks;
    return callbacks;
}

struct Codec {
    const wchar_t* code;
    const wchar_t* description;
    FOURCC fourcc;
};

// The codecs this writer has; there is no system registry to list others.
const Codec kCodecs[] = {
    {L"MSVC", L"Microsoft Video 1", MakeFourCC('M', 'S', 'V', 'C')},
    {L"DIB ", L"Full Frames (Uncompressed)", MakeFourCC('D', 'I', 'B', ' ')},
};

// Compares byte i of the code, counting from the low byte, with character i, ignoring case, so
// 'msvc' finds the MSVC entry; any other code gives null.
const Codec* FindCodec(FOURCC code)
{
    for (const Codec& c : kCodecs) {
        bool same = true;
        for (int i = 0; i < 4; ++i) {
            const wchar_t want = c.code[i];
            const wchar_t got = static_cast<wchar_t>((code >> (8 * i)) & 0xFF);
            same = same && std::towupper(static_cast<wint_t>(want)) == std::towupper(static_cast<wint_t>(got));
        }
        if (same)
            return &c;
    }
    return nullptr;
}

// Rows padded to a multiple of 4 bytes: width 5 needs 15 bytes, padded to 16.
int32_t RowBytes24(int32_t width)
{
    return (width * 3 + 3) / 4 * 4;
}

}  // namespace

void SetAviRiffLimitForTesting(uint64_t bytes)
{
    AviRiffWriter::SetLimitForTesting(bytes);
}

void SetAviMessageBoxCallback(AviMessageBoxCallback callback, void* user)
{
    std::lock_guard<std::mutex> guard(Hooks().lock);
    Hooks().messageBox = callback;
    Hooks().messageBoxUser = user;
}

void SetAviCodecChooserCallback(AviCodecChooserCallback callback, void* user)
{
    std::lock_guard<std::mutex> guard(Hooks().lock);
    Hooks().chooser = callback;
    Hooks().chooserUser = user;
}

const wchar_t* AviErrorText(HRESULT code)
{
    switch (static_cast<uint32_t>(code)) {
    case 0x80040154: return L"REGDB_E_CLASSNOTREG: file type not recognised";
    case 0x80044065: return L"AVIERR_UNSUPPORTED: compression is not supported for this type of data";
    case 0x80044066: return L"AVIERR_BADFORMAT: corrupt file or unrecognized format";
    case 0x80044067: return L"AVIERR_MEMORY: insufficient memory";
    case 0x80044068: return L"AVIERR_INTERNAL: internal error";
    case 0x80044069: return L"AVIERR_BADFLAGS";
    case 0x8004406A: return L"AVIERR_BADPARAM";
    case 0x8004406B: return L"AVIERR_BADSIZE";
    case 0x8004406C: return L"AVIERR_BADHANDLE";
    case 0x8004406D: return L"AVIERR_FILEREAD: disk error while reading file";
    case 0x8004406E: return L"AVIERR_FILEWRITE: disk error while writing file";
    case 0x8004406F: return L"AVIERR_FILEOPEN: disk error while opening file";
    case 0x80044070: return L"AVIERR_COMPRESSOR";
    case 0x80044071: return L"AVIERR_NOCOMPRESSOR: a suitable compressor could not be found";
    case 0x80044072: return L"AVIERR_READONLY: file is read-only";
    case 0x80044074: return L"AVIERR_BUFFERTOOSMALL";
    case 0x80044075: return L"AVIERR_CANTCOMPRESS";
    case 0x800440C6: return L"AVIERR_USERABORT";
    case 0x800440C7: return L"AVIERR_ERROR";
    default: return L"unknown avi result code";
    }
}

int ShowAVIError(HRESULT code)
{
    if (code == 0)
        return 0;
    const wchar_t* caption = L"Kavora: Make Preview Error";
    const wchar_t* text = AviErrorText(code);
    // The callback is copied under the lock and called without it, so a callback may install
    // another without deadlocking on the non-recursive mutex.
    AviMessageBoxCallback callback;
    void* user;
    {
        std::lock_guard<std::mutex> guard(Hooks().lock);
        callback = Hooks().messageBox;
        user = Hooks().messageBoxUser;
    }
    if (callback)
        return callback(caption, text, user);
    std::fprintf(stderr, "%s: %s\n", NarrowPath(caption).c_str(), NarrowPath(text).c_str());
    return 1;
}

BitmapIO_AVI::BitmapIO_AVI() = default;

BitmapIO_AVI::~BitmapIO_AVI()
{
    Close(0);
}

// With no open movie there is nothing to finish, and Close reports success.
int BitmapIO_AVI::Close(int)
{
    if (!writer_)
        return 1;
    // The index, the header sizes and the rename can each fail; then the movie was never
    // made, and a host that took the result for success would report frames that are
    // nowhere.
    const bool finished = writer_->Finish();
    // The cause is read before the writer is released, and the writer goes away whether or not
    // Finish worked.
    failureCause_ = finished ? std::wstring() : writer_->ErrorText();
    writer_.reset();
    if (finished)
        return 1;
    ShowAVIError(AVIERR_FILEWRITE);
    return 0;
}

void BitmapIO_AVI::Abandon()
{
    if (writer_) {
        writer_->Abandon();
        writer_.reset();
    }
}

std::filesystem::path BitmapIO_AVI::TemporaryPath() const
{
    return writer_ ? writer_->TempPath() : std::filesystem::path();
}

// With keepFrames, the frames already written are finished into a movie at the path; otherwise the
// temporary is removed. The cause is read first so it names this failure, and that Finish's result
// is ignored. Always returns false, so callers return it directly.
bool BitmapIO_AVI::Fail(HRESULT code, bool keepFrames)
{
    if (writer_) {
        failureCause_ = writer_->ErrorText();
        if (keepFrames)
            writer_->Finish();
        else
            writer_->Abandon();
        writer_.reset();
    }
    ShowAVIError(code);
    return false;
}

// Close(0) finishes, rather than abandons, a movie still open. The chooser runs only while
// codecChosen_ is false; a cancel or a missing chooser keeps it false, so the next call asks
// again.
bool BitmapIO_AVI::OpenOutput(BITMAPINFO* format, ubitmap*, const wchar_t* path, int)
{
    Close(0);
    failureCause_.clear();
    lastFrame_ = -999999999;
    anyFrame_ = false;
    if (!codecChosen_) {
        AviCodecChooserCallback chooser;
        void* user;
        {
            std::lock_guard<std::mutex> guard(Hooks().lock);
            chooser = Hooks().chooser;
            user = Hooks().chooserUser;
        }
        FOURCC chosen = 0;
        if (!chooser || !chooser(path ? path : L"", &chosen, user))
            return false;  // cancelled: no message
        codec_ = chosen;
        codecChosen_ = true;
    }
    if (!format || !path || !*path || format->bmiHeader.biWidth <= 0 || format->bmiHeader.biHeight <= 0)
        return Fail(AVIERR_BADPARAM, false);
    const Codec* codec = FindCodec(codec_);
    if (!codec)
        return Fail(AVIERR_NOCOMPRESSOR, false);
    const int32_t w = format->bmiHeader.biWidth, h = format->bmiHeader.biHeight;
    const bool msvc = codec == &kCodecs[0];
    if (msvc && (w % 4 != 0 || h % 4 != 0))
        return Fail(AVIERR_BADFORMAT, false);  // Video 1 codes whole 4 x 4 blocks
    AviRiffWriter::Stream stream{};
    stream.handler = codec->fourcc;
    stream.chunkId = msvc ? MakeFourCC('0', '0', 'd', 'c') : MakeFourCC('0', '0', 'd', 'b');
    stream.format.biWidth = w;
    stream.format.biHeight = h;
    stream.format.biBitCount = msvc ? 16 : 24;
    stream.format.biCompression = msvc ? codec->fourcc : 0;
    // Video 1 stores 16 bits a pixel with no row padding; uncompressed rows are padded, so 320 x
    // 240 gives 960 x 240 = 230400 bytes.
    stream.format.biSizeImage = static_cast<uint32_t>(msvc ? uint64_t(w) * h * 2 : uint64_t(RowBytes24(w)) * h);
    stream.fps = fps_ > 0 ? static_cast<uint32_t>(fps_) : 30;
    auto writer = std::make_unique<AviRiffWriter>();
    // writer_ takes the new writer only once Open worked, so Fail finds no writer and the cause
    // taken here stays.
    if (!writer->Open(ToPath(path), stream)) {
        failureCause_ = writer->ErrorText();
        return Fail(AVIERR_FILEOPEN, false);
    }
    writer_ = std::move(writer);
    width_ = w;
    height_ = h;
    return true;
}

bool BitmapIO_AVI::Write(int frame, BITMAPINFO* format, uint8_t* bits)
{
    if (!writer_)
        return Fail(AVIERR_BADHANDLE, false);
    // A repeat of the last frame number writes nothing and succeeds; anyFrame_ keeps the first
    // call from matching the lastFrame_ sentinel.
    if (anyFrame_ && frame == lastFrame_)
        return true;
    // Once a movie is open, bad input keeps the frames written so far, because Fail finishes the
    // movie.
    if (!format || !bits)
        return Fail(AVIERR_BADPARAM, true);
    if (format->bmiHeader.biWidth != width_ || format->bmiHeader.biHeight != height_)
        return Fail(AVIERR_BADSIZE, true);  // a frame of another size would corrupt the movie
    if (format->bmiHeader.biBitCount != 24 || format->bmiHeader.biCompression != 0)
        return Fail(AVIERR_BADFORMAT, true);
    if (!anyFrame_)
        firstFrame_ = frame;
    // Position counts from the first frame written. If frame 10 came first (one position), frame
    // 13 gives position 3 and next 1, so two empty chunks precede it. A position at or below next,
    // including a negative one, adds none, and the frame goes at next.
    const int64_t position = int64_t{frame} - firstFrame_;
    const uint64_t next = writer_->Positions();
    const uint64_t empty = position >= 0 && uint64_t(position) > next ? uint64_t(position) - next : 0;

    const uint8_t* data = bits;
    uint64_t bytes = uint64_t(RowBytes24(width_)) * height_;
    std::vector<uint8_t> coded;
    if (FindCodec(codec_) == &kCodecs[0]) {
        coded.reserve(size_t(width_) * height_ / 2);
        EncodeVideo1Frame(bits, static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), coded);
        data = coded.data();
        bytes = coded.size();
    }
    // Chunk sizes and Append's size are 32-bit, so a larger frame ends the movie and keeps its
    // earlier frames.
    if (bytes > UINT32_MAX)
        return Fail(AVIERR_FILEWRITE, true);
    switch (writer_->Append(empty, data, static_cast<uint32_t>(bytes))) {
    case AviRiffWriter::Result::Ok:
        break;
    case AviRiffWriter::Result::TooLarge:
        return Fail(AVIERR_FILEWRITE, true);  // plain AVI ends here; the movie keeps its frames
    case AviRiffWriter::Result::DiskFailed:
        // A failed write may leave a partial chunk, so the temporary is removed.
        return Fail(AVIERR_FILEWRITE, false);
    }
    lastFrame_ = frame;
    anyFrame_ = true;
    return true;
}

IAVIFile* BitmapIO_AVI::GetPaviFile() const
{
    return reinterpret_cast<IAVIFile*>(writer_.get());
}

int BitmapIO_AVI::NumberOfCodecs() const
{
    return static_cast<int>(std::size(kCodecs));
}

const wchar_t* BitmapIO_AVI::codecName(int index) const
{
    if (index < 0 || index >= NumberOfCodecs())
        return nullptr;
    return kCodecs[index].description;
}

const wchar_t* BitmapIO_AVI::codecName(FOURCC code) const
{
    const Codec* c = FindCodec(code);
    return c ? c->description : nullptr;
}

const wchar_t* BitmapIO_AVI::codecName() const
{
    return codecName(codec_);
}

// Writes five wide characters, the codec's four bytes low byte first and then a terminator, so out
// must hold five.
void BitmapIO_AVI::codecFourCC(wchar_t* out) const
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<wchar_t>((codec_ >> (8 * i)) & 0xFF);
    out[4] = L'\0';
}

// Clears the choice so OpenOutput asks the chooser. The 320 x 240 24-bit format passes its checks,
// and Close then finishes what it opened.
void BitmapIO_AVI::selectCodec(const wchar_t* path)
{
    codecChosen_ = false;
    BITMAPINFO format{};
    format.bmiHeader.biWidth = 320;
    format.bmiHeader.biHeight = 240;
    format.bmiHeader.biBitCount = 24;
    format.bmiHeader.biSizeImage = 230400;
    OpenOutput(&format, nullptr, path, 0);
    Close(0);
}

// Only the low byte of each character is kept. No check against kCodecs happens here, so an
// unknown code fails at the next OpenOutput with AVIERR_NOCOMPRESSOR.
void BitmapIO_AVI::selectCodecByCC(const wchar_t* code)
{
    char text[4] = {' ', ' ', ' ', ' '};
    for (int i = 0; i < 4 && code && code[i]; ++i)
        text[i] = static_cast<char>(code[i] & 0xFF);
    codec_ = MakeFourCC(text[0], text[1], text[2], text[3]);
    codecChosen_ = true;
}
