// Wide strings for text, bytes for the operating system.
//
// The program works with wide strings (file names in messages, command-line
// arguments), while Linux file names and arguments are byte strings that are usually,
// but not always, UTF-8. The conversion here is lossless for every byte string:
//
// - Well-formed UTF-8 decodes to its code points. Well-formed means shortest form,
//   no surrogates (U+D800..U+DFFF) and nothing above U+10FFFF.
// - Every byte that is not part of a well-formed sequence becomes the code point
//   U+DC00 + byte (U+DC80..U+DCFF; such bytes are always 0x80 or above), and turns
//   back into the same single byte on the way out.
//
// Because well-formed UTF-8 never holds a surrogate, an escape can never be confused
// with a decoded character: the three bytes ED B2 80 (U+DC80 written as if it were
// a character) are not well-formed, so they come back as three escapes and leave as
// the same three bytes. Hence NarrowPath(WidenBytes(b)) == b for every byte string b.
//
// The other way, NarrowPath then WidenBytes returns any wide string of Unicode scalar
// values unchanged, and any string that WidenBytes produced. Wide strings with other
// content cannot all survive: escapes that happen to spell a well-formed sequence
// (U+DCC3 U+DCA9 becomes the bytes C3 A9, which read back as U+00E9), surrogates
// outside U+DC80..U+DCFF (written as their three-byte form, read back as three
// escapes) and values above U+10FFFF (written as U+FFFD).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Export.h"

/// Decodes bytes (an argument, a file name, a system message) as described above.
KVR_API std::wstring WidenBytes(std::string_view bytes);
/// WidenBytes of a NUL-terminated argument; null gives an empty string.
KVR_API std::wstring WidenArg(const char* arg);
/// The inverse of WidenBytes: the bytes to hand to the system.
KVR_API std::string NarrowPath(std::wstring_view text);

/// A file-system path for a wide name (its bytes are NarrowPath of the name).
KVR_API std::filesystem::path ToPath(std::wstring_view name);
/// The wide name of a file-system path (WidenBytes of its bytes).
KVR_API std::wstring FromPath(const std::filesystem::path& path);

/// Takes the user's locale for the C library once per process. When that leaves
/// the character type at "C" or "POSIX" (or the user's locale cannot be set), the
/// character type becomes "C.UTF-8" so that wide console output of non-ASCII text
/// works. Number formatting stays "C" (a decimal point in every log line and file).
/// The conversions above do not depend on the locale.
KVR_API void InitLocale();
