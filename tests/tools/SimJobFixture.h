// A farm's kvrsim job run for real in a folder of its own, for the tables that give its
// commands in other spellings and after people changed its files: kvrsim run as a farm
// node runs it (killed after a chosen write, from another working folder, on one
// processor), the folder's files read back byte for byte, the run records read as an
// independent reader reads them, and the commands kvrsim prints run as printed.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/PrintedCommand.h"
#include "support/RunProgram.h"

namespace simjob {

namespace fs = std::filesystem;

inline const std::string& Sim()
{
    static const std::string path = std::string(KVR_TOOLS_DIR) + "/kvrsim";
    return path;
}

/// A command of the job: its words ("{W}" stands for the job's folder) and the working
/// folder it is given from (below {W}; empty: the test's own).
struct Command {
    std::vector<std::string> args;
    std::string cwd;
    bool oneCpu = false;  ///< run with one processor allowed, so that kvrsim resolves 1 step thread

    Command(std::vector<std::string> words, std::string folder = {}, bool oneProcessor = false)
        : args(std::move(words)), cwd(std::move(folder)), oneCpu(oneProcessor)
    {
    }
};

inline std::string Expand(std::string text, const fs::path& w)
{
    for (size_t at = text.find("{W}"); at != std::string::npos; at = text.find("{W}", at))
        text.replace(at, 3, w.string());
    return text;
}

inline std::vector<std::string> Expand(std::vector<std::string> args, const fs::path& w)
{
    for (std::string& a : args) a = Expand(a, w);
    return args;
}

/// The command as a person would type it, for failure messages.
inline std::string Shown(const std::vector<std::string>& args, const std::string& cwd = "")
{
    std::string line = cwd.empty() ? "" : "(cd " + cwd + " && ";
    line += "kvrsim";
    for (const std::string& a : args) line += " " + a;
    return line + (cwd.empty() ? "" : ")");
}

/// Runs kvrsim with `args` from `cwd` (the test's folder when empty), killed after its
/// `killAfter`th file-system write when that is above 0.
inline RunResult RunSim(const std::vector<std::string>& args, const std::string& cwd = "", int killAfter = 0,
                        bool oneCpu = false)
{
    RunControl control;
    if (killAfter > 0) control.environment.push_back("KVR_TEST_KILL_AFTER_WRITES=" + std::to_string(killAfter));
    control.firstCpuOnly = oneCpu;
    if (cwd.empty()) return RunProgram(Sim(), args, control);
    std::vector<std::string> shell = {"-c", "cd \"$0\" || exit 126; exec \"$@\"", cwd, Sim()};
    shell.insert(shell.end(), args.begin(), args.end());
    return RunProgram("/bin/sh", shell, control);
}

inline RunResult RunSim(const Command& c, const fs::path& w, int killAfter = 0)
{
    return RunSim(Expand(c.args, w), c.cwd.empty() ? "" : Expand(c.cwd, w), killAfter, c.oneCpu);
}

/// Whether the run ended by itself without a sanitizer's report.
inline bool Clean(const RunResult& r)
{
    return r.signal == 0 && r.exitCode >= 0 && r.exitCode < 128 && r.err.find("Sanitizer") == std::string::npos &&
           r.err.find("runtime error:") == std::string::npos;
}

inline std::string Told(const RunResult& r)
{
    std::string text = "exit " + std::to_string(r.exitCode);
    if (r.signal) text += " (signal " + std::to_string(r.signal) + ")";
    return text + "; stderr:\n" + r.err;
}

inline std::string ReadBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

/// The files below `root` by their path below it, with their bytes; links are not
/// followed (a link a test made to reach a folder another way is not a file of it).
using Tree = std::map<std::string, std::string>;

inline Tree TreeOf(const fs::path& root)
{
    Tree tree;
    if (!fs::exists(root)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink()) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) tree[fs::relative(it->path(), root).string()] = ReadBytes(it->path());
    }
    return tree;
}

