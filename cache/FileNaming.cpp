// Frame file names.
#include "cache/FileNaming.h"

#include <cmath>
#include <cstdint>
#include <cwchar>

#include "cache/CacheFormat.h"

// Splits at the last '/', then looks for an extension only in what follows it. Traced:
// "a/.hidden.kvc" gives directory "a/" and file ".hidden.kvc", with its last dot at 7 and first
// non-dot at 1, so the name is ".hidden" and the extension ".kvc". For "..", the first non-dot is
// npos, so the whole file is the name.
FramePathParts SplitFramePath(std::wstring_view path)
{
    FramePathParts parts;
    const size_t slash = path.rfind(L'/');
    // nameStart is one past the slash, so the directory keeps its trailing '/'. With no slash it
    // is 0 and the directory is empty.
    const size_t nameStart = slash == std::wstring_view::npos ? 0 : slash + 1;
    parts.directory.assign(path.substr(0, nameStart));

    const std::wstring_view file = path.substr(nameStart);
    const size_t dot = file.rfind(L'.');
    const size_t firstNonDot = file.find_first_not_of(L'.');
    // Leading dots are part of the name (".hidden"), so an extension needs a dot after
    // some other character.
    if (dot != std::wstring_view::npos && firstNonDot != std::wstring_view::npos && firstNonDot < dot) {
        parts.name.assign(file.substr(0, dot));
        parts.extension.assign(file.substr(dot));
    } else {
        parts.name.assign(file);
    }
    return parts;
}

std::wstring FolderOfPath(std::wstring_view path)
{
    const size_t slash = path.rfind(L'/');
    if (slash == std::wstring_view::npos) return L".";
    if (slash == 0) return L"/";
    return std::wstring(path.substr(0, slash));
}

