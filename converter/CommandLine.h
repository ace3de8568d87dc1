// The converter's command line: parsing, and the texts it prints before converting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// Everything the argument scan keeps for the whole run.
struct ConvertRequest {
    std::optional<std::wstring> input;   ///< after "-i": base path (with -r) or whole file name
    std::optional<std::wstring> output;  ///< after "-o"; its extension chooses the format
    int32_t rangeCount = 0;              ///< "-r" plus each number read after it
    int32_t startFrame = 0;
    int32_t endFrame = 0;
    int32_t step = 1;
    uint32_t excluded = 0;               ///< ChannelMask bits of the "-x" words
    bool minimize = false;
    bool usage = false;                  ///< "-?", "--help" or "-h" was given somewhere
    /// One line each for what the scan ignored or read differently from what was
    /// written, in command-line order (without the program name; empty after "-?").
    std::vector<std::wstring> notes;
};

/// Scans the arguments (without the program name) the way the converter always has:
/// repeated "-i"/"-o" are ignored, "-r" reads up to three numbers (stopping at an
/// option word, so that a range without its step keeps step 1), unknown "-x" words are
/// consumed without effect, "-?" (or "--help", "-h") anywhere asks for the usage text.
/// Everything ignored or read as another number is noted in the request's notes.
ConvertRequest ParseCommandLine(const std::vector<std::wstring>& args);

/// Reads a frame number like the C runtime's _wtoi: leading blanks, an optional sign,
/// digits up to the first non-digit; no number reads 0. Out-of-range values clamp to
/// the 32-bit range.
int32_t ParseFrameNumber(const std::wstring& text);

/// The ChannelMask bit of a "-x" word ("smoke", "fire", ...), 0 for any other word.
uint32_t ChannelBitOfWord(const std::wstring& word);

/// The channels of a mask as the fixed list of words, each followed by one blank
/// ("smoke temp oxy col tex vel fire "). Flags and HFenergy have no word.
std::wstring ChannelList(uint32_t mask);

/// Whether the request's range can be converted: not 1 or 2 numbers, and a step that
/// advances (a step of 0 or below with start not above end would never end).
bool RangeIsValid(const ConvertRequest& request);

/// Why a range converts nothing: an invalid range, or a start above the end (which is
/// valid and ends at once); empty when frames will be converted.
std::wstring RangeProblem(const ConvertRequest& request);

std::wstring BannerText();
std::wstring UsageText();
/// The summary printed before converting (paths, range, minimize, exclusions, blank line).
std::wstring SummaryText(const ConvertRequest& request);