/// A copy of `from` at `to` (replacing it), links kept as links.
inline void CopyFolder(const fs::path& from, const fs::path& to)
{
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

/// What differs between two trees, one name a line (a record's lines that differ shown
/// beside it); empty when they are the same.
inline std::string Differences(const Tree& want, const Tree& got)
{
    std::string text;
    auto lines = [](const std::string& s) {
        std::vector<std::string> out;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    for (const auto& [name, bytes] : want) {
        const auto it = got.find(name);
        if (it == got.end()) {
            text += "  missing " + name + "\n";
        } else if (it->second != bytes) {
            text += "  differs " + name + "\n";
            if (name.ends_with(".kvrun")) {
                const auto a = lines(bytes), b = lines(it->second);
                std::string shown;
                for (const auto& l : a)
                    if (std::find(b.begin(), b.end(), l) == b.end()) shown += "    - " + l + "\n";
                for (const auto& l : b)
                    if (std::find(a.begin(), a.end(), l) == a.end()) shown += "    + " + l + "\n";
                if (shown.empty()) {
                    shown = "    the same lines in another order; wanted:\n";
                    for (const auto& l : a) shown += "      " + l + "\n";
                    shown += "    got:\n";
                    for (const auto& l : b) shown += "      " + l + "\n";
                }
                text += shown;
            }
        }
    }
    for (const auto& [name, bytes] : got)
        if (!want.count(name)) text += "  extra " + name + "\n";
    return text;
}

inline uint32_t Crc(const std::string& bytes)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

/// What a run record lists, read as its text says: each frame and the snapshot by
/// size and CRC-32, and the settings line by line.
struct Listed {
    std::map<int, std::pair<uint64_t, uint32_t>> frames;
    std::optional<std::pair<uint64_t, uint32_t>> snapshot;
    std::vector<std::string> lines;

    bool Lists(int frame, const std::string& bytes) const
    {
        const auto it = frames.find(frame);
        return it != frames.end() && it->second.first == bytes.size() && it->second.second == Crc(bytes);
    }
    bool ListsSnapshot(const std::string& bytes) const
    {
        return snapshot && snapshot->first == bytes.size() && snapshot->second == Crc(bytes);
    }
    /// The value of setting `name` in force at `frame`: the last `set` line, then each
    /// `at F set` line of F up to the frame; "" when the record sets none.
    std::string InForce(const std::string& name, int frame) const
    {
        std::string value;
        const std::string key = name + "=";
        for (const std::string& l : lines) {
            std::istringstream in(l);
            std::string first;
            in >> first;
            std::string setting;
            if (first == "set") {
                in >> setting;
            } else if (first == "at") {
                int f = 0;
                std::string word;
                in >> f >> word >> setting;
                if (word != "set" || f > frame) continue;
            } else {
                continue;
            }
            if (setting.rfind(key, 0) == 0) value = setting.substr(key.size());
        }
        return value;
    }
};

inline Listed ReadRecord(const fs::path& record)
{
    Listed listed;
    std::istringstream in(ReadBytes(record));
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        listed.lines.push_back(l);
        std::istringstream words(l);
        std::string kind;
        int frame = 0;
        uint64_t size = 0;
        std::string crc;
        words >> kind;
        if (kind != "frame" && kind != "snapshot") continue;
        if (!(words >> frame >> size >> crc)) continue;
        const auto value = std::make_pair(size, static_cast<uint32_t>(std::stoul(crc, nullptr, 16)));
        if (kind == "frame") listed.frames[frame] = value;
        else listed.snapshot = value;
    }
    return listed;
}

/// The frame number a cache frame's name ends in before its extension ("p_0005.kvc" is
/// 5), or -1 for a name that is no frame (the snapshot, a record, a temporary).
inline int FrameNumber(const std::string& name)
{
    if (name.empty() || name[0] == '.') return -1;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return -1;
    const std::string ext = name.substr(dot);
    if (ext != ".kvc" && ext != ".vdb" && ext != ".f3d") return -1;
    size_t digits = dot;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    if (dot - digits < 4) return -1;
    return std::stoi(name.substr(digits, dot - digits));
}

/// A temporary folder of the test's, removed with the object.
struct Scratch {
    fs::path path;
    explicit Scratch(const std::string& what)
    {
        static std::atomic<int> counter{0};
        path = fs::temp_directory_path() /
               ("kvr-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace simjob
