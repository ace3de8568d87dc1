// The files of a simulation run (see RunFiles.h).
#include "tools/kvrsim/RunFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "cache/FileNaming.h"
#include "platform/AtomicFile.h"
#include "platform/TemporarySweep.h"
#include "platform/WideString.h"
#include "tools/common/CacheFiles.h"
#include "tools/kvrsim/RunLock.h"

namespace simscene {

namespace {

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

std::string FolderOf(const std::wstring& base) { return NarrowPath(FolderOfPath(base)); }

bool EndsWith(std::wstring_view text, std::wstring_view ending)
{
    return text.size() > ending.size() && text.substr(text.size() - ending.size()) == ending;
}

/// Whether a base path names a cache (its ending is one a run writes).
bool IsCacheBase(const std::wstring& base)
{
    const std::wstring ending = L"." + OutputExtensionOf(base);
    return EndsWith(base, ending) && SplitFramePath(base).extension == ending;
}

}  // namespace

namespace {

/// Whether a frame of the cache named `theirs` (its name and ending) can have the name of a
/// frame or the snapshot of the cache named `ours`: one name begins with the other, and
/// for frames the endings agree.
bool NamesMeet(const std::wstring& ours, const std::wstring& ourEnding, const std::wstring& theirs,
               const std::wstring& theirEnding)
{
    if (ours == theirs) return true;  // the snapshot, shared by every format of one name
    if (ourEnding != theirEnding) return false;
    return ours.compare(0, theirs.size(), theirs) == 0 || theirs.compare(0, ours.size(), ours) == 0;
}

}  // namespace

FolderCaches::FolderCaches(const std::wstring& own, const std::set<std::wstring>* names)
{
    const std::wstring directory = SplitFramePath(own).directory;
    const std::wstring ownName = FileNameOfPath(own);
    const Dir dir(opendir(FolderOf(own).c_str()), &closedir);
    if (!dir) return;
    std::vector<std::wstring> withRecord, withLock;
    while (const dirent* entry = readdir(dir.get())) {
        const std::wstring name = WidenBytes(entry->d_name);
        for (const auto& [ending, list] : {std::pair{std::wstring_view(L".kvrun"), &withRecord},
                                           std::pair{std::wstring_view(L".lock"), &withLock}}) {
            if (!EndsWith(name, ending)) continue;
            const std::wstring base = name.substr(0, name.size() - ending.size());
            if (base != ownName && IsCacheBase(base)) list->push_back(base);
        }
    }
    auto named = [&](const std::wstring& name) {
        OtherCache c;
        c.base = directory + name;
        c.name = SplitFramePath(name).name;
        c.ending = L"." + OutputExtensionOf(name);
        return c;
    };
    std::sort(withRecord.begin(), withRecord.end());
    const std::wstring ownStem = SplitFramePath(ownName).name, ownEnding = L"." + OutputExtensionOf(ownName);
    for (const std::wstring& name : withRecord) {
        OtherCache c = named(name);
        c.record = RunRecordBeside(c.base);
        // A cache none of whose names can be this one's is never asked about: its record
        // is not read (a shot folder's records may hold millions of frames).
        if (names != nullptr && !NamesMeet(ownStem, ownEnding, c.name, c.ending)) continue;
        std::string cause;
        // The frames of theirs whose names are among `names`, told once from the names.
        std::set<int> wanted;
        if (names != nullptr)
            for (const std::wstring& n : *names)
                if (int frame = 0; ParseFrameName(c.base, n, &frame)) wanted.insert(frame);
        const int read = ReadRunRecordFrames(
            c.record, [&](int frame) { return names == nullptr || wanted.count(frame) != 0; }, &c.read, &cause);
        c.hasRecord = read != 0;
        c.listsFiles = read > 0 && c.read.ListsFiles();
        c.held = LockHeldByAnother(c.base);
        caches_.push_back(std::move(c));
    }
    for (const std::wstring& name : withLock) {
        if (std::binary_search(withRecord.begin(), withRecord.end(), name)) continue;
        OtherCache c = named(name);
        c.record = RunRecordBeside(c.base);
        c.held = LockHeldByAnother(c.base);
        if (c.held) caches_.push_back(std::move(c));
    }
}

bool StagesSnapshot(const OtherCache& cache) { return cache.listsFiles && cache.read.hasTask && cache.read.task.hasPending; }

const OtherCache* FolderCaches::Owner(const std::wstring& fileName, bool* byNameOnly) const
{
    const OtherCache* byName = nullptr;
    for (const OtherCache& c : caches_) {
        // A snapshot its record lists, or one it names as being put in place (a run of
        // it stopped between the staged file and its record): either is that cache's.
        if (c.listsFiles && (c.read.hasSnapshot || StagesSnapshot(c)) && fileName.size() == c.name.size() + 4 &&
            fileName.compare(0, c.name.size(), c.name) == 0 && fileName.compare(c.name.size(), 4, L".kvs") == 0)
            return &c;
        // Most names of a folder are no frame of a given cache: told by its ends first.
        if (fileName.size() <= c.name.size() + c.ending.size() || fileName.compare(0, c.name.size(), c.name) != 0 ||
            !EndsWith(fileName, c.ending))
            continue;
        int frame = 0;
        if (!ParseFrameName(c.base, fileName, &frame)) continue;
        if (c.held || (c.listsFiles && FindFrame(c.read, frame) != nullptr)) {
            if (byNameOnly) *byNameOnly = false;
            return &c;
        }
        if (c.hasRecord && !c.listsFiles && byName == nullptr) byName = &c;
    }
    if (byNameOnly) *byNameOnly = byName != nullptr;
    return byName;
}

std::string FolderCaches::Whose(const std::wstring& fileName) const
{
    const OtherCache* c = Owner(fileName);
    if (c == nullptr) return {};
    int frame = 0;
    std::string what = ParseFrameName(c->base, fileName, &frame) ? "frame " + std::to_string(frame) + " of "
                                                                 : std::string("the snapshot of ");
    what += NarrowPath(c->base);
    if (c->held) return what + ", which another kvrsim is writing";
    return what + " (recorded in " + NarrowPath(c->record) + ")";
}

void RunFiles::Read()
{
    folder = FolderOf(base);
    existing.clear();
    claimed.clear();
    // One listing: the names of this cache's frames there, and of what temporaries were
    // left for; of the neighbours' records only those names are read.
    std::vector<std::pair<std::wstring, int>> frames;
    std::set<std::wstring> names;
    {
        const Dir dir(opendir(folder.c_str()), &closedir);
        if (!dir) {
            others = FolderCaches(base, &names);
            return;
        }
        while (const dirent* entry = readdir(dir.get())) {
            const std::wstring name = WidenBytes(entry->d_name);
            int frame = 0;
            if (ParseFrameName(base, name, &frame)) {
                frames.emplace_back(name, frame);
                names.insert(name);
            } else if (const std::string_view part = AtomicTempTargetPart(entry->d_name); !part.empty()) {
                names.insert(WidenBytes(std::string(part)));
            }
        }
    }
    others = FolderCaches(base, &names);
    for (const auto& [name, frame] : frames) {
        bool byNameOnly = false;
        const bool ownListed = hasRecord && own.ListsFiles() && FindFrame(own, frame) != nullptr;
        const bool theirs = others.Owner(name, &byNameOnly) != nullptr && !(byNameOnly && ownListed);
        (theirs ? claimed : existing).push_back(frame);
    }
    std::sort(existing.begin(), existing.end());
    std::sort(claimed.begin(), claimed.end());
}

bool RunFiles::ListsAsItIs(int frame, bool snapshotFile) const
{
    if (!hasRecord || !own.ListsFiles()) return false;
    const RecordedFile* entry = snapshotFile ? (own.hasSnapshot ? &own.snapshot : nullptr) : FindFrame(own, frame);
    if (entry == nullptr || entry->frame != frame) return false;
    struct stat st {};
    const std::wstring path = snapshotFile ? snapshot : MakeOutputName(base, frame);
    return lstat(NarrowPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == entry->size;
}

std::vector<std::wstring> RemoveLeftTemporaries(const RunFiles& files, bool snapshotHeld)
{
    std::vector<std::wstring> removed;
    const std::wstring directory = SplitFramePath(files.base).directory;
    const std::wstring recordName = FileNameOfPath(files.record), snapshotName = FileNameOfPath(files.snapshot);
    const Dir dir(opendir(files.folder.empty() ? FolderOf(files.base).c_str() : files.folder.c_str()), &closedir);
    if (!dir) return removed;
    const int dirFd = dirfd(dir.get());
    const std::wstring stagingName = FileNameOfPath(SnapshotStaging(files.snapshot));
    while (const dirent* entry = readdir(dir.get())) {
        // A staged snapshot that another cache's record names as being put in place is
        // that cache's: its command given again puts it there.
        const OtherCache* snapshotOwner = files.others.Owner(snapshotName);
        const bool staging = snapshotHeld && WidenBytes(entry->d_name) == stagingName &&
                             !(snapshotOwner != nullptr && StagesSnapshot(*snapshotOwner));
        const std::string_view part = staging ? std::string_view(entry->d_name) : AtomicTempTargetPart(entry->d_name);
        // A cut name is the start of several names, and not only of this run's.
        if (part.empty() || part.size() >= kAtomicTempNameBytes) continue;
        const std::wstring name = WidenBytes(std::string(part));
        int frame = 0;
        bool ours = name == recordName || (snapshotHeld && (name == snapshotName || name == stagingName));
        if (!ours && ParseFrameName(files.base, name, &frame))
            ours = (frame >= files.first && frame <= files.last) ||
                   (files.hasRecord && FindFrame(files.own, frame) != nullptr);
        if (!ours || (!staging && files.others.Owner(name) != nullptr)) continue;
        // A neighbour that began after the run read its folder may be writing it now.
        if (!staging && name != recordName && name != snapshotName &&
            !NameTakenByAnother(files.base, directory + name).empty())
            continue;
        if (RemoveAbandonedTemporary(dirFd, entry->d_name)) removed.push_back(directory + WidenBytes(entry->d_name));
    }
    return removed;
}

int NeighbourRecords::Read(const std::wstring& path, int frame, RunRecord* record, std::string* cause)
{
    struct stat st {};
    const bool there = stat(NarrowPath(path).c_str(), &st) == 0;
    auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& e) { return e.first == path; });
    if (it == kept_.end()) it = kept_.insert(kept_.end(), {path, Kept{}});
    Kept& k = it->second;
    const bool same = there && k.size >= 0 && k.device == st.st_dev && k.inode == st.st_ino && k.size == st.st_size &&
                      k.seconds == st.st_mtim.tv_sec && k.nanoseconds == st.st_mtim.tv_nsec;
    if (!same) {
        k = Kept{};
        std::vector<int> frames;
        k.read = ReadRunRecordFrames(
            path,
            [&](int f) {
                frames.push_back(f);
                return false;
            },
            &k.record, &k.cause);
        k.frames = std::move(frames);
        if (there) {
            k.device = st.st_dev;
            k.inode = st.st_ino;
            k.size = st.st_size;
            k.seconds = st.st_mtim.tv_sec;
            k.nanoseconds = st.st_mtim.tv_nsec;
        }
    }
    *record = k.record;
    *cause = k.cause;
    // The frame asked about is listed: its line's bytes are not what the check weighs.
    if (k.read > 0 && std::binary_search(k.frames.begin(), k.frames.end(), frame))
        SetFrame(*record, RecordedFile{frame, 0, 0});
    return k.read;
}

