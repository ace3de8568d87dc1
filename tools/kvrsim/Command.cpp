// kvrsim's command as one value (see Command.h).
#include "tools/kvrsim/Command.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>

#include "cache/FileNaming.h"
#include "core/SimulationSettings.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/Processors.h"
#include "platform/WideString.h"
#include "tools/common/CacheFiles.h"
#include "tools/common/SimScene.h"

namespace simscene {

namespace {

// clang-format off
const SimModeRow kModes[] = {
    // mode                   word               detail newRun goesOn fromGiven
    {MODE_START,             "start",            false, true,  false, false},
    {MODE_CONTINUE,          "continue",         false, false, true,  true},
    {MODE_FROM_SNAPSHOT,     "snapshot",         false, true,  true,  true},
    {MODE_WAVELET_START,     "detail",           true,  true,  false, false},
    {MODE_WAVELET_CONTINUE,  "detail-continue",  true,  false, true,  false},
};
// clang-format on

/// A record's line has a bound: a command of very many settings is kept by its CRC,
/// after its frames.
constexpr size_t kMostKeyBytes = 900;

std::string Crc(const std::string& words)
{
    char crc[32];
    std::snprintf(crc, sizeof crc, "crc32:%08x",
                  static_cast<unsigned>(::crc32(0L, reinterpret_cast<const Bytef*>(words.data()),
                                                static_cast<uInt>(words.size()))));
    return crc;
}

/// `path` relative to the folder of the cache `written`, both resolved: a record holds
/// no folder of the machine it was written on, and a job folder renamed or mounted
/// elsewhere keeps its commands.
std::string RelativeToCache(const std::string& path, const std::wstring& written)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path file = fs::absolute(fs::path(NarrowPath(ResolvedFolderAndName(WidenBytes(path)))), error).lexically_normal();
    if (error) return path;
    fs::path folder = fs::absolute(fs::path(NarrowPath(ResolvedFolderAndName(written))), error).lexically_normal();
    if (error) return path;
    const fs::path relative = file.lexically_relative(folder.parent_path());
    return relative.empty() ? file.string() : relative.string();
}

/// A path relative to the cache's folder, as the user's command names it: beside the
/// cache's own path as given.
std::string FromCacheFolder(const std::string& relative, const std::wstring& written)
{
    namespace fs = std::filesystem;
    if (fs::path(relative).is_absolute()) return relative;
    const std::string folder = NarrowPath(FolderOfPath(written));
    if (folder.empty() || folder == "./" || folder == ".") return relative;
    return (fs::path(folder) / relative).lexically_normal().string();
}

/// The value of `text` for the setting `row`, as the object would hold it.
bool ParsedValue(const tooloptions::SettingRow& row, const std::string& text, double* value)
{
    if (row.isFloat) {
        float f = 0.0f;
        if (!tooloptions::ParseFloat(text, &f)) return false;
        *value = f;
        return true;
    }
    int i = 0;
    if (!tooloptions::ParseInt(text, &i)) return false;
    *value = i;
    return true;
}

/// The value's shortest text of its kind: "0.90" and "0.9" are one value.
std::string ValueText(const tooloptions::SettingRow& row, const std::string& text)
{
    double v = 0.0;
    if (!ParsedValue(row, text, &v)) return text;
    if (row.isFloat) return ShortFloat(static_cast<float>(v));
    return std::to_string(static_cast<long long>(v));
}

/// Whether two texts are one value of the setting `row`.
bool SameValue(const tooloptions::SettingRow& row, const std::string& a, const std::string& b)
{
    double x = 0.0, y = 0.0;
    if (!ParsedValue(row, a, &x) || !ParsedValue(row, b, &y)) return a == b;
    return row.isFloat ? static_cast<float>(x) == static_cast<float>(y) : x == y;
}

/// An object holding the scene's settings for a grid, to read a setting's default from.
std::unique_ptr<SmokeDynamicsMem> SceneDefaults(const int cells[3], float voxel)
{
    auto o = std::make_unique<SmokeDynamicsMem>();
    Scene scene(cells, voxel);
    scene.Install(*o);
    o->nodes.clear();
    return o;
}

/// Drops the settings of `list` that hold the value in force: the one `inForce` names,
/// else the scene's.
void DropInForce(tooloptions::SettingList& list, const tooloptions::SettingList& inForce, const int cells[3],
                 float voxel)
{
    std::unique_ptr<SmokeDynamicsMem> scene;
    std::erase_if(list, [&](const std::pair<std::string, std::string>& setting) {
        const tooloptions::SettingRow* row = tooloptions::FindSetting(setting.first);
        if (row == nullptr) return false;
        const std::string* recorded = nullptr;
        for (const auto& [name, value] : inForce)
            if (name == setting.first) recorded = &value;  // the last of a name holds
        if (recorded != nullptr) return SameValue(*row, setting.second, *recorded);
        if (!scene) scene = SceneDefaults(cells, voxel);
        const double at = row->get(*scene);
        double given = 0.0;
        if (!ParsedValue(*row, setting.second, &given)) return false;
        return row->isFloat ? static_cast<float>(given) == static_cast<float>(at) : given == at;
    });
}

int Hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Splits words as a shell would read the ones ShellWord writes: plain, '...' (with
/// '\'' inside) and $'...' (with \xNN, \\ and \').
bool SplitWords(const std::string& text, std::vector<std::string>* words)
{
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        std::string word;
        while (i < text.size() && text[i] != ' ') {
            if (text[i] == '\'') {
                const size_t end = text.find('\'', i + 1);
                if (end == std::string::npos) return false;
                word += text.substr(i + 1, end - i - 1);
                i = end + 1;
            } else if (text[i] == '\\' && i + 1 < text.size()) {
                word += text[i + 1];
                i += 2;
            } else if (text.compare(i, 2, "$'") == 0) {
                i += 2;
                for (;;) {
                    if (i >= text.size()) return false;
                    const char c = text[i];
                    if (c == '\'') {
                        ++i;
                        break;
                    }
                    if (c == '\\' && i + 1 < text.size()) {
                        if (text[i + 1] == 'x') {
                            int byte = 0;
                            for (size_t k = i + 2; k < i + 4; ++k) {
                                const int digit = k < text.size() ? Hex(text[k]) : -1;
                                if (digit < 0) return false;
                                byte = byte * 16 + digit;
                            }
                            word += static_cast<char>(byte);
                            i += 4;
                        } else {
                            word += text[i + 1];
                            i += 2;
                        }
                        continue;
                    }
                    word += c;
                    ++i;
                }
            } else {
                word += text[i++];
            }
        }
        words->push_back(word);
    }
    return true;
}

}  // namespace

