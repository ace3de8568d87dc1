// What the command-line tools that drive the voxel-flow object share on their command
// lines: settings written by member name (--set name=value), the stages a host may
// skip (--skip), and the number parsing of both. One table, so a setting a tool can set
// is named the same in every tool.
#pragma once

#include <span>
#include <string>
#include <string_view>

class SmokeDynamicsMem;

namespace tooloptions {

/// A whole number of the full text (no sign of anything else around it).
bool ParseInt(std::string_view text, int* value);
/// A number of the full text, written the "C" way whatever the locale.
bool ParseFloat(std::string_view text, float* value);
/// Splits "name=value"; false without '=' or without a name.
bool SplitPair(std::string_view text, std::string* name, std::string* value);

/// A setting a host writes into the object, by its member name.
struct SettingRow {
    const char* name;
    bool isFloat;
    void (*set)(SmokeDynamicsMem& o, int i, float f);
};

/// Every setting the tools may write, in one table.
std::span<const SettingRow> Settings();
/// The row of a member name; null when there is none.
const SettingRow* FindSetting(std::string_view name);
/// Writes "name=value" into the object: 0 done, 1 no such setting, 2 the value is not a
/// number of the setting's kind (the object is then unchanged).
int ApplySetting(SmokeDynamicsMem& o, std::string_view name, std::string_view value);
/// Checks "name=value" as ApplySetting would write it, without an object.
int CheckSetting(std::string_view name, std::string_view value);

/// The stages a host may skip, in the order of the skip bits.
inline constexpr const char* kSkipNames[5] = {"forces", "velocities", "projection", "fields", "burn"};
/// "none" or a comma list of kSkipNames into bits (bit i: kSkipNames[i]); false for an
/// unknown name or an empty entry.
bool ParseSkip(std::string_view text, unsigned* skip);

}  // namespace tooloptions
