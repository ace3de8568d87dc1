// The record of a run while the run writes it: the one place that says, before each
// write of the cache, what the run is about to do, and after it, what it did. The
// record is published (its task line) before any file of the cache is replaced or
// removed and before a name a neighbour may share is checked, so that a run killed
// between any two writes leaves a record that lists no file it does not hold, and two
// runs that may write one name each see the other's task.
#pragma once

#include <functional>
#include <string>

#include "tools/kvrsim/SimRunPlan.h"

namespace simscene {

class RunRecordWriter {
public:
    explicit RunRecordWriter(SimRunPlan& plan) : plan_(plan) {}

    /// Publishes the record with the command's task, once; false with the line's text.
    bool Begin(std::string* failure);
    bool Begun() const { return begun_; }

    /// A --yes new run replaces the cache as a whole: the files of the earlier run that
    /// its record listed and this run does not write go (after Begin). False with
    /// `failure` when one cannot be removed; `line` says what went, or is empty.
    bool RemoveEarlierRun(std::string* line, std::string* failure);

    /// Adds a frame the run saved at `path` (and, for a detail run, the base frames it
    /// read) and writes the record.
    bool FrameSaved(const std::wstring& path, int frame, std::string* failure);

    /// Saves the snapshot after `frame` through `save` (which writes the file it is given):
    /// first under its staging name, then, once the record names the new file (size and
    /// CRC) beside the one it lists, in place of the old one, and the record lists the new
    /// one. A kill at any moment leaves a snapshot file that the record names. 1 saved;
    /// 0 `save` failed; 2 the record or the rename failed (`failure` says why).
    int SnapshotSaved(int frame, const std::function<bool(const std::wstring& staging)>& save, std::string* failure);

    /// The command is done (frames plan.first to `last`): its task becomes a done line. When every frame it rewrote
    /// came out as the record listed it, the run's later frames and snapshot (a farm's
    /// later chunks) stay listed; `line` then says so.
    bool Finish(int last, bool snapshotSaved, std::string* line, std::string* failure);

    /// A command whose files were all there, stopped before its record said it was done:
    /// its task in the record the plan read becomes a done line.
    bool FinishStopped(std::string* failure);

private:
    bool Save(std::string* failure);
    bool RecordBaseFrames(int frame, std::string* failure);

    SimRunPlan& plan_;
    bool begun_ = false;
};

}  // namespace simscene
