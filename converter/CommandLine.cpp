#include "converter/CommandLine.h"

#include <cwctype>
#include <limits>

#include "platform/QuotedInput.h"
#include "platform/WideString.h"

namespace {

struct ChannelWord {
    const wchar_t* word;
    uint32_t bit;
};

// Words accepted after "-x".
constexpr ChannelWord kExcludeWords[] = {
    {L"smoke", 0x8}, {L"fire", 0x2}, {L"temp", 0x4}, {L"col", 0x80},
    {L"oxy", 0x200}, {L"tex", 0x10}, {L"vel", 0x20},
};

// Order in which channel lists are printed, whatever order the user gave them in.
constexpr ChannelWord kPrintOrder[] = {
    {L"smoke ", 0x8}, {L"temp ", 0x4}, {L"oxy ", 0x200}, {L"col ", 0x80},
    {L"tex ", 0x10}, {L"vel ", 0x20}, {L"fire ", 0x2},
};

}  // namespace

int32_t ParseFrameNumber(const std::wstring& text)
{
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    // Accumulate in 64 bits and stop growing once past the 32-bit range, so any
    // number of digits is safe.
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        if (value <= kLimit) value = value * 10 + (text[i] - L'0');
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

uint32_t ChannelBitOfWord(const std::wstring& word)
{
    for (const ChannelWord& w : kExcludeWords) {
        if (word == w.word) return w.bit;
    }
    return 0;
}

std::wstring ChannelList(uint32_t mask)
{
    std::wstring list;
    for (const ChannelWord& w : kPrintOrder) {
        if (mask & w.bit) list += w.word;
    }
    return list;
}

namespace {

/// The words that ask for the usage text: "-?", and "--help" and "-h" as every other
/// program of the system takes them.
bool IsUsageWord(const std::wstring& a) { return a == L"-?" || a == L"--help" || a == L"-h"; }

bool IsOptionWord(const std::wstring& a)
{
    return IsUsageWord(a) || a == L"-i" || a == L"-o" || a == L"-r" || a == L"-x" || a == L"-m";
}

/// Whether a range word is a plain whole number that fits: an optional sign and digits
/// only. Anything else still reads the way ParseFrameNumber reads it, but the user is
/// told what it became.
bool IsWholeNumber(const std::wstring& text, int32_t value)
{
    size_t i = (!text.empty() && (text[0] == L'+' || text[0] == L'-')) ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < L'0' || text[i] > L'9') return false;
    }
    // A clamped value differs from the digits written; compare as text without the
    // plus sign and leading zeros.
    std::wstring digits = text[0] == L'+' ? text.substr(1) : text;
    const bool negative = !digits.empty() && digits[0] == L'-';
    if (negative) digits.erase(0, 1);
    const size_t firstNonZero = digits.find_first_not_of(L'0');
    digits = firstNonZero == std::wstring::npos ? L"0" : digits.substr(firstNonZero);
    if (negative && digits != L"0") digits.insert(0, 1, L'-');
    return digits == std::to_wstring(value);
}

/// A word of the command line as a note quotes it: in quote marks, on one line that
/// no control character in it can drive, and cut to a name's length.
std::wstring Quoted(const std::wstring& text) { return L"'" + WidenBytes(QuotedInput(NarrowPath(text))) + L"'"; }

}  // namespace

ConvertRequest ParseCommandLine(const std::vector<std::wstring>& args)
{
    ConvertRequest r;
    const size_t n = args.size();
    // The word after a repeated "-i"/"-o" is examined on its own; when it is no option
    // its note is folded into the one about the repeat.
    size_t namedByRepeat = n;
    for (size_t i = 0; i < n; ++i) {
        const std::wstring& a = args[i];
        if (IsUsageWord(a)) {
            r.usage = true;
            r.notes.clear();
            return r;
        }
        if (a == L"-i" || a == L"-o") {
            std::optional<std::wstring>& path = a == L"-i" ? r.input : r.output;
            const wchar_t* const what = a == L"-i" ? L"input" : L"output";
            if (path) {
                const bool namesPath = i + 1 < n && !IsOptionWord(args[i + 1]);
                if (namesPath) namedByRepeat = i + 1;
                r.notes.push_back(L"repeated " + a + (namesPath ? L" " + Quoted(args[i + 1]) : L"") +
                                  L" ignored: the first " + what + L" " + Quoted(*path) + L" stands");
            } else if (i + 1 < n) {
                path = args[++i];
            } else {
                r.notes.push_back(a + L" without a path ignored");
            }
        } else if (a == L"-r") {
            ++r.rangeCount;
            int32_t* const targets[] = {&r.startFrame, &r.endFrame, &r.step};
            for (int32_t* target : targets) {
                // An option ends the range: "-r 1 3 -x fire" is frames 1 to 3 with step 1.
                if (i + 1 >= n || IsOptionWord(args[i + 1])) break;
                const std::wstring& word = args[++i];
                *target = ParseFrameNumber(word);
                if (!IsWholeNumber(word, *target))
                    r.notes.push_back(L"range word " + Quoted(word) + L" read as " + std::to_wstring(*target));
                ++r.rangeCount;
            }
        } else if (a == L"-x") {
            if (i + 1 < n) {
                const std::wstring& word = args[++i];
                const uint32_t bit = ChannelBitOfWord(word);
                if (bit == 0)
                    r.notes.push_back(L"-x " + Quoted(word) +
                                      L" is not a channel (smoke fire temp col oxy tex vel): ignored");
                r.excluded |= bit;
            } else {
                r.notes.push_back(L"-x without a channel word ignored");
            }
        } else if (a == L"-m") {
            r.minimize = true;
        } else if (i != namedByRepeat) {
            r.notes.push_back(L"argument " + Quoted(a) + L" ignored");
        }
    }
    return r;
}