const SimModeRow* FindMode(int mode)
{
    for (const SimModeRow& row : kModes)
        if (row.mode == mode) return &row;
    return nullptr;
}

const SimModeRow* FindMode(const std::string& word)
{
    for (const SimModeRow& row : kModes)
        if (word == row.word) return &row;
    return nullptr;
}

bool IsDetailMode(int mode) { return FindMode(mode) && FindMode(mode)->detail; }
bool IsNewRunMode(int mode) { return FindMode(mode) && FindMode(mode)->newRun; }
bool IsResumeMode(int mode) { return FindMode(mode) && !FindMode(mode)->newRun; }

int DefaultThreads() { return std::clamp(ProcessorCount(), 1, 8); }

std::wstring Command::Written() const { return WidenBytes(IsDetailMode(mode) ? detailOut : out); }

Command MakeCommand(const SimOptions& words)
{
    Command c;
    static_cast<SimOptions&>(c) = words;
    // By name, the last given, in the order of the names: each setting is one member of
    // the object, so their order shapes nothing.
    std::map<std::string, std::string> byName;
    for (const auto& [name, value] : words.settings) {
        const tooloptions::SettingRow* row = tooloptions::FindSetting(name);
        byName[name] = row != nullptr ? ValueText(*row, value) : value;
    }
    c.settings.assign(byName.begin(), byName.end());
    // A new run from an empty container: a setting at the scene's value is none given.
    if (words.mode == MODE_START) DropInForce(c.settings, {}, c.cells, c.voxel);
    // The snapshot beside the cache is what a resume without --from reads.
    if (words.mode == MODE_CONTINUE && !c.from.empty() &&
        ResolvedFolderAndName(WidenBytes(c.from)) == ResolvedFolderAndName(SnapshotBeside(WidenBytes(c.out))))
        c.from.clear();
    return c;
}

