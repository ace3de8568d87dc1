// The files a simulation run reads and writes, as its record and the file system say:
// which frames of a base path exist, which files of a folder belong to the other caches
// beside it, and whether two paths name the same file (links and spellings such as
// "./" resolved), so that a run never replaces what it reads, never takes a
// neighbour's file for its own and never replaces a finished cache by surprise.
//
// Names alone cannot say whose a file is: frame names are a base plus at least four
// digits, so "pyro20001.kvc" is frame 1 of pyro2.kvc and frame 20001 of pyro.kvc, and
// the snapshot of p_.kvc, p_.vdb and p_.f3d is one name, p_.kvs. A file is a cache's
// when that cache's record lists it, or when another run is writing that cache now.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tools/common/CacheFiles.h"
#include "tools/kvrsim/RunRecord.h"

namespace simscene {

/// Another cache in a run's folder.
struct OtherCache {
    std::wstring base;          ///< its base path (m/pyro2.kvc)
    std::wstring record;        ///< its record's path (m/pyro2.kvc.kvrun)
    bool hasRecord = false;     ///< a record is there (read, or damaged)
    bool listsFiles = false;    ///< the record was read and lists its files
    bool held = false;          ///< another run holds its lock: it is being written now
    RunRecord read;             ///< the record, when listsFiles
    std::wstring name, ending;  ///< its frames' names: name, digits, ending (pyro2, .kvc)
};

/// The other caches of a run's folder, read once: their records (BASE.kvrun) and the
/// locks other runs hold (BASE.lock).
class FolderCaches {
public:
    FolderCaches() = default;
    /// The caches beside the cache `own` (a base path), `own` itself left out. With
    /// `names`, only what can name a file of `own` is read, for Owner asked of `own`'s
    /// names alone: the records of caches whose names can be `own`'s (pyro2.kvc beside
    /// pyro.kvc, p_.vdb's snapshot beside p_.kvc), and of those the frames whose file
    /// names are in `names` (the files of the folder a run may count, remove or clean
    /// up). Without, every record whole.
    explicit FolderCaches(const std::wstring& own, const std::set<std::wstring>* names = nullptr);

    /// The cache that claims the file of the folder whose name (no folder) is
    /// `fileName`, or null. A cache claims the files its record lists (frames and
    /// snapshot); a cache whose record lists no files (version 1) or cannot be read, or
    /// that another run is writing, claims every name of its frames. (A snapshot being
    /// written is guarded by the snapshot's own lock.)
    const OtherCache* Owner(const std::wstring& fileName) const { return Owner(fileName, nullptr); }
    /// As above; `byNameOnly` tells a claim that no list or lock backs (a record that
    /// lists no files), which the file's own cache's record, listing it, outweighs.
    const OtherCache* Owner(const std::wstring& fileName, bool* byNameOnly) const;

    /// Why `fileName` is the other cache's, for a line: "frame 1 of m/pyro2.kvc
    /// (recorded in m/pyro2.kvc.kvrun)", "the snapshot of m/smoke_.kvc (...)", or
    /// "... , which another kvrsim is writing". Empty when no cache claims it.
    std::string Whose(const std::wstring& fileName) const;

private:
    std::vector<OtherCache> caches_;
};

/// Whether the cache's record names a new snapshot as being put in place (a run of it
/// was stopped between its staged file and its record): the snapshot's name and its
/// staged file are that cache's.
bool StagesSnapshot(const OtherCache& cache);

/// The files of one run, made once from its plan and the records beside it: the
/// frames it writes, its snapshot, record and lock, the files its own record lists,
/// the frames of its name that lie there, and the caches beside it. Refusals, removals,
/// the cleanup after a killed run and the checks of a resume read this one value.
struct RunFiles {
    std::wstring base;      ///< the cache written (o/p_.kvc)
    std::wstring snapshot;  ///< o/p_.kvs
    std::wstring record;    ///< o/p_.kvc.kvrun
    int first = 0, last = -1;     ///< the frames the run writes
    bool writesSnapshot = false;  ///< --snapshot-at
    bool hasRecord = false;       ///< its own record was read
    RunRecord own;                ///< that record
    FolderCaches others;
    std::string folder;  ///< the folder of `base`, as the system takes it ("." for none); set by Read
    /// Every frame of `base` that lies in its folder and that no other cache claims,
    /// in increasing order.
    std::vector<int> existing;
    /// Frames of `base` that lie there but another cache claims, in increasing order:
    /// never this run's to count, remove, go on from or write over.
    std::vector<int> claimed;

    /// Reads the folder of `base` once (its other caches, then its frames); `own` and
    /// `hasRecord` are read first.
    void Read();

    /// Whether the own record lists the file of frame `frame` (snapshot: the snapshot)
    /// at the size it has on disk.
    bool ListsAsItIs(int frame, bool snapshot) const;
};

/// Just before a run saves `path` (a frame of its cache `own`): whether another cache of
/// the folder may write or hold that name now, read afresh rather than from the run's
/// start (a neighbour may have started since): pyro20001.kvc, frame 20001 of pyro.kvc,
/// is frame 1 of pyro2.kvc. Empty when none; else why, for a line ("... is also frame 1
/// of m/pyro2.kvc, which another kvrsim is writing now").
class NeighbourRecords;
std::string NameTakenByAnother(const std::wstring& own, const std::wstring& path,
                               NeighbourRecords* records = nullptr);

/// The neighbours' records that NameTakenByAnother reads before each save, kept while a
/// run lasts: one is read again only when its file changed (another file, size or time),
/// so a large neighbour record costs one read, not one per frame. Of its frame lines
/// only the numbers are kept.
class NeighbourRecords {
public:
    /// As ReadRunRecord, with of the `frame` lines only the one of `frame` kept.
    int Read(const std::wstring& path, int frame, RunRecord* record, std::string* cause);

private:
    struct Kept {
        unsigned long long device = 0, inode = 0;
        long long size = -1, seconds = 0, nanoseconds = 0;
        int read = 0;
        std::string cause;
        RunRecord record;         ///< without its frame lines
        std::vector<int> frames;  ///< the frames it lists, increasing
    };
    std::vector<std::pair<std::wstring, Kept>> kept_;
};

/// Where a new snapshot is saved before it takes the snapshot's name: a hidden name beside
/// it (".p_.kvs.new" for p_.kvs), so that the record can name the new file, by size and
/// CRC, before it replaces the one listed; after a kill either file is known as the run's.
std::wstring SnapshotStaging(const std::wstring& snapshot);

/// Removes the temporaries that an ended-by-force writer left of the run's own files:
/// files named ".NAME.tmp-XXXXXX" in its folder (as platform/AtomicFile.cpp names them)
/// where NAME is, whole, a frame the run writes or its record lists, the record, or
/// (when `snapshotHeld`, the run holding the snapshot's lock) the snapshot, and no
/// other cache claims NAME; with the snapshot's lock held, also a new snapshot that was
/// never put in place (SnapshotStaging) and its temporaries. A temporary whose name was cut (NAME of 200 bytes or more)
/// cannot be told from another file's, and stays. Only regular files whose writer is gone
/// are removed (RemoveAbandonedTemporary: a live writer's, of any program, stays; links
/// are never followed); the folder is listed once. Call it while holding the RunLock of
/// `files.base`. Returns the paths removed.
std::vector<std::wstring> RemoveLeftTemporaries(const RunFiles& files, bool snapshotHeld);

}  // namespace simscene