std::wstring RangeProblem(const ConvertRequest& r)
{
    if (r.rangeCount == 1 || r.rangeCount == 2)
        return L"-r needs a start and an end frame (and optionally a step): nothing converted";
    if (!RangeIsValid(r))
        return L"step " + std::to_wstring(r.step) + L" never gets from frame " + std::to_wstring(r.startFrame) +
               L" to frame " + std::to_wstring(r.endFrame) + L": nothing converted";
    if (r.rangeCount != 0 && r.startFrame > r.endFrame)
        return L"start frame " + std::to_wstring(r.startFrame) + L" is above end frame " +
               std::to_wstring(r.endFrame) + L": no frame converted";
    return L"";
}

bool RangeIsValid(const ConvertRequest& r)
{
    if (r.rangeCount == 1 || r.rangeCount == 2) return false;
    if (r.rangeCount == 0) return true;
    return !(r.step <= 0 && r.startFrame <= r.endFrame);
}

std::wstring BannerText()
{
    return L"\nKavora 4.0 cache converter v.0.2.3\n"
           L"Converts KVC, Field3D (.f3d) and OpenVDB (.vdb) frame caches.\n";
}

std::wstring UsageText()
{
    return L"Usage:\n"
           L"\tkvrconvert -i <input cache> -o <output cache> -r <start end step> -x <channel name> -x <channel name>\n\n"
           L"\t-i <input cache> - Input cache without the frame number.\n"
           L"\t-i \"/data/KVRCaches/MySim_.kvc\"\n\n"
           L"\t-o <output cache> - Output cache without the frame number.\n"
           L"\t-o \"/data/KVRCaches/Explosion_.kvc\"\n"
           L"\t   Extension can be different from the input cache.\n\n"
           L"\t-r <start end step> - Conversion range. If omitted a single frame will be converted.\n"
           L"\t-r 1 10 2 - Conversion from frame 1 to 10 with step of 2.\n\n"
           L"\t-x <channel name> - Channel(s) to exclude in the output (smoke fire temp col oxy tex vel).\n"
           L"\t-x vel\n\n"
           L"\t-m This option will try to minimize the grid and create smaller cache.\n\n"
           L"example:\n"
           L"\tmultiple frames with minimize grid and multiple channels excluded:\n"
           L"\tkvrconvert -i \"/data/KVRCaches/frame_.kvc\" -o \"/data/KVRCaches/frame_.vdb\" -r 1 120 1 -x oxy -x tex -x vel -m\n\n"
           L"\tsingle frame with excluded velocity:\n"
           L"\tkvrconvert -i \"/data/KVRCaches/frame_0001.kvc\" -o \"/data/KVRCaches/frame_0001.vdb\" -x vel\n";
}

std::wstring SummaryText(const ConvertRequest& r)
{
    std::wstring s;
    s += L" input:     " + r.input.value_or(L"") + L"\n";
    s += L" output:    " + r.output.value_or(L"") + L"\n";
    if (!RangeIsValid(r)) {
        s += L"*range:    invalid\n";
    } else if (r.rangeCount == 0) {
        s += L" range:     single frame\n";
    } else {
        s += L" range:     " + std::to_wstring(r.startFrame) + L"-" + std::to_wstring(r.endFrame) + L" step " +
             std::to_wstring(r.step) + L"\n";
    }
    s += std::wstring(L" minimize:  ") + (r.minimize ? L"on" : L"off") + L"\n";
    if (r.excluded != 0) s += L" excluding: " + ChannelList(r.excluded) + L"\n";
    s += L"\n";
    return s;
}
