// The record of a simulation run (see RunRecord.h).
#include "tools/kvrsim/RunRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/QuotedInput.h"
#include "platform/WideString.h"
#include "tools/kvrsim/SimBounds.h"

namespace simscene {

namespace {

/// Frame lines make a long run's record large (some 40 bytes a frame): this holds a
/// run of more than a million frames, and refuses a stray file before it is read.
constexpr int64_t kMostRecordBytes = int64_t(64) << 20;
/// A line holds a key and a file name (at most 255 bytes) or one setting. A much longer
/// one is no record's, and refusing it keeps a cause that quotes the line short.
constexpr size_t kMostLineBytes = 1024;
/// DigestFile reads this much at a time, so a frame of gigabytes costs no more memory.
constexpr size_t kDigestChunk = size_t(1) << 20;

const char* const kFirstLine =
    "# kvrsim run record: what shaped the frames beside it; a run that goes on takes it from here";

/// The keys a record holds once.
constexpr const char* kSingular[] = {"version", "cache", "scene",  "cells",   "voxel",
                                     "factor",  "threads", "since", "skip", "snapshot",
                                     "task",    "task-from", "task-remove-snapshot", "task-snapshot"};
/// The keys a version 1 record does not know.
constexpr const char* kSinceVersion2[] = {"threads", "since", "at", "frame", "snapshot"};
/// The keys a version 2 record does not know.
constexpr const char* kSinceVersion3[] = {"base"};
/// The keys of the journal, which a version 3 record does not know.
constexpr const char* kSinceVersion4[] = {"task", "task-from", "task-remove", "task-remove-snapshot", "task-snapshot",
                                          "done"};
/// The words of a command on a `task` or `done` line: a line is at most kMostLineBytes.
constexpr size_t kMostCommandBytes = 900;

/// Closes a descriptor when its reader is done with it, whichever way it leaves.
struct FileHandle {
    int fd = -1;
    ~FileHandle()
    {
        if (fd >= 0) close(fd);
    }
};

/// Opens a regular file for reading: 1 open, 0 there is none, -1 failed (`cause` says
/// why in both). The path is looked at before it is opened so that a pipe or a device
/// is never opened (a pipe without a writer would block the reader); the open file is
/// looked at again in case the name was replaced in between.
int OpenRegular(const std::string& file, FileHandle* handle, int64_t* size, std::string* cause)
{
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        const int error = errno;
        *cause = std::strerror(error);
        return error == ENOENT || error == ENOTDIR ? 0 : -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *cause = "not a regular file";
        return -1;
    }
    handle->fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle->fd < 0) {
        const int error = errno;
        *cause = std::strerror(error);
        return error == ENOENT || error == ENOTDIR ? 0 : -1;
    }
    if (fstat(handle->fd, &st) != 0) {
        *cause = std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *cause = "not a regular file";
        return -1;
    }
    *size = st.st_size;
    return 1;
}

/// read(2) that goes on after a signal: the bytes read, 0 at the end, -1 with errno.
ssize_t ReadSome(int fd, void* data, size_t bytes)
{
    for (;;) {
        const ssize_t got = read(fd, data, bytes);
        if (got >= 0 || errno != EINTR) return got;
    }
}

/// The text split at runs of blanks.
std::vector<std::string_view> Fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        const size_t end = std::min(text.find(' ', at), text.size());
        fields.push_back(text.substr(at, end - at));
        at = end;
    }
    return fields;
}

/// The only field, or an empty text (which no key takes) when there are more or none.
std::string_view Single(const std::vector<std::string_view>& fields)
{
    return fields.size() == 1 ? fields[0] : std::string_view();
}

bool ParseFrame(std::string_view text, int* frame) { return tooloptions::ParseInt(text, frame) && FrameInBounds(*frame); }

bool AllOf(std::string_view text, int (*is)(int))
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [is](char c) { return is(static_cast<unsigned char>(c)) != 0; });
}

