#include "platform/DebugTrace.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct TraceState {
    std::atomic<bool> on{false};
    std::string path;  // guarded by lock
    std::mutex lock;
};

TraceState& Trace()
{
    static TraceState state;
    return state;
}

// Channel stacks live in map nodes, which stay where they are while other channels are
// added; only finding or inserting a node needs the lock.
struct ChannelRegistry {
    std::mutex lock;
    std::map<int32_t, KVRDBG::NameStack> channels;
};

ChannelRegistry& Registry()
{
    static ChannelRegistry registry;
    return registry;
}

bool AppendLine(const std::string& path, const char* line)
{
    // Opened without waiting: a named pipe nobody reads would hold an ordinary open, and
    // the thread tracing, for ever; it fails instead (ENXIO). A pipe with a reader, a
    // device or a regular file is appended to as before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* file = ::fdopen(fd, "a");
    if (!file) {
        ::close(fd);
        return false;
    }
    bool ok = std::fputs(line, file) >= 0;
    ok = (std::fclose(file) == 0) && ok;
    return ok;
}

}  // namespace

bool GPUPWDBG_SetFile(const char* path)
{
    TraceState& trace = Trace();
    std::lock_guard<std::mutex> guard(trace.lock);
    trace.on.store(false);
    if (!path)
        return true;
    trace.path.assign(path, ::strnlen(path, kTracePathBytes));
    trace.on.store(true);
    char header[64];
    std::snprintf(header, sizeof header, "[%s][%s]\n", __DATE__, __TIME__);
    return AppendLine(trace.path, header);
}

bool GPUPWDBG_Log(uint8_t classCode, uint8_t operation, uint8_t step, uint32_t mark)
{
    TraceState& trace = Trace();
    if (!trace.on.load(std::memory_order_relaxed))
        return false;
    char line[64];
    std::snprintf(line, sizeof line, "0x%02X 0x%02X 0x%02X 0x%08X\n", static_cast<unsigned>(classCode),
                  static_cast<unsigned>(operation), static_cast<unsigned>(step), static_cast<unsigned>(mark));
    std::lock_guard<std::mutex> guard(trace.lock);
    if (!trace.on.load())
        return false;  // turned off while this caller waited
    return AppendLine(trace.path, line);
}

KVRDBG::KVRDBG(int channel, const std::string& name, Callback enter, void* enterUser, Callback leave, void* leaveUser)
    : channel_(channel), enter_(enter), leave_(leave), enterUser_(enterUser), leaveUser_(leaveUser)
{
    ChannelRegistry& registry = Registry();
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        names_ = &registry.channels[channel];
    }
    depth_ = names_->size();
    names_->push(name);
    if (enter_)
        enter_(*names_, channel_, enterUser_);
}

KVRDBG::~KVRDBG()
{
    if (leave_)
        leave_(*names_, channel_, leaveUser_);
    names_->pop();
}
