/*
 * Converts between byte strings and wide strings without losing any byte. WidenBytes walks the
 * bytes with DecodeOne, which accepts only a well-formed UTF-8 sequence; a byte that starts none
 * becomes the escape U+DC00 + byte. NarrowPath sends each character through EncodeOne, which turns
 * an escape back into its one byte and writes anything else as UTF-8. ToPath and FromPath apply
 * these to a path's native bytes. InitLocale sets the C library locale once per process.
 */
#include "platform/WideString.h"

#include <clocale>
#include <cstring>
#include <mutex>

namespace {

constexpr char32_t kEscapeBase = 0xDC00;  // byte b travels as U+DC00 + b, b >= 0x80
constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

/// Length of the well-formed UTF-8 sequence at the start of `s` (and its code point),
/// or 0 when the first byte does not start one.
size_t DecodeOne(std::string_view s, char32_t& codePoint)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // shorter forms would be overlong
        if (lead == 0xED)
            high = 0x9F;  // U+D800..U+DFFF are not characters
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // With lead F0, a second byte below 0x90 would give a value under U+10000, which fits in
        // three bytes and so would be overlong.
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off at the end of `s` is never read past; the
    // second byte's range is checked separately because `low` and `high` depend on the lead byte.
    if (s.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    // 0x7F >> length keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9: 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = U+00E9.
    char32_t value = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if (!IsContinuation(byte(i)))
            return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    codePoint = value;
    return length;
}

void EncodeOne(char32_t c, std::string& out)
{
    // Escapes are tested before the UTF-8 forms so that U+DC80..U+DCFF leave as single bytes;
    // other surrogates fall through to the three-byte form.
    if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
        out.push_back(static_cast<char>(c - kEscapeBase));
        return;
    }
    if (c > 0x10FFFF)
        c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

static_assert(sizeof(wchar_t) == 4, "wide strings hold whole code points");

std::wstring WidenBytes(std::string_view bytes)
{
    std::wstring out;
    // Each input byte gives at most one wide character, so the output never outgrows this
    // reservation.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t c = 0;
        size_t used = DecodeOne(bytes, c);
        if (used == 0) {
            // Only a lead of 0x80 or above can fail to decode, so the escape always lies in
            // U+DC80..U+DCFF; byte 0xFF becomes U+DCFF.
            c = kEscapeBase + static_cast<unsigned char>(bytes[0]);
            used = 1;
        }
        out.push_back(static_cast<wchar_t>(c));
        bytes.remove_prefix(used);
    }
    return out;
}

std::wstring WidenArg(const char* arg)
{
    return arg ? WidenBytes(arg) : std::wstring();
}

std::string NarrowPath(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        EncodeOne(static_cast<char32_t>(c), out);
    return out;
}

std::filesystem::path ToPath(std::wstring_view name)
{
    return std::filesystem::path(NarrowPath(name));
}

std::wstring FromPath(const std::filesystem::path& path)
{
    return WidenBytes(path.native());
}

void InitLocale()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::setlocale(LC_ALL, "");
        // Numbers in log lines and files always use a decimal point, whatever the
        // user's language: only the character set follows the environment.
        std::setlocale(LC_NUMERIC, "C");
        const char* ctype = std::setlocale(LC_CTYPE, nullptr);
        // A null result means the query failed, which is handled like "C" and "POSIX".
        if (ctype == nullptr || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0)
            std::setlocale(LC_CTYPE, "C.UTF-8");
    });
}
