// Outside input quoted in a refusal (see QuotedInput.h).
#include "platform/QuotedInput.h"

#include <cstdio>

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

/// Bytes of the UTF-8 sequence a lead byte starts; 1 for any byte that starts none.
size_t SequenceBytes(unsigned char c)
{
    if (c >= 0xc0 && c < 0xe0) return 2;
    if (c >= 0xe0 && c < 0xf0) return 3;
    if (c >= 0xf0 && c < 0xf8) return 4;
    return 1;
}

/// Where to cut `text` at most `most` bytes in: before a character the cut would split,
/// so that a quoted name ends in whole characters rather than in a byte the terminal
/// shows as a replacement mark. A byte run that is no UTF-8 is cut where it falls.
size_t CutAt(std::string_view text, size_t most)
{
    if (text.size() <= most) return text.size();
    size_t lead = most;
    while (lead > 0 && most - lead < 3 && IsContinuation(static_cast<unsigned char>(text[lead]))) --lead;
    const unsigned char c = static_cast<unsigned char>(text[lead]);
    if (lead < most && !IsContinuation(c) && lead + SequenceBytes(c) > most) return lead;
    return most;
}

}  // namespace

std::string QuotedInput(std::string_view text, size_t most)
{
    std::string out;
    const size_t kept = CutAt(text, most);
    out.reserve(kept + 8);
    for (size_t i = 0; i < kept; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else if (c == 0xc2 && i + 1 < kept && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // A C1 control (U+0080 to U+009F): some terminals take U+009B as ESC [.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out += hex;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (kept < text.size()) out += "...";
    return out;
}