Command Settled(const Command& command, const CommandContext& context)
{
    Command c = command;
    const int* cells = context.hasGrid ? context.cells : c.cells;
    const float voxel = context.hasGrid ? context.voxel : c.voxel;
    DropInForce(c.settings, context.inForce.settings, cells, voxel);
    if (c.mode != MODE_START && c.skipGiven && c.skip == context.inForce.skip) {
        c.skipGiven = false;
        c.skip = 0;
    }
    if (context.hasGrid && c.mode != MODE_START) {
        if (c.sizeGiven && std::equal(c.cells, c.cells + 3, context.cells)) c.sizeGiven = false;
        if (c.voxelGiven && std::fabs(c.voxel - context.voxel) <= 1e-5f * std::max(c.voxel, context.voxel))
            c.voxelGiven = false;
        if (c.factorGiven && c.mode != MODE_WAVELET_START && c.factor == context.factor) c.factorGiven = false;
    }
    return c;
}

bool SameSettings(const tooloptions::SettingList& a, const tooloptions::SettingList& b, const int cells[3],
                  float voxel)
{
    auto byName = [&](const tooloptions::SettingList& list) {
        std::map<std::string, std::string> values;
        for (const auto& [name, value] : list) {
            const tooloptions::SettingRow* row = tooloptions::FindSetting(name);
            values[name] = row != nullptr ? ValueText(*row, value) : value;
        }
        tooloptions::SettingList sorted(values.begin(), values.end());
        DropInForce(sorted, {}, cells, voxel);
        return sorted;
    };
    return byName(a) == byName(b);
}

std::string KeyText(const Command& c)
{
    const std::wstring written = c.Written();
    const SimModeRow* row = FindMode(c.mode);
    std::string words = std::string("--mode ") + (row ? row->word : "start");
    if (row && row->detail) words += " --base " + ShellWord(RelativeToCache(c.out, written));
    if (!c.from.empty()) words += " --from " + ShellWord(RelativeToCache(c.from, written));
    words += " --frames " + std::to_string(c.first) + " " + std::to_string(c.last);
    // A new run from an empty container chooses its grid (the defaults when not given);
    // every other mode takes it from its files, and refuses one given that differs.
    if (c.mode == MODE_START)
        words += " --size " + std::to_string(c.cells[0]) + " " + std::to_string(c.cells[1]) + " " +
                 std::to_string(c.cells[2]) + " --voxel " + ShortFloat(c.voxel);
    else {
        if (c.sizeGiven)
            words += " --size " + std::to_string(c.cells[0]) + " " + std::to_string(c.cells[1]) + " " +
                     std::to_string(c.cells[2]);
        if (c.voxelGiven) words += " --voxel " + ShortFloat(c.voxel);
    }
    if (c.mode == MODE_WAVELET_START || c.factorGiven) words += " --factor " + ShortFloat(c.factor);
    if (c.threads > 0) words += " --threads " + std::to_string(c.threads);
    // Not given, a new run skips nothing; a run that goes on takes what is in force.
    if (c.mode == MODE_START || c.skipGiven) words += " --skip " + SkipText(c.skip);
    for (const auto& [name, value] : c.settings) words += " --set " + ShellWord(name + "=" + value);
    if (c.snapshotAt != INT_MIN) words += " --snapshot-at " + std::to_string(c.snapshotAt);
    if (c.yes) words += " --yes";
    if (words.size() <= kMostKeyBytes) return words;
    return "--frames " + std::to_string(c.first) + " " + std::to_string(c.last) + " " + Crc(words);
}

