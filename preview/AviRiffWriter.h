// A plain AVI (RIFF) file with one video stream, written to a temporary beside the
// target and renamed over it when finished.
//
// The headers are written first with placeholders and patched at Finish; every chunk
// of 'movi' gets an idx1 entry. A position without a picture is an empty chunk, so the
// timing of the later frames stays. Plain AVI ends at 1 GiB of RIFF data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "preview/BitmapTypes.h"

class AviRiffWriter {
public:
    /// Largest RIFF payload a plain AVI file may carry.
    static constexpr uint64_t kRiffLimit = uint64_t{1} << 30;

    struct Stream {
        FOURCC handler;      ///< "DIB " or "MSVC"
        FOURCC chunkId;      ///< '00db' or '00dc'
        BITMAPINFOHEADER format;  ///< what the chunks hold
        uint32_t fps;
    };

    /// Creates the temporary and writes the headers; false when it cannot.
    bool Open(const std::filesystem::path& target, const Stream& stream);
    bool IsOpen() const { return out_.IsOpen(); }

    enum class Result { Ok, TooLarge, DiskFailed };
    /// Appends `empty` empty chunks, then one key frame of `bytes` bytes. TooLarge
    /// (nothing written) when the file would pass the RIFF limit.
    Result Append(uint64_t empty, const void* data, uint32_t bytes);

    /// Writes the index, patches the headers and renames the file over the target.
    bool Finish();
    /// Removes the temporary; an older file at the target stays.
    void Abandon();

    uint64_t Positions() const { return index_.size(); }
    /// The temporary the movie is written into; empty when none is open.
    const std::filesystem::path& TempPath() const { return out_.TempPath(); }
    /// The system's text for the first failure of the file; empty when none failed.
    std::wstring ErrorText() const;

    /// Test hook: a smaller RIFF limit for every writer opened afterwards (0 restores).
    static void SetLimitForTesting(uint64_t bytes);

private:
    struct IndexEntry {
        uint32_t flags;
        uint32_t offset;  ///< from the 'movi' list type
        uint32_t size;
    };
    bool WriteChunk(const void* data, uint32_t bytes, bool key);

    AtomicFileWriter out_;
    Stream stream_{};
    std::vector<IndexEntry> index_;
    uint64_t moviBytes_ = 4;  ///< the 'movi' list's size so far (its type included)
    uint64_t headerBytes_ = 0;
    uint32_t largest_ = 0;
    uint64_t limit_ = kRiffLimit;
    int patchError_ = 0;  ///< errno of a failed header patch (the stream's seek)
};