/// A decimal byte count of the whole text (no sign).
bool ParseSize(std::string_view text, uint64_t* size)
{
    if (!AllOf(text, isdigit)) return false;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *size);
    return ec == std::errc() && ptr == text.data() + text.size();
}

/// A CRC-32 of one to eight hexadecimal digits.
bool ParseDigest(std::string_view text, uint32_t* digest)
{
    if (text.size() > 8 || !AllOf(text, isxdigit)) return false;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *digest, 16);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// The values a key takes both on its own line and on an `at` line: each checks `text`
// and returns what is wrong with it, empty when it was read.

std::string SetFault(std::string_view text, std::string* name, std::string* value)
{
    if (!tooloptions::SplitPair(text, name, value)) return "set needs name=value";
    return tooloptions::SettingFault(*name, *value, "kvrsim --help");
}

std::string SkipFault(std::string_view text, unsigned* skip)
{
    if (tooloptions::ParseSkip(text, skip)) return "";
    return "skip needs none or a comma list of forces, velocities, projection, fields and burn";
}

std::string ThreadsFault(std::string_view text, int* threads)
{
    if (tooloptions::ParseInt(text, threads) && ThreadsInBounds(*threads)) return "";
    return std::string("threads needs ") + kThreadsBound;
}

/// A `frame` or `snapshot` line's value.
std::string FileFault(std::string_view key, const std::vector<std::string_view>& fields, RecordedFile* file)
{
    const std::string name(key);
    if (fields.size() != 3) return name + " needs a frame number, a size in bytes and a CRC-32";
    if (!ParseFrame(fields[0], &file->frame)) return name + " needs " + kFrameBound;
    if (!ParseSize(fields[1], &file->size)) return name + " needs a size in bytes";
    if (!ParseDigest(fields[2], &file->digest)) return name + " needs a CRC-32 of 1 to 8 hexadecimal digits";
    return "";
}

std::string HexDigest(uint32_t digest)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(digest));
    return text;
}

