// The record of a run while the run writes it (see RunRecordWriter.h).
#include "tools/kvrsim/RunRecordWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cache/FileNaming.h"
#include "platform/AtomicFile.h"
#include "platform/WideString.h"
#include "platform/WriteKillPoint.h"
#include "tools/kvrsim/RunFiles.h"

namespace simscene {

namespace {

std::string Narrow(const std::wstring& w) { return NarrowPath(w); }

}  // namespace

bool RunRecordWriter::Save(std::string* failure)
{
    std::string cause;
    if (WriteRunRecord(plan_.record, plan_.toWrite, &cause)) return true;
    *failure = "cannot write the run record " + Narrow(plan_.record) + ": " + cause;
    return false;
}

bool RunRecordWriter::Begin(std::string* failure)
{
    if (!begun_) begun_ = Save(failure);
    return begun_;
}

bool RunRecordWriter::RemoveEarlierRun(std::string* line, std::string* failure)
{
    std::vector<std::wstring> frames;
    bool snapshot = false;
    for (const std::wstring& path : plan_.toRemove) {
        if (unlink(Narrow(path).c_str()) != 0) {
            if (errno == ENOENT) continue;
            *failure = "cannot remove " + Narrow(path) + ", a file of the earlier run that --yes replaces: " +
                       std::strerror(errno) + "; nothing was simulated";
            return false;
        }
        FileSystemWriteDone();
        if (path == plan_.snapshot) snapshot = true;
        else frames.push_back(path);
    }
    line->clear();
    if (frames.empty() && !snapshot) return true;
    *line = "the earlier run's ";
    if (!frames.empty())
        *line += std::to_string(frames.size()) + (frames.size() == 1 ? " frame (" : " frames (") +
                 Narrow(frames.front()) + (frames.size() == 1 ? ")" : " to " + Narrow(frames.back()) + ")");
    if (snapshot) *line += (frames.empty() ? "snapshot " : " and snapshot ") + Narrow(plan_.snapshot);
    *line += (frames.size() + (snapshot ? 1 : 0) == 1 ? " was" : " were") + std::string(" removed: --yes replaces the cache");
    return true;
}

/// An Extra Detail frame reads the base frames of its steps, the one before it and its
/// own: the record keeps them as they are, so that a detail run going on can tell the
/// base it was made over.
bool RunRecordWriter::RecordBaseFrames(int frame, std::string* failure)
{
    for (int read = frame - 1; read <= frame; ++read) {
        // A base frame saved after the run began (its base still being simulated) counts
        // as much as one that was there: each is kept as the run read it, by its bytes.
        const std::wstring path = MakeOutputName(plan_.out, read);
        if (!Exists(path)) continue;
        if (std::any_of(plan_.toWrite.baseFrames.begin(), plan_.toWrite.baseFrames.end(),
                        [read](const RecordedFile& f) { return f.frame == read; }))
            continue;
        RecordedFile file;
        std::string cause;
        if (!DigestFile(path, &file, &cause)) {
            *failure = "cannot read back the base frame " + Narrow(path) + " for the run record: " + cause;
            return false;
        }
        file.frame = read;
        SetBaseFrame(plan_.toWrite, file);
    }
    return true;
}

bool RunRecordWriter::FrameSaved(const std::wstring& path, int frame, std::string* failure)
{
    RecordedFile file;
    std::string cause;
    if (!DigestFile(path, &file, &cause)) {
        *failure = "cannot read back " + Narrow(path) + " for the run record: " + cause;
        return false;
    }
    file.frame = frame;
    SetFrame(plan_.toWrite, file);
    // A frame rewritten other than as the record listed it makes the later frames
    // another run's.
    const RecordedFile* listed = FindFrame(plan_.listedBefore, frame);
    if (listed == nullptr || !(*listed == file)) plan_.mayKeepLater = false;
    if (IsDetailMode(plan_.run.mode) && !RecordBaseFrames(frame, failure)) return false;
    return Save(failure);
}

int RunRecordWriter::SnapshotSaved(int frame, const std::function<bool(const std::wstring&)>& save,
                                   std::string* failure)
{
    const std::wstring staging = SnapshotStaging(plan_.snapshot);
    if (!save(staging)) return 0;
    RecordedFile file;
    std::string cause;
    if (!DigestFile(staging, &file, &cause)) {
        unlink(Narrow(staging).c_str());
        *failure = "cannot read back " + Narrow(staging) + " for the run record: " + cause;
        return 2;
    }
    file.frame = frame;
    plan_.toWrite.task.hasPending = true;
    plan_.toWrite.task.pending = file;
    if (!Save(failure)) {
        unlink(Narrow(staging).c_str());
        return 2;
    }
    if (!ReplaceFile(Narrow(staging), Narrow(plan_.snapshot))) {
        *failure = "cannot write " + Narrow(plan_.snapshot) + ": " + std::strerror(errno) +
                   "; the complete snapshot is kept in " + Narrow(staging);
        return 2;
    }
    FileSystemWriteDone();
    plan_.toWrite.task.hasPending = false;
    plan_.toWrite.task.pending = RecordedFile{};
    plan_.toWrite.hasSnapshot = true;
    plan_.toWrite.snapshot = file;
    return Save(failure) ? 1 : 2;
}

bool RunRecordWriter::Finish(int last, bool snapshotSaved, std::string* line, std::string* failure)
{
    line->clear();
    const int first = plan_.first;
    if (!plan_.mayKeepLater) {
        if (plan_.restoring) {
            // A frame made again came out other than listed: the later files were made
            // from another state, and are no longer listed.
            CutAfter(plan_.toWrite, last);
            *line = "frames " + std::to_string(first) + " to " + std::to_string(last) + " did not all come out as " +
                    Narrow(plan_.record) + " listed them: the run's later files stay, no longer listed";
        }
        // The command is done: given again, it has nothing to do.
        FinishTask(plan_.toWrite);
        return Save(failure);
    }
    // Every frame rewritten came out as the record listed it: the later frames (a
    // farm's later chunks) are still the run's.
    RunRecord kept = plan_.listedBefore;
    if (snapshotSaved) {
        kept.hasSnapshot = true;
        kept.snapshot = plan_.toWrite.snapshot;
    }
    kept.hasTask = true;
    kept.task = plan_.toWrite.task;
    FinishTask(kept);
    RunRecord done = plan_.toWrite;
    FinishTask(done);
    if (kept == done) {
        plan_.toWrite = done;
        return Save(failure);
    }
    std::vector<int> later;
    for (const RecordedFile& f : kept.frames)
        if (f.frame > last) later.push_back(f.frame);
    plan_.toWrite = kept;
    if (!Save(failure)) return false;
    // Said when files of later chunks stay listed, not for their journal lines alone.
    const bool laterFiles =
        kept.frames != done.frames || kept.hasSnapshot != done.hasSnapshot || kept.snapshot != done.snapshot;
    if (!laterFiles) return true;
    *line = std::string(first == last ? "frame " + std::to_string(first)
                                      : "frames " + std::to_string(first) + " to " + std::to_string(last)) +
            " came out as " + Narrow(plan_.record) + " listed " + (first == last ? "it" : "them") +
            ", so it keeps the run's later " +
            (later.empty() ? std::string("snapshot")
                           : later.size() == 1 ? "frame " + Narrow(MakeOutputName(plan_.written, later[0]))
                                               : "frames " + Narrow(MakeOutputName(plan_.written, later.front())) +
                                                     " to " + Narrow(MakeOutputName(plan_.written, later.back())));
    return true;
}

bool RunRecordWriter::FinishStopped(std::string* failure)
{
    FinishTask(plan_.toWrite);
    return Save(failure);
}

}  // namespace simscene
