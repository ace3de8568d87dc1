/*
 * Splits the overlay text into lines and maps each character to one Latin-1 byte. Each line gets
 * its pen position, and the text colour is picked from the background.
 */
#include "preview/PWOverlayText.h"

namespace {

char ToLatin1(wchar_t c)
{
    // wchar_t is 32 bits here: anything beyond the code page cannot be drawn.
    const uint32_t code = static_cast<uint32_t>(c);
    // L'é' (233) is kept as is, L'€' (8364) becomes '?', and a tab (9) becomes a space.
    if (code > 0xff) return '?';
    if (code < 32 || (code >= 127 && code < 160)) return ' ';
    return static_cast<char>(static_cast<uint8_t>(code));
}

}  // namespace

std::vector<PWOverlayLine> PWLayOutOverlayText(const wchar_t* text, const int32_t crop[4], int32_t surfaceHeight)
{
    std::vector<PWOverlayLine> lines;
    if (!text || !*text) return lines;
    PWOverlayLine line;
    const auto finish = [&] {
        const int64_t i = static_cast<int64_t>(lines.size());
        line.x = crop[0] + 1;
        // Line i of a 480-high surface with crop top 10 gets y = 480 - (10 + 12 + 13i): 458 for
        // the first line and 445 for the second. The sum is done in 64 bits before narrowing.
        line.y = static_cast<int32_t>(int64_t{surfaceHeight} - (int64_t{crop[1]} + 12 + 13 * i));
        lines.push_back(line);
        line = PWOverlayLine{};
    };
    for (const wchar_t* p = text; *p; ++p) {
        if (*p == L'\n') {
            finish();
            continue;
        }
        // Characters beyond 256 on a line are dropped, and the line still ends at the next line
        // feed.
        if (line.bytes.size() < kPWOverlayLineBytes) line.bytes.push_back(ToLatin1(*p));
    }
    // The last line is finished even without a closing line feed. A text ending in a line feed
    // therefore yields a trailing empty line.
    finish();
    return lines;
}

SDAColor PWOverlayTextColour(const SDColor& background)
{
    // A mid-grey background (0.5, 0.5, 0.5) sums to exactly 1.5, which is not below 1.5, so it
    // gets dark text.
    const float v = background.r + background.g + background.b < 1.5f ? 0.8f : 0.2f;
    return SDAColor(v, v, v, 1.0f);
}
