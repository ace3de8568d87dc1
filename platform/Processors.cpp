#include "platform/Processors.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

int ProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int count = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        count = CPU_COUNT(&set);
    else  // more processors than a cpu_set_t holds
        count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    const int quota = CpuQuotaProcessors();
    if (quota > 0) count = std::min(count, quota);
    return count < 1 ? 1 : count;
}

namespace {

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

/// A whole decimal number that is the whole text; false for anything else.
bool WholeNumber(std::string_view text, long long& value)
{
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end && !text.empty();
}

/// The words of a line, split at spaces.
std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const size_t space = line.find(' ');
        if (space != 0) words.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return words;
}

/// A path as mountinfo writes it: a space, tab, newline or backslash as \ooo.
std::string Unescaped(std::string_view text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const char* d = text.data() + i + 1;
            if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
                plain += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
                i += 3;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

/// The file's text; empty when it cannot be read. Quota files are a line each.
std::string Contents(const std::filesystem::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || text.size() > (1 << 20)) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

/// One cgroup hierarchy mounted: where, and which part of the hierarchy is there.
struct CgroupMount {
    std::string point;  ///< the mount point, as the system's root sees it
    std::string root;   ///< the cgroup mounted there
};

/// The mounts of the unified hierarchy (`version2`) or of version 1's cpu controller.
std::vector<CgroupMount> CpuMounts(std::string_view mountInfo, bool version2)
{
    std::vector<CgroupMount> mounts;
    while (!mountInfo.empty()) {
        const size_t newline = mountInfo.find('\n');
        const std::string_view line = mountInfo.substr(0, newline);
        mountInfo.remove_prefix(newline == std::string_view::npos ? mountInfo.size() : newline + 1);
        // id parent major:minor root point options [optional...] - type source super-options
        const std::vector<std::string_view> words = Words(line);
        size_t dash = 6;
        while (dash < words.size() && words[dash] != "-") ++dash;
        if (words.size() < 5 || dash + 1 >= words.size()) continue;
        const std::string_view type = words[dash + 1];
        if (version2) {
            if (type != "cgroup2") continue;
        } else {
            if (type != "cgroup" || dash + 3 >= words.size()) continue;
            bool cpu = false;
            std::string_view options = words[dash + 3];
            while (!options.empty() && !cpu) {
                const size_t comma = options.find(',');
                cpu = options.substr(0, comma) == "cpu";
                options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
            }
            if (!cpu) continue;
        }
        mounts.push_back({Unescaped(words[4]), Unescaped(words[3])});
    }
    return mounts;
}

/// The cgroup path of this process in the unified hierarchy (`version2`, "0::/path") or
/// in version 1's hierarchy holding the cpu controller ("4:cpu,cpuacct:/path"); empty
/// for none.
std::string CgroupPath(std::string_view cgroup, bool version2)
{
    while (!cgroup.empty()) {
        const size_t newline = cgroup.find('\n');
        const std::string_view line = cgroup.substr(0, newline);
        cgroup.remove_prefix(newline == std::string_view::npos ? cgroup.size() : newline + 1);
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (version2) {
            if (line.substr(0, first) == "0" && controllers.empty()) return std::string(path);
            continue;
        }
        while (!controllers.empty()) {
            const size_t comma = controllers.find(',');
            if (controllers.substr(0, comma) == "cpu") return std::string(path);
            controllers.remove_prefix(comma == std::string_view::npos ? controllers.size() : comma + 1);
        }
    }
    return {};
}

/// The least quota over the process's cgroup and those above it in one mount; 0 for none.
int LeastQuotaBelow(const std::filesystem::path& root, const CgroupMount& mount, const std::string& path,
                    bool version2)
{
    // The cgroup as seen from the mount: below its root (a container's mount shows only
    // its own part of the hierarchy).
    std::string_view below = path;
    const std::string_view mounted = mount.root == "/" ? std::string_view() : std::string_view(mount.root);
    if (below.substr(0, mounted.size()) != mounted) return 0;
    below.remove_prefix(mounted.size());
    // Another cgroup whose name only begins with the mount's, or one outside it.
    if ((!below.empty() && below.front() != '/') || below.find("..") != std::string_view::npos) return 0;
    std::filesystem::path top = root / std::filesystem::path(mount.point).relative_path();
    std::filesystem::path folder = top / std::filesystem::path(below).relative_path();
    int least = 0;
    for (int depth = 0; depth < 256; ++depth) {
        const int here = version2 ? CpuMaxProcessors(Contents(folder / "cpu.max"))
                                  : CfsQuotaProcessors(Contents(folder / "cpu.cfs_quota_us"),
                                                       Contents(folder / "cpu.cfs_period_us"));
        if (here > 0) least = least == 0 ? here : std::min(least, here);
        if (folder.lexically_normal() == top.lexically_normal() || !folder.has_relative_path()) break;
        const std::filesystem::path parent = folder.parent_path();
        if (parent == folder) break;
        folder = parent;
    }
    return least;
}

}  // namespace