/// The value `name` has in `settings`: its last entry, as on the command line.
const std::string* SettingValue(const tooloptions::SettingList& settings, const std::string& name)
{
    for (auto it = settings.rbegin(); it != settings.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

}  // namespace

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

std::string RunRecordText(const RunRecord& r)
{
    std::ostringstream out;
    out << kFirstLine << "\n"
        << "version " << kRunRecordVersion << "\n"
        << "cache " << r.cache << "\n"
        << "scene " << r.scene << "\n"
        << "cells " << r.cells[0] << ' ' << r.cells[1] << ' ' << r.cells[2] << "\n"
        << "voxel " << ShortFloat(r.voxel) << "\n"
        << "factor " << ShortFloat(r.factor) << "\n";
    if (r.threads > 0) out << "threads " << r.threads << "\n";
    if (r.since >= 0) out << "since " << r.since << "\n";
    out << "skip " << SkipText(r.skip) << "\n";
    for (const auto& [name, value] : r.settings) out << "set " << name << '=' << value << "\n";
    for (const RecordChange& c : r.changes) out << "at " << c.from << ' ' << c.key << ' ' << c.value << "\n";
    for (const RecordedFile& f : r.frames) out << "frame " << f.frame << ' ' << f.size << ' ' << HexDigest(f.digest) << "\n";
    if (r.hasSnapshot)
        out << "snapshot " << r.snapshot.frame << ' ' << r.snapshot.size << ' ' << HexDigest(r.snapshot.digest) << "\n";
    for (const RecordedFile& f : r.baseFrames)
        out << "base " << f.frame << ' ' << f.size << ' ' << HexDigest(f.digest) << "\n";
    auto file = [&](const char* key, const RecordedFile& f) {
        out << key << ' ' << f.frame << ' ' << f.size << ' ' << HexDigest(f.digest) << "\n";
    };
    for (const RunTask& d : r.done) out << "done " << d.first << ' ' << d.last << ' ' << d.command << "\n";
    if (r.hasTask) {
        out << "task " << r.task.first << ' ' << r.task.last << ' ' << r.task.command << "\n";
        if (r.task.hasFrom) file("task-from", r.task.from);
        for (const RecordedFile& f : r.task.remove) file("task-remove", f);
        if (r.task.removeSnapshot) file("task-remove-snapshot", r.task.removedSnapshot);
        if (r.task.hasPending) file("task-snapshot", r.task.pending);
    }
    return out.str();
}

int ParseRunRecord(std::string_view text, RunRecord* record, std::string* cause)
{
    RunRecord r;
    r.version = 0;
    bool seen[std::size(kSingular)] = {};
    int number = 0;
    auto bad = [&](const std::string& what) {
        *cause = "damaged run record (line " + std::to_string(number) + ": " + what + ")";
        return -1;
    };
    size_t next = 0;
    while (next < text.size()) {
        const size_t end = std::min(text.find('\n', next), text.size());
        std::string_view line = text.substr(next, end - next);
        next = end + 1;
        ++number;
        // Blanks and a carriage return at the end are an editor's, not the record's: a
        // record saved with CR LF line ends reads as the same record.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        if (line.size() > kMostLineBytes) return bad("longer than " + std::to_string(kMostLineBytes) + " characters");
        // Nothing the record holds is written with a control character. A cause that
        // quotes a word of the line still goes through QuotedInput, which cuts it to a
        // name's length: a line may be 1024 bytes long.
        if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            return bad("a control character");
        const size_t space = line.find(' ');
        const std::string key(line.substr(0, space));
        // The cache's name is taken as written, blanks inside it included.
        const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        const std::vector<std::string_view> fields = Fields(value);
        const std::string_view single = Single(fields);

        // The version says which keys the lines after it may use, so it comes first.
        if (r.version == 0 && key != "version") return bad("'" + QuotedInput(key) + "' before 'version'");
        for (size_t i = 0; i < std::size(kSingular); ++i)
            if (key == kSingular[i]) {
                if (seen[i]) return bad("a second '" + key + "'");
                seen[i] = true;
            }
        for (const char* later : kSinceVersion2)
            if (key == later && r.version < 2) return bad("'" + key + "' needs version 2");
        for (const char* later : kSinceVersion3)
            if (key == later && r.version < 3) return bad("'" + key + "' needs version 3");
        for (const char* later : kSinceVersion4)
            if (key == later && r.version < 4) return bad("'" + key + "' needs version 4");
        // The task's own lines follow it.
        if (key.rfind("task-", 0) == 0 && !r.hasTask) return bad("'" + key + "' before 'task'");

        if (key == "version") {
            int v = 0;
            if (!tooloptions::ParseInt(single, &v) || v < 1) return bad("version needs a whole number of 1 or more");
            if (v > kRunRecordVersion) {
                *cause = "the run record is of a newer kvrsim (line " + std::to_string(number) + ": version " +
                         std::to_string(v) + ")";
                return -1;
            }
            r.version = v;
        } else if (key == "cache") {
            if (value.empty()) return bad("cache needs a file name");
            r.cache = value;
        } else if (key == "scene") {
            if (single != kPlumeScene) return bad("unknown scene '" + QuotedInput(value) + "'");
            r.scene = single;
        } else if (key == "cells") {
            if (fields.size() != 3) return bad(std::string("cells needs ") + kCellsBound);
            for (int i = 0; i < 3; ++i)
                if (!tooloptions::ParseInt(fields[i], &r.cells[i]) || !CellsInBounds(r.cells[i]))
                    return bad(std::string("cells needs ") + kCellsBound);
        } else if (key == "voxel") {
            if (!tooloptions::ParseFloat(single, &r.voxel) || !VoxelInBounds(r.voxel))
                return bad(std::string("voxel needs ") + kVoxelBound);
        } else if (key == "factor") {
            if (!tooloptions::ParseFloat(single, &r.factor) || !FactorInBounds(r.factor))
                return bad(std::string("factor needs ") + kFactorBound);
        } else if (key == "threads") {
            if (const std::string fault = ThreadsFault(single, &r.threads); !fault.empty()) return bad(fault);
        } else if (key == "since") {
            if (!ParseFrame(single, &r.since)) return bad(std::string("since needs ") + kFrameBound);
        } else if (key == "skip") {
            if (const std::string fault = SkipFault(single, &r.skip); !fault.empty()) return bad(fault);
        } else if (key == "set") {
            std::string name, setting;
            if (const std::string fault = SetFault(single, &name, &setting); !fault.empty()) return bad(fault);
            // Kept as given: a later line of a name wins where the list is applied.
            r.settings.emplace_back(std::move(name), std::move(setting));
        } else if (key == "at") {
            RecordChange change;
            if (fields.size() != 3) return bad("at needs a frame number, set, skip or threads, and a value");
            if (!ParseFrame(fields[0], &change.from)) return bad(std::string("at needs ") + kFrameBound);
            change.key = fields[1];
            change.value = fields[2];
            std::string fault;
            std::string name, setting;
            unsigned skip = 0;
            int threads = 0;
            if (change.key == "set")
                fault = SetFault(change.value, &name, &setting);
            else if (change.key == "skip")
                fault = SkipFault(change.value, &skip);
            else if (change.key == "threads")
                fault = ThreadsFault(change.value, &threads);
            else
                fault = "at changes set, skip or threads, not '" + QuotedInput(change.key) + "'";
            if (!fault.empty()) return bad(fault);
            // StateAt applies the changes in the order written; out of order they would
            // say two things about one frame.
            if (!r.changes.empty() && change.from < r.changes.back().from)
                return bad("'at " + std::to_string(change.from) + "' after 'at " + std::to_string(r.changes.back().from) + "'");
            r.changes.push_back(std::move(change));
        } else if (key == "frame" || key == "base") {
            // A run's frames and the base frames it read, each list in increasing order.
            std::vector<RecordedFile>& list = key == "frame" ? r.frames : r.baseFrames;
            RecordedFile file;
            if (const std::string fault = FileFault(key, fields, &file); !fault.empty()) return bad(fault);
            if (!list.empty() && file.frame <= list.back().frame) {
                const std::string entry = "'" + key + " " + std::to_string(file.frame) + "'";
                if (file.frame == list.back().frame) return bad("a second " + entry);
                return bad(entry + " after '" + key + " " + std::to_string(list.back().frame) + "'");
            }
            list.push_back(file);
        } else if (key == "snapshot") {
            if (const std::string fault = FileFault(key, fields, &r.snapshot); !fault.empty()) return bad(fault);
            r.hasSnapshot = true;
        } else if (key == "task" || key == "done") {
            // Two frame numbers, then the command's words as written.
            RunTask task;
            if (fields.size() < 3 || !ParseFrame(fields[0], &task.first) || !ParseFrame(fields[1], &task.last) ||
                task.first > task.last)
                return bad(key + " needs two frame numbers in order and a command");
            const size_t at = static_cast<size_t>(fields[2].data() - value.data());
            task.command = std::string(value.substr(at));
            if (task.command.size() > kMostCommandBytes) return bad(key + "'s command is too long");
            if (key == "task") {
                r.hasTask = true;
                r.task = std::move(task);
            } else {
                r.done.push_back(std::move(task));
            }
        } else if (key == "task-from" || key == "task-remove" || key == "task-remove-snapshot" ||
                   key == "task-snapshot") {
            RecordedFile file;
            if (const std::string fault = FileFault(key, fields, &file); !fault.empty()) return bad(fault);
            if (key == "task-from") {
                r.task.hasFrom = true;
                r.task.from = file;
            } else if (key == "task-remove") {
                r.task.remove.push_back(file);
            } else if (key == "task-remove-snapshot") {
                r.task.removeSnapshot = true;
                r.task.removedSnapshot = file;
            } else {
                r.task.hasPending = true;
                r.task.pending = file;
            }
        } else {
            return bad("unknown key '" + QuotedInput(key) + "'");
        }
    }
    auto had = [&](std::string_view key) { return seen[std::find(std::begin(kSingular), std::end(kSingular), key) - std::begin(kSingular)]; };
    if (!had("version") || !had("cache") || !had("cells") || !had("voxel")) return bad("version, cache, cells and voxel are required");
    *record = std::move(r);
    return 1;
}

int ReadRunRecord(const std::wstring& path, RunRecord* record, std::string* cause)
{
    return ReadRunRecordFrames(path, [](int) { return true; }, record, cause);
}

int ReadRunRecordFrames(const std::wstring& path, const std::function<bool(int)>& wanted, RunRecord* record,
                        std::string* cause)
{
    FileHandle handle;
    int64_t size = 0;
    if (const int opened = OpenRegular(NarrowPath(path), &handle, &size, cause); opened != 1) return opened;
    if (size > kMostRecordBytes) {
        *cause = "not a run record (too large)";
        return -1;
    }
    // Lines are kept whole but for frame lines of frames not wanted: those are only held
    // to their order, the one thing a dropped line could have made wrong.
    std::string kept, partial;
    int64_t total = 0;
    int lastFrame = -1;
    bool framesOutOfOrder = false;
    auto line = [&](std::string_view l) {
        if (l.rfind("frame ", 0) == 0) {
            int frame = 0;
            const size_t end = std::min(l.find(' ', 6), l.size());
            if (tooloptions::ParseInt(l.substr(6, end - 6), &frame) && !wanted(frame)) {
                if (frame <= lastFrame) framesOutOfOrder = true;
                lastFrame = frame;
                return;
            }
            if (tooloptions::ParseInt(l.substr(6, end - 6), &frame)) lastFrame = frame;
        }
        kept.append(l);
        kept += '\n';
    };
    char chunk[65536];
    for (;;) {
        const ssize_t got = ReadSome(handle.fd, chunk, sizeof chunk);
        if (got < 0) {
            *cause = std::strerror(errno);
            return -1;
        }
        if (got == 0) break;
        total += got;
        if (total > kMostRecordBytes) {
            *cause = "not a run record (too large)";
            return -1;
        }
        partial.append(chunk, static_cast<size_t>(got));
        size_t at = 0;
        for (size_t end; (end = partial.find('\n', at)) != std::string::npos; at = end + 1)
            line(std::string_view(partial).substr(at, end - at));
        partial.erase(0, at);
    }
    if (!partial.empty()) line(partial);
    if (framesOutOfOrder) {
        *cause = "damaged run record (frame lines out of order)";
        return -1;
    }
    return ParseRunRecord(kept, record, cause);
}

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

RunState StateAt(const RunRecord& record, int frame)
{
    RunState state{record.skip, record.settings, record.threads};
    for (const RecordChange& c : record.changes) {
        if (c.from > frame) continue;
        if (c.key == "set") {
            std::string name, value;
            if (!tooloptions::SplitPair(c.value, &name, &value)) continue;
            std::erase_if(state.settings, [&](const auto& s) { return s.first == name; });
            state.settings.emplace_back(std::move(name), std::move(value));
        } else if (c.key == "skip") {
            unsigned skip = 0;
            if (tooloptions::ParseSkip(c.value, &skip)) state.skip = skip;
        } else if (c.key == "threads") {
            int threads = 0;
            if (tooloptions::ParseInt(c.value, &threads)) state.threads = threads;
        }
    }
    return state;
}

void CutAfter(RunRecord& record, int frame)
{
    std::erase_if(record.frames, [frame](const RecordedFile& f) { return f.frame > frame; });
    std::erase_if(record.baseFrames, [frame](const RecordedFile& f) { return f.frame > frame; });
    std::erase_if(record.changes, [frame](const RecordChange& c) { return c.from > frame; });
    if (record.hasSnapshot && record.snapshot.frame > frame) {
        record.hasSnapshot = false;
        record.snapshot = RecordedFile{};
    }
    // A finished command whose frames go on past the cut is no longer whole.
    std::erase_if(record.done, [frame](const RunTask& d) { return d.last > frame; });
}

void FinishTask(RunRecord& record)
{
    if (!record.hasTask) return;
    RunTask done;
    done.command = record.task.command;
    done.first = record.task.first;
    done.last = record.task.last;
    std::erase_if(record.done, [&](const RunTask& d) { return d.command == done.command; });
    record.done.push_back(std::move(done));
    record.hasTask = false;
    record.task = RunTask{};
}

bool FileOfListedSize(const std::wstring& path, const RecordedFile& listed)
{
    struct stat st {};
    return stat(NarrowPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == listed.size;
}

bool FileAsListedByBytes(const std::wstring& path, const RecordedFile& listed)
{
    if (!FileOfListedSize(path, listed)) return false;
    RecordedFile now;
    std::string cause;
    return DigestFile(path, &now, &cause) && now.size == listed.size && now.digest == listed.digest;
}

void AddChanges(RunRecord& record, int from, const RunState& was, const RunState& now)
{
    std::vector<RecordChange> added;
    for (size_t i = 0; i < now.settings.size(); ++i) {
        // Named, not bound: the lambda below takes the name (clang refuses a binding).
        const std::string& name = now.settings[i].first;
        const std::string& value = now.settings[i].second;
        // Only a name's last entry is in force in `now`: comparing an earlier one would
        // record a value that `now` itself overrides.
        const bool later = std::any_of(now.settings.begin() + static_cast<std::ptrdiff_t>(i) + 1, now.settings.end(),
                                       [&](const auto& s) { return s.first == name; });
        if (later) continue;
        const std::string* before = SettingValue(was.settings, name);
        if (!before || *before != value) added.push_back({from, "set", name + "=" + value});
    }
    if (now.skip != was.skip) added.push_back({from, "skip", SkipText(now.skip)});
    if (now.threads > 0 && now.threads != was.threads) added.push_back({from, "threads", std::to_string(now.threads)});
    // After every change of `from` or earlier, so the list stays in frame order even
    // when later changes were not cut first.
    const auto at = std::upper_bound(record.changes.begin(), record.changes.end(), from,
                                     [](int f, const RecordChange& c) { return f < c.from; });
    record.changes.insert(at, added.begin(), added.end());
}

const RecordedFile* FindFrame(const RunRecord& record, int frame)
{
    const auto it = std::lower_bound(record.frames.begin(), record.frames.end(), frame,
                                     [](const RecordedFile& f, int n) { return f.frame < n; });
    return it != record.frames.end() && it->frame == frame ? &*it : nullptr;
}

namespace {

void SetEntry(std::vector<RecordedFile>& list, const RecordedFile& file)
{
    const auto it = std::lower_bound(list.begin(), list.end(), file.frame,
                                     [](const RecordedFile& f, int n) { return f.frame < n; });
    if (it != list.end() && it->frame == file.frame)
        *it = file;
    else
        list.insert(it, file);
}

}  // namespace

void SetFrame(RunRecord& record, const RecordedFile& file) { SetEntry(record.frames, file); }

void SetBaseFrame(RunRecord& record, const RecordedFile& file) { SetEntry(record.baseFrames, file); }

bool DigestFile(const std::wstring& path, RecordedFile* file, std::string* cause)
{
    FileHandle handle;
    int64_t size = 0;
    if (OpenRegular(NarrowPath(path), &handle, &size, cause) != 1) return false;
    std::vector<unsigned char> chunk(kDigestChunk);
    uint64_t total = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        const ssize_t got = ReadSome(handle.fd, chunk.data(), chunk.size());
        if (got < 0) {
            *cause = std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        crc = crc32(crc, chunk.data(), static_cast<uInt>(got));
        total += static_cast<uint64_t>(got);
    }
    *file = RecordedFile{0, total, static_cast<uint32_t>(crc)};
    return true;
}

}  // namespace simscene