std::wstring FileNameOfPath(std::wstring_view path)
{
    const size_t slash = path.rfind(L'/');
    // A path that ends in '/' gives an empty name.
    return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

std::wstring FormatFrameNumber(int frame)
{
    // The precision rule: at least 4 for frames of 0 or more, at least 1 for negative
    // ones, else a digit count from log10 taken in single precision. float(frame)
    // never rounds past the next power of ten, so that count never exceeds the real
    // number of digits: in effect only 0 to 999 get padding.
    int precision = 4;
    // Traced: 7 has a log10 of about 0.85 and a ceiling of 1, so precision stays 4 and the text is
    // "0007". 12345 gives a ceiling of 5, which %d would print anyway.
    if (frame > 0) {
        const float digits = std::ceil(std::log10(static_cast<float>(frame)));
        if (digits > 4.0f)
            precision = static_cast<int>(digits);
    } else if (frame < 0) {
        // Magnitude in 64 bits: -INT_MIN does not fit an int.
        const float magnitude = static_cast<float>(-static_cast<int64_t>(frame));
        // Traced: -3 gives floor(log10 3) = 0, so precision is 1 and the text is "-3". -12345
        // gives 4, fewer than its five digits, so no zero is added.
        const float digits = std::floor(std::log10(magnitude));
        precision = digits > 1.0f ? static_cast<int>(digits) : 1;
    }
    wchar_t text[32];
    // With %.*d the precision is the least number of digits, padded with zeros after the sign. 32
    // wide characters hold the text of any int, and a failed format gives an empty string.
    const int n = std::swprintf(text, sizeof text / sizeof text[0], L"%.*d", precision, frame);
    return n > 0 ? std::wstring(text, static_cast<size_t>(n)) : std::wstring();
}

std::wstring MakeFrameFileName(std::wstring_view path, int frame, std::wstring_view extension)
{
    FramePathParts parts = SplitFramePath(path);
    std::wstring out = std::move(parts.directory);
    out += parts.name;
    out += FormatFrameNumber(frame);
    if (!extension.empty()) {
        // An extension given with a leading dot is used as it stands, so "kvc" and ".kvc" both end
        // the name in ".kvc".
        if (extension.front() != L'.')
            out += L'.';
        out += extension;
    }
    return out;
}

std::wstring OutputExtensionOf(std::wstring_view path)
{
    // These are the last three characters as written, so a recognised ending comes back in the
    // path's own case.
    const std::wstring_view ownSpelling = path.size() >= 3 ? path.substr(path.size() - 3) : std::wstring_view();
    switch (CacheFormatOf(path)) {
    case CacheFormat::Field3D:
        // A path of just ".f3d" has no name to number; it is written natively.
        if (path.size() > 4)
            return std::wstring(ownSpelling);
        break;
    case CacheFormat::OpenVdb:
        return std::wstring(ownSpelling);
    case CacheFormat::Native:
        // A native path keeps its own spelling only when HasNativeCacheEnding accepts it; any
        // other falls through to the lowercase default.
        if (HasNativeCacheEnding(path))
            return std::wstring(ownSpelling);
        break;
    }
    return L"kvc";
}

std::wstring MakeOutputName(std::wstring_view path, int frame)
{
    return MakeFrameFileName(path, frame, OutputExtensionOf(path));
}

std::wstring MakeIllumMapName(std::wstring_view path, int frame) { return MakeFrameFileName(path, frame, L"kvl"); }
std::wstring MakePNGName(std::wstring_view path, int frame) { return MakeFrameFileName(path, frame, L"png"); }
std::wstring MakeSnapshotName(std::wstring_view path, int frame) { return MakeFrameFileName(path, frame, L"kvs"); }

std::wstring SnapshotBeside(std::wstring_view base)
{
    const FramePathParts parts = SplitFramePath(base);
    return parts.directory + parts.name + L".kvs";
}

// This is an exact, case-sensitive test of the last three characters, with no dot required:
// "x.KVS" is not a snapshot, but "backupkvs" is.
bool IsSnapshotName(std::wstring_view path) { return path.size() >= 3 && path.substr(path.size() - 3) == L"kvs"; }

std::wstring RunRecordBeside(std::wstring_view base) { return std::wstring(base) + L".kvrun"; }

bool ParseFrameName(std::wstring_view base, std::wstring_view fileName, int* frame)
{
    const FramePathParts parts = SplitFramePath(base);
    // The ending takes the spelling that OutputExtensionOf keeps from base, so a fileName whose
    // ending differs only in case is refused.
    const std::wstring ending = L"." + OutputExtensionOf(base);
    const std::wstring_view& name = fileName;
    if (name.size() <= parts.name.size() + ending.size() || name.substr(0, parts.name.size()) != parts.name ||
        name.substr(name.size() - ending.size()) != ending)
        return false;
    // Traced with base "/c/smoke_.kvc" and "smoke_0007.kvc": the name "smoke_" and ending ".kvc"
    // match, leaving digits "0007".
    const std::wstring_view digits = name.substr(parts.name.size(), name.size() - parts.name.size() - ending.size());
    // An int holds at most ten digits; FormatFrameNumber writes at least four.
    if (digits.size() < 4 || digits.size() > 10) return false;
    int64_t value = 0;
    for (wchar_t c : digits) {
        // A '-' fails here, so negative frames never parse.
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + (c - L'0');
    }
    // The round trip through FormatFrameNumber refuses any other spelling of the number.
    // "smoke_00007.kvc" also gives value 7, but 7 formats back to "0007", not "00007". frame is
    // written only on success.
    if (value > INT32_MAX || FormatFrameNumber(static_cast<int>(value)) != digits) return false;
    *frame = static_cast<int>(value);
    return true;
}

std::vector<FrameSeriesSplit> FrameSeriesSplits(std::wstring_view file)
{
    std::vector<FrameSeriesSplit> splits;
    const FramePathParts parts = SplitFramePath(file);
    const std::wstring& name = parts.name;
    const std::wstring fileName = parts.name + parts.extension;
    size_t digits = 0;
    // Counts the digits at the end of the name; only these can be a frame number.
    while (digits < name.size() && name[name.size() - 1 - digits] >= L'0' && name[name.size() - 1 - digits] <= L'9')
        ++digits;
    // n starts at 4 because ParseFrameName refuses shorter numbers. Each candidate base keeps the
    // file's extension, and ParseFrameName confirms the split. Traced: "r/shot0002.kvc" has four
    // trailing digits, so the only candidate is base "r/shot.kvc" with frame 2.
    for (size_t n = 4; n <= digits && n <= 10; ++n) {
        FrameSeriesSplit split{parts.directory + name.substr(0, name.size() - n) + parts.extension, 0};
        if (ParseFrameName(split.base, fileName, &split.frame)) splits.push_back(std::move(split));
    }
    return splits;
}

namespace {

using NameMaker = std::wstring (*)(std::wstring_view, int);

// Writes the whole name or nothing; exceptions (out of memory) stay inside.
bool WriteName(NameMaker make, wchar_t* out, size_t outChars, const wchar_t* path, int frame) noexcept
{
    if (out == nullptr || path == nullptr)
        return false;
    try {
        const std::wstring name = make(path, frame);
        // The name needs one character beyond its size for the terminating null, so a name of
        // exactly outChars characters is refused. wmemcpy then copies the null as well.
        if (name.size() >= outChars)
            return false;
        std::wmemcpy(out, name.c_str(), name.size() + 1);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Each name comes as a pair of functions. This form passes kVfNameBufferChars as the buffer size,
// and the next takes the caller's size; both go through WriteName.
bool vfMakeOutputName(wchar_t* out, const wchar_t* path, int frame)
{
    return WriteName(MakeOutputName, out, kVfNameBufferChars, path, frame);
}
bool vfMakeOutputName(wchar_t* out, size_t outChars, const wchar_t* path, int frame)
{
    return WriteName(MakeOutputName, out, outChars, path, frame);
}
bool vfMakeIllumMapName(wchar_t* out, const wchar_t* path, int frame)
{
    return WriteName(MakeIllumMapName, out, kVfNameBufferChars, path, frame);
}
bool vfMakeIllumMapName(wchar_t* out, size_t outChars, const wchar_t* path, int frame)
{
    return WriteName(MakeIllumMapName, out, outChars, path, frame);
}
bool vfMakePNGName(wchar_t* out, const wchar_t* path, int frame)
{
    return WriteName(MakePNGName, out, kVfNameBufferChars, path, frame);
}
bool vfMakePNGName(wchar_t* out, size_t outChars, const wchar_t* path, int frame)
{
    return WriteName(MakePNGName, out, outChars, path, frame);
}
bool vfMakeSnapshotName(wchar_t* out, const wchar_t* path, int frame)
{
    return WriteName(MakeSnapshotName, out, kVfNameBufferChars, path, frame);
}
bool vfMakeSnapshotName(wchar_t* out, size_t outChars, const wchar_t* path, int frame)
{
    return WriteName(MakeSnapshotName, out, outChars, path, frame);
}