bool CommandOfKey(const std::string& text, int version, const std::wstring& written, Command* command)
{
    std::vector<std::string> words;
    if (!SplitWords(text, &words)) return false;
    SimOptions o;
    o.mode = MODE_START;
    std::string base;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        auto value = [&](size_t k) -> const std::string* { return i + k < words.size() ? &words[i + k] : nullptr; };
        if (w == "--yes") {
            o.yes = true;
            continue;
        }
        const std::string* v = value(1);
        if (v == nullptr) return false;
        if (w == "--mode") {
            const SimModeRow* row = FindMode(*v);
            if (row == nullptr) return false;
            o.mode = row->mode;
        } else if (w == "--base" || w == "--out") {
            base = *v;
        } else if (w == "--detail-out") {
        } else if (w == "--from") {
            o.from = *v;
        } else if (w == "--frames") {
            if (value(2) == nullptr || !tooloptions::ParseInt(*v, &o.first) || !tooloptions::ParseInt(*value(2), &o.last))
                return false;
            o.framesGiven = true;
            ++i;
        } else if (w == "--size") {
            if (value(3) == nullptr) return false;
            for (int k = 0; k < 3; ++k)
                if (!tooloptions::ParseInt(words[i + 1 + k], &o.cells[k])) return false;
            o.sizeGiven = true;
            i += 2;
        } else if (w == "--voxel") {
            if (!tooloptions::ParseFloat(*v, &o.voxel)) return false;
            o.voxelGiven = true;
        } else if (w == "--factor") {
            if (!tooloptions::ParseFloat(*v, &o.factor)) return false;
            o.factorGiven = true;
        } else if (w == "--threads") {
            if (!tooloptions::ParseInt(*v, &o.threads) || o.threads < 1) return false;
        } else if (w == "--skip") {
            if (!tooloptions::ParseSkip(*v, &o.skip)) return false;
            o.skipGiven = true;
        } else if (w == "--set") {
            std::string name, val;
            if (!tooloptions::SplitPair(*v, &name, &val)) return false;
            o.settings.emplace_back(name, val);
        } else if (w == "--snapshot-at") {
            if (!tooloptions::ParseInt(*v, &o.snapshotAt)) return false;
        } else {
            // A key kept by its CRC (or words of no command) is no command to read back.
            return false;
        }
        ++i;
    }
    if (!o.framesGiven) return false;
    // The cache names: the record is of the cache `written`; a detail run's base is
    // relative to its folder.
    if (IsDetailMode(o.mode)) {
        o.detailOut = NarrowPath(written);
        o.out = base.empty() ? std::string() : FromCacheFolder(base, written);
    } else {
        o.out = NarrowPath(written);
    }
    // Paths relative to the cache's folder (version 4 kept --from with its folder resolved).
    if (!o.from.empty()) o.from = FromCacheFolder(o.from, written);
    *command = MakeCommand(o);
    (void)version;
    return true;
}

std::string CommandLine(const Command& c)
{
    std::string line = "kvrsim --out " + ShellWord(c.out);
    if (!c.detailOut.empty()) line += " --detail-out " + ShellWord(c.detailOut);
    if (c.mode != MODE_START) line += std::string(" --mode ") + FindMode(c.mode)->word;
    if (!c.from.empty()) line += " --from " + ShellWord(c.from);
    line += " --frames " + std::to_string(c.first) + " " + std::to_string(c.last);
    if (c.sizeGiven)
        line += " --size " + std::to_string(c.cells[0]) + " " + std::to_string(c.cells[1]) + " " +
                std::to_string(c.cells[2]);
    if (c.voxelGiven) line += " --voxel " + ShortFloat(c.voxel);
    if (c.factorGiven) line += " --factor " + ShortFloat(c.factor);
    if (c.threads > 0) line += " --threads " + std::to_string(c.threads);
    if (c.skipGiven) line += " --skip " + SkipText(c.skip);
    for (const auto& [name, value] : c.settings) line += " --set " + ShellWord(name + "=" + value);
    if (c.snapshotAt != INT_MIN) line += " --snapshot-at " + std::to_string(c.snapshotAt);
    if (c.yes) line += " --yes";
    return line;
}

std::string ShellWord(const std::string& text)
{
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./,:=+@%").find(c) != std::string_view::npos;
    });
    if (plain) return text;
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    if (!control) {
        std::string quoted = "'";
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    // A control character (an escape in a folder's name) is written as the shell's
    // $'\xNN', so the line neither drives the terminal nor names another file.
    std::string quoted = "$'";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(u));
            quoted += hex;
        } else if (c == '\'' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace simscene
