// BitmapIO_AVI: AVI movies of preview images, written by our own RIFF writer with two
// codecs, Microsoft Video 1 ("MSVC") and uncompressed frames ("DIB ").
//
// Dialogs and message boxes of a desktop build are host callbacks here: a message box
// (default: the text on standard error, answer 1), a codec chooser (default: none, which
// counts as cancel) and a player (default: xdg-open in the movie's folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/Export.h"
#include "preview/BitmapTypes.h"

constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT AVIERR_UNSUPPORTED = static_cast<HRESULT>(0x80044065);
constexpr HRESULT AVIERR_BADFORMAT = static_cast<HRESULT>(0x80044066);
constexpr HRESULT AVIERR_MEMORY = static_cast<HRESULT>(0x80044067);
constexpr HRESULT AVIERR_INTERNAL = static_cast<HRESULT>(0x80044068);
constexpr HRESULT AVIERR_BADFLAGS = static_cast<HRESULT>(0x80044069);
constexpr HRESULT AVIERR_BADPARAM = static_cast<HRESULT>(0x8004406A);
constexpr HRESULT AVIERR_BADSIZE = static_cast<HRESULT>(0x8004406B);
constexpr HRESULT AVIERR_BADHANDLE = static_cast<HRESULT>(0x8004406C);
constexpr HRESULT AVIERR_FILEREAD = static_cast<HRESULT>(0x8004406D);
constexpr HRESULT AVIERR_FILEWRITE = static_cast<HRESULT>(0x8004406E);
constexpr HRESULT AVIERR_FILEOPEN = static_cast<HRESULT>(0x8004406F);
constexpr HRESULT AVIERR_COMPRESSOR = static_cast<HRESULT>(0x80044070);
constexpr HRESULT AVIERR_NOCOMPRESSOR = static_cast<HRESULT>(0x80044071);
constexpr HRESULT AVIERR_READONLY = static_cast<HRESULT>(0x80044072);
constexpr HRESULT AVIERR_BUFFERTOOSMALL = static_cast<HRESULT>(0x80044074);
constexpr HRESULT AVIERR_CANTCOMPRESS = static_cast<HRESULT>(0x80044075);
constexpr HRESULT AVIERR_USERABORT = static_cast<HRESULT>(0x800440C6);
constexpr HRESULT AVIERR_ERROR = static_cast<HRESULT>(0x800440C7);

/// Shows (caption, text); returns the user's answer.
using AviMessageBoxCallback = int (*)(const wchar_t* caption, const wchar_t* text, void* user);
/// Lets the user choose a codec for the movie at `path`; false when cancelled.
using AviCodecChooserCallback = bool (*)(const wchar_t* path, FOURCC* chosen, void* user);
/// Opens the movie at `path`; the result is PlayAVIFile's.
using AviPlayerCallback = int (*)(const wchar_t* path, void* user);

/// Each installs a callback (null restores the default) for the whole process.
KVR_API void SetAviMessageBoxCallback(AviMessageBoxCallback callback, void* user);
KVR_API void SetAviCodecChooserCallback(AviCodecChooserCallback callback, void* user);
KVR_API void SetAviPlayerCallback(AviPlayerCallback callback, void* user);

/// The text of a failure code (the "unknown avi result code" for others).
KVR_API const wchar_t* AviErrorText(HRESULT code);
/// 0 for code 0; else the message box "Kavora: Make Preview Error" with the text.
KVR_API int ShowAVIError(HRESULT code);
/// Opens the movie with the player: 1 once started (it is not waited for), else 0.
KVR_API int PlayAVIFile(const wchar_t* path);

/// Test hook: a smaller RIFF size limit for movies opened afterwards (0 restores 1 GiB).
KVR_API void SetAviRiffLimitForTesting(uint64_t bytes);

class AviRiffWriter;

class KVR_API BitmapIO_AVI {
public:
    BitmapIO_AVI();
    ~BitmapIO_AVI();
    BitmapIO_AVI(const BitmapIO_AVI&) = delete;
    BitmapIO_AVI& operator=(const BitmapIO_AVI&) = delete;

    /// Finishes an open movie: writes its index, completes its headers and renames it
    /// over the path. 1 when that worked or no movie was open. 0 when finishing failed
    /// (after the message box, AVIERR_FILEWRITE): no movie was made, an older file at the
    /// path stays, no temporary is left, and FailureCause() says why. Either way the
    /// writer is closed.
    int Close(int unused = 0);
    /// Gives up the open movie without a message: its temporary is removed and an older
    /// file at the path stays. For a host whose user stopped the movie half way.
    void Abandon();
    /// The hidden file beside the path that the open movie is written into until Close
    /// renames it; empty when no movie is open. A host ended by a signal removes it.
    std::filesystem::path TemporaryPath() const;
    /// The system's reason for the latest failure of the file since OpenOutput began
    /// ("No such file or directory", "not a regular file", "No space left on device",
    /// ...); empty when none failed, after a successful Close, or when the failure was
    /// not the file's (a bad argument).
    const std::wstring& FailureCause() const { return failureCause_; }
    /// Starts a movie of format's size; an older file at `path` is replaced when the
    /// movie is finished. False (after the message box) on failure; false silently when
    /// the codec chooser is cancelled.
    bool OpenOutput(BITMAPINFO* format, ubitmap* replace, const wchar_t* path, int unused = 0);
    /// Writes one key frame of 24-bit bottom-up BGR rows. A frame number equal to the
    /// last one is skipped; the position is the number minus the first one written
    /// (gaps become empty frames; a lower number is appended).
    bool Write(int frame, BITMAPINFO* format, uint8_t* bits);

    int GetFPS() const { return fps_; }
    void SetFPS(int fps) { fps_ = fps; }
    IAVIFile* GetPaviFile() const;

    int NumberOfCodecs() const;
    const wchar_t* codecName(int index) const;
    const wchar_t* codecName(FOURCC code) const;
    const wchar_t* codecName() const;
    void codecFourCC(wchar_t* out) const;  ///< four characters and a terminator
    uint32_t codecQuality() const { return 10000; }
    void selectCodec(const wchar_t* path);
    /// The first four characters, blank-padded, case kept.
    void selectCodecByCC(const wchar_t* code);

private:
    bool Fail(HRESULT code, bool keepFrames);

    std::unique_ptr<AviRiffWriter> writer_;
    int fps_ = 30;
    int lastFrame_ = -999999999;
    bool anyFrame_ = false;
    int64_t firstFrame_ = 0;
    int32_t width_ = 0, height_ = 0;
    bool codecChosen_ = true;
    FOURCC codec_ = MakeFourCC('M', 'S', 'V', 'C');
    std::wstring failureCause_;
};