int QuotaProcessors(long long quota, long long period)
{
    if (quota <= 0 || period <= 0) return 0;
    const long long whole = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<int>(std::clamp<long long>(whole, 1, 1 << 20));
}

int CpuMaxProcessors(std::string_view cpuMax)
{
    const std::vector<std::string_view> words = Words(Trimmed(cpuMax));
    long long quota = 0, period = 100000;  // the period may be left out: the default
    if (words.empty() || words.size() > 2 || !WholeNumber(words[0], quota)) return 0;
    if (words.size() == 2 && !WholeNumber(words[1], period)) return 0;
    return QuotaProcessors(quota, period);
}

int CfsQuotaProcessors(std::string_view quotaUs, std::string_view periodUs)
{
    long long quota = 0, period = 0;
    if (!WholeNumber(Trimmed(quotaUs), quota) || !WholeNumber(Trimmed(periodUs), period)) return 0;
    return QuotaProcessors(quota, period);
}

int CgroupQuotaProcessors(std::string_view cgroup, std::string_view mountInfo, const std::filesystem::path& root)
{
    int least = 0;
    for (const bool version2 : {true, false}) {
        const std::string path = CgroupPath(cgroup, version2);
        if (path.empty()) continue;
        for (const CgroupMount& mount : CpuMounts(mountInfo, version2)) {
            const int here = LeastQuotaBelow(root, mount, path, version2);
            if (here > 0) least = least == 0 ? here : std::min(least, here);
        }
    }
    return least;
}

int CpuQuotaProcessors()
{
    // Read once: ProcessorCount is asked where nothing may allocate (a team's start).
    static const int quota = [] {
        try {
            return CgroupQuotaProcessors(Contents("/proc/self/cgroup"), Contents("/proc/self/mountinfo"));
        } catch (...) {
            return 0;  // no memory to read the files: taken as no quota
        }
    }();
    return quota;
}

namespace {

/// The quota is read as the library loads, before any caller's first count.
[[maybe_unused]] const int kQuotaReadAtLoad = CpuQuotaProcessors();

}  // namespace

int RunnableThreads()
{
    // The fourth field of the load average file is "running/total"; the kernel counts
    // the runnable threads of every process at the moment of the read.
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    const char* p = text;
    for (int field = 0; field < 3; ++field) {
        while (*p != '\0' && *p != ' ') ++p;
        while (*p == ' ') ++p;
    }
    char* end = nullptr;
    const long running = std::strtol(p, &end, 10);
    if (end == p || *end != '/' || running < 0 || running > 1000000) return -1;
    return static_cast<int>(running);
}

int MachineProcessors()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1 : static_cast<int>(std::min<long>(online, 1 << 20));
}

int IdleProcessorsOf(int allowed, int machine, int runnable, int ownAwake)
{
    allowed = std::max(allowed, 1);
    if (runnable < 0) return allowed;
    machine = std::max(machine, allowed);
    const int64_t others = std::max(runnable - std::max(ownAwake, 0), 0);
    // Whole threads only: a share below one processor leaves it idle.
    const int64_t share = others * allowed / machine;
    return static_cast<int>(std::clamp<int64_t>(allowed - share, 0, allowed));
}

int IdleProcessors(int ownAwake)
{
    return IdleProcessorsOf(ProcessorCount(), MachineProcessors(), RunnableThreads(), ownAwake);
}
