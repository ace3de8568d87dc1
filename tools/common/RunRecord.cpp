// The record of a simulation run (see RunRecord.h).
#include "tools/common/RunRecord.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cache/FileNaming.h"
#include "platform/AtomicFile.h"
#include "platform/WideString.h"

namespace simscene {

namespace {

// The version written into each record; a reader refuses any record with a higher one.
constexpr int kRecordVersion = 1;
/// A record is a few lines; anything far larger is not one.
constexpr std::streamoff kMostRecordBytes = 1 << 20;

}  // namespace

// For example, o/p_.kvc gives o/p_.kvc.kvrun.
std::wstring RecordBeside(const std::wstring& base) { return base + L".kvrun"; }

// Maps a frame file back to its cache base by stripping the trailing digits of its name:
// o/p_0012.kvc gives o/p_.kvc. A .kvs snapshot path, or a name with fewer than four trailing
// digits, is returned unchanged.
std::wstring CacheBaseOf(const std::wstring& file)
{
    const FramePathParts parts = SplitFramePath(file);
    if (parts.extension == L".kvs") return file;
    std::wstring name = parts.name;
    size_t digits = 0;
    while (digits < name.size() && name[name.size() - 1 - digits] >= L'0' && name[name.size() - 1 - digits] <= L'9')
        ++digits;
    // Frame numbers have at least four digits (FormatFrameNumber).
    if (digits < 4) return file;
    name.resize(name.size() - digits);
    return parts.directory + name + parts.extension;
}

// Tries 1 to 9 significant digits and returns the first text that strtof reads back as the same
// float. For 0.1f, "0.1" already matches at one digit; nine digits are enough for any finite
// float.
std::string ShortFloat(float value)
{
    char text[32];
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) return text;
    }
    return text;
}

std::string GridText(const int cells[3], float voxel)
{
    return std::to_string(cells[0]) + " x " + std::to_string(cells[1]) + " x " + std::to_string(cells[2]) +
           " cells of " + ShortFloat(voxel);
}

// Names bits 0 to 4 of skip, lowest first, joined by commas: skip 5 gives the names of bits 0 and
// 2. No such bit set gives "none", and higher bits are ignored.
std::string SkipText(unsigned skip)
{
    std::string text;
    for (int i = 0; i < 5; ++i)
        if (skip & (1u << i)) {
            if (!text.empty()) text += ',';
            text += tooloptions::kSkipNames[i];
        }
    return text.empty() ? "none" : text;
}

// One key per line, in the form ReadRunRecord parses; each setting gets its own "set name=value"
// line, in order.
std::string RunRecordText(const RunRecord& r)
{
    std::ostringstream out;
    out << "# kvrsim run record: what shaped the frames beside it; a run that goes on takes it from here\n"
        << "version " << kRecordVersion << "\n"
        << "cache " << r.cache << "\n"
        << "scene " << r.scene << "\n"
        << "cells " << r.cells[0] << ' ' << r.cells[1] << ' ' << r.cells[2] << "\n"
        << "voxel " << ShortFloat(r.voxel) << "\n"
        << "factor " << ShortFloat(r.factor) << "\n"
        << "skip " << SkipText(r.skip) << "\n";
    for (const auto& [name, value] : r.settings) out << "set " << name << '=' << value << "\n";
    return out.str();
}

// Returns 0 when nothing is at path (ENOENT or ENOTDIR), -1 with cause set, or 1 with record
// filled. The record is left untouched unless the result is 1. Keys may come in any order; a
// repeated key overwrites, except set, which appends.
int ReadRunRecord(const std::wstring& path, RunRecord* record, std::string* cause)
{
    const std::string file = NarrowPath(path);
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        *cause = std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *cause = "not a regular file";
        return -1;
    }
    // The size is checked before anything is read, so a large file is refused without being
    // loaded.
    if (st.st_size > kMostRecordBytes) {
        *cause = "not a run record (too large)";
        return -1;
    }
    std::ifstream in(file);
    if (!in) {
        *cause = std::strerror(errno);
        return -1;
    }
    RunRecord r;
    bool version = false, cache = false, cells = false, voxel = false;
    std::string line;
    int number = 0;
    auto bad = [&](const std::string& what) {
        *cause = "damaged run record (line " + std::to_string(number) + ": " + what + ")";
        return -1;
    };
    while (std::getline(in, line)) {
        ++number;
        // Blank lines and '#' lines are skipped, which lets the header line RunRecordText writes
        // pass.
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        std::istringstream fields(value);
        if (key == "version") {
            int v = 0;
            if (!tooloptions::ParseInt(value, &v) || v < 1) return bad("version");
            if (v > kRecordVersion) {
                *cause = "the run record is of a newer kvrsim (version " + value + ")";
                return -1;
            }
            version = true;
        } else if (key == "cache") {
            if (value.empty()) return bad("cache");
            r.cache = value;
            cache = true;
        } else if (key == "scene") {
            // Only the plume scene is accepted; a scene line may be absent.
            if (value != kPlumeScene) return bad("unknown scene '" + value + "'");
            r.scene = value;
        } else if (key == "cells") {
            std::string x, y, z, rest;
            fields >> x >> y >> z;
            // Any fourth token makes the extraction into rest succeed, and the line is refused.
            if (!tooloptions::ParseInt(x, &r.cells[0]) || !tooloptions::ParseInt(y, &r.cells[1]) ||
                !tooloptions::ParseInt(z, &r.cells[2]) || (fields >> rest))
                return bad("cells");
            for (int c : r.cells)
                if (c < 1 || c > 1 << 20) return bad("cells");
            cells = true;
        } else if (key == "voxel" || key == "factor") {
            float v = 0.0f;
            // !(v > 0) also refuses NaN.
            if (!tooloptions::ParseFloat(value, &v) || !std::isfinite(v) || !(v > 0.0f)) return bad(key);
            (key == "voxel" ? r.voxel : r.factor) = v;
            // Voxel is required, but factor is optional.
            voxel = voxel || key == "voxel";
        } else if (key == "skip") {
            if (!tooloptions::ParseSkip(value, &r.skip)) return bad("skip");
        } else if (key == "set") {
            std::string name, setting;
            if (!tooloptions::SplitPair(value, &name, &setting)) return bad("set");
            // The same check as the command line's settings, with its text becoming the cause.
            if (const std::string fault = tooloptions::SettingFault(name, setting, "kvrsim --help"); !fault.empty()) return bad(fault);
            r.settings.emplace_back(name, setting);
        } else {
            return bad("unknown key '" + key + "'");
        }
    }
    // Only a read error is refused here; reaching end of file ends the loop normally.
    if (in.bad()) {
        *cause = std::strerror(errno);
        return -1;
    }
    // The line number in this message is that of the last line read.
    if (!version || !cache || !cells || !voxel) return bad("version, cache, cells and voxel are required");
    *record = std::move(r);
    return 1;
}

// Writes through AtomicFileWriter, whose temporary a run ended by force leaves for
// RemoveLeftTemporaries. The || chain stops at the first failed step, and cause takes the writer's
// error text.
bool WriteRunRecord(const std::wstring& path, const RunRecord& record, std::string* cause)
{
    AtomicFileWriter writer;
    const std::string text = RunRecordText(record);
    if (!writer.Open(NarrowPath(path)) || !writer.Write(text.data(), text.size()) || !writer.Commit()) {
        *cause = NarrowPath(writer.ErrorText());
        return false;
    }
    return true;
}

}  // namespace simscene