std::string NameTakenByAnother(const std::wstring& own, const std::wstring& path, NeighbourRecords* records)
{
    const std::wstring ownResolved = ResolvedFolderAndName(own);
    for (const FrameSeriesSplit& s : FrameSeriesSplits(path)) {
        if (ResolvedFolderAndName(s.base) == ownResolved) continue;
        const std::string whose =
            NarrowPath(path) + " is also frame " + std::to_string(s.frame) + " of " + NarrowPath(s.base);
        RunRecord r;
        std::string cause;
        const std::wstring record = RunRecordBeside(s.base);
        const int read = records != nullptr
                             ? records->Read(record, s.frame, &r, &cause)
                             : ReadRunRecordFrames(record, [&](int frame) { return frame == s.frame; }, &r, &cause);
        // A run being written writes the frames its record's task names, which it records
        // before its first save. One whose record names no task has saved nothing yet, and
        // checks this run's record before its own saves, as this run checks its; a record
        // of a kvrsim that keeps no journal cannot say, and all its names are taken.
        if (LockHeldByAnother(s.base)) {
            const bool inTask = read > 0 && r.hasTask && s.frame >= r.task.first && s.frame <= r.task.last;
            const bool olderKvrsim = read < 0 || (read > 0 && r.version < 4);
            if (inTask || olderKvrsim) return whose + ", which another kvrsim is writing now";
        }
        // A record that lists no files (or cannot be read) was weighed when the run began,
        // against the run's own record; what it says has not changed since.
        if (read > 0 && r.ListsFiles() && FindFrame(r, s.frame) != nullptr)
            return whose + " (recorded in " + NarrowPath(record) + ")";
    }
    return {};
}

std::wstring SnapshotStaging(const std::wstring& snapshot)
{
    const FramePathParts parts = SplitFramePath(snapshot);
    return parts.directory + L"." + parts.name + parts.extension + L".new";
}

}  // namespace simscene
