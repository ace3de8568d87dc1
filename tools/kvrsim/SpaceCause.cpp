// Lack of room for a frame or snapshot, in words a farm user can act on (see SpaceCause.h).
#include "tools/kvrsim/SpaceCause.h"

#include <sys/statvfs.h>

#include <iterator>

#include "platform/WideString.h"

namespace simscene {

std::string ByteText(uint64_t bytes)
{
    if (bytes < 1000) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    uint64_t unit = 1000;
    size_t index = 0;
    // Tenths of the unit, rounded half up. Worked out by dividing rather than by
    // multiplying the count by ten, which overflows for counts near the top of uint64_t.
    const auto tenths = [&bytes](uint64_t u) {
        const uint64_t tenth = u / 10;
        return bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0);
    };
    // A count that rounds up to a thousand of one unit is written as one of the next
    // ("1 MB", not "1000 KB").
    while (index + 1 < std::size(kUnits) && tenths(unit) >= 10000) {
        unit *= 1000;
        ++index;
    }
    const uint64_t count = tenths(unit);
    std::string text = std::to_string(count / 10);
    if (count % 10 != 0) text.append(".").append(std::to_string(count % 10));
    return text + " " + kUnits[index];
}

std::string SpaceCause(const std::wstring& path, const char* what, uint64_t needed)
{
    const std::string bytes = NarrowPath(path);
    // The folder as the user gave it, so the message names what they typed; the file
    // itself need not exist yet, so its folder is what the system is asked about.
    const size_t slash = bytes.rfind('/');
    const std::string shown = slash == std::string::npos ? "./" : bytes.substr(0, slash + 1);
    struct statvfs info {};
    if (statvfs(shown.c_str(), &info) != 0) return "";
    // f_bavail, not f_bfree: the blocks kept back for root are no help to a farm job.
    // Some file systems leave f_frsize 0; f_bsize is then the unit of the counts.
    const uint64_t block = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    const uint64_t avail = static_cast<uint64_t>(info.f_bavail) * block;
    if (avail >= needed) return "";
    return "no space left on " + shown + ", " + ByteText(avail) + " free, the " + (what ? what : "file") +
           " needs about " + ByteText(needed);
}

}  // namespace simscene
