// What the command-line tools that drive the voxel-flow object share on their command
// lines: settings written by member name (--set name=value), the stages a host may
// skip (--skip), and the number parsing of both. One table, so a setting a tool can set
// is named the same, and bounded the same, in every tool.
//
// The tools speak for a user: a value no one can mean (not a number, infinite, a type
// that does not exist, a count of steps in the billions) is refused before the object
// sees it, with the setting and its range named. The object's own handling stays for
// hosts that write the members directly.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class SmokeDynamicsMem;

namespace tooloptions {

/// A whole number of the full text (no sign of anything else around it).
bool ParseInt(std::string_view text, int* value);
/// A number of the full text, written the "C" way whatever the locale.
bool ParseFloat(std::string_view text, float* value);
/// Splits "name=value"; false without '=' or without a name.
bool SplitPair(std::string_view text, std::string* name, std::string* value);

/// A setting a host writes into the object, by its member name. A float setting takes
/// any finite number; a whole-number setting takes least to most.
struct SettingRow {
    const char* name;
    bool isFloat;
    void (*set)(SmokeDynamicsMem& o, int i, float f);
    double (*get)(const SmokeDynamicsMem& o);
    int least;
    int most;
    const char* values;   ///< what the values mean; null when the range says it all
    const char* meaning;  ///< what the setting shapes and its unit, in one short line
};

/// Every setting the tools may write, in one table.
std::span<const SettingRow> Settings();
/// The row of a member name; null when there is none.
const SettingRow* FindSetting(std::string_view name);

/// CheckSetting's results.
enum SettingCheck : int {
    kSettingOk = 0,
    kSettingUnknown = 1,   ///< no such setting
    kSettingNotNumber = 2, ///< not a number of the setting's kind
    kSettingNotFinite = 3, ///< nan or inf
    kSettingOutOfRange = 4, ///< a whole number outside the setting's range
    kSettingOutOfFloatRange = 5 ///< a number too large or too small for a float
};
/// Checks "name=value" as ApplySetting would write it, without an object.
int CheckSetting(std::string_view name, std::string_view value);
/// What is wrong with "name=value", in one line naming the setting and, for a value
/// outside its range, the range; empty when it can be written. An unknown name points
/// to `reference`, the command that prints the reference of the tool's settings with
/// the values its object starts from ("kvrsim --help" gives the scene's); a tool
/// without a reference of its own points to kvrkernel's, a fresh object's.
std::string SettingFault(std::string_view name, std::string_view value,
                         std::string_view reference = "kvrkernel --list");
/// Writes "name=value" into the object: kSettingOk when done, else CheckSetting's
/// result (the object is then unchanged).
int ApplySetting(SmokeDynamicsMem& o, std::string_view name, std::string_view value);

using SettingList = std::vector<std::pair<std::string, std::string>>;

/// The values a tool's object holds before its --set are written: a fresh object's,
/// or the generated simulation scene's (kvrsim's).
enum class SettingBase { FreshObject, SimScene };

/// What is wrong with a whole command line of settings (each one already passed
/// SettingFault) taken together: settings that must agree with each other (the least
/// steps per frame at most the most), a setting not given standing at its value in
/// `base`. Empty when they agree.
std::string SettingListFault(const SettingList& settings, SettingBase base);

/// The reference of every setting: a line of name, kind, default (read from an object
/// as `base` leaves it) and the values it takes, and under it, indented, its meaning;
/// the units are said once before the header line.
void PrintSettingReference(std::FILE* out, SettingBase base);

/// The stages a host may skip, in the order of the skip bits.
inline constexpr const char* kSkipNames[5] = {"forces", "velocities", "projection", "fields", "burn"};
/// "none" or a comma list of kSkipNames into bits (bit i: kSkipNames[i]); false for an
/// unknown name or an empty entry.
bool ParseSkip(std::string_view text, unsigned* skip);

}  // namespace tooloptions
