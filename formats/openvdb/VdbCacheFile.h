// One OpenVDB file for one operation: the channel table that says which grid belongs
// to which channel, the library's file object and the names of the grids in it.
//
// The writer and the readers make one on the stack per call. Every exception of the
// library is caught inside and answered with a small integer; nothing it throws
// reaches the caller. The library's headers stay behind this class (they compile
// slowly), so only the few files that build or decode grids include them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/ChannelMask.h"
#include "formats/openvdb/VdbFrame.h"
#include "platform/Export.h"

class CommitQueue;
class SimulationHost;

class KVR_API VDBCacheFile {
public:
    VDBCacheFile();
    ~VDBCacheFile();
    VDBCacheFile(const VDBCacheFile&) = delete;
    VDBCacheFile& operator=(const VDBCacheFile&) = delete;

    /// Opens a file of any layout with a table built from its grids; false (and closed)
    /// when the file cannot be read or holds no grid of a supported type.
    bool OpenRead(const std::string& path, SimulationHost* log = nullptr);
    /// With the caller's table: for reading (the file is opened now) or for writing
    /// (nothing is opened: WriteFrame creates the file).
    void Open(const std::string& path, const VDBChannelTable& table, bool writeMode, SimulationHost* log = nullptr);
    /// May run more than once; afterwards the object is unusable.
    void Close();
    /// Replaces the table of a file open for reading by OpenRead: the state Open with
    /// this (non-empty) table gives, without checking and opening the file again. False
    /// (nothing changed) when no file is open for reading.
    bool UseTable(const VDBChannelTable& table);

    /// A table with descriptors, not a write object, and the file open.
    bool UsableForReading() const;
    const VDBChannelTable& Table() const;

    /// 1 write mode or no table, 2 file not open, 4 the library threw, else 0.
    int BuildChannelTable();
    /// The table's descriptors without codes (empty unless open or writing).
    VDBChannelTable GetChannelTable() const;
    /// 1 own key, 2 "creator" begins with "Houdini", 0 other or unusable.
    int GetFileKind() const;
    /// "KVRVDBVersion" whatever its value, or 3 when missing or unusable.
    int GetVersion() const;
    /// "KVRVDBVersion" is an int32 from 1 to 3.
    bool HasOwnVersion() const;
    /// The file states its channel grids ("KVRVDBChannels", of any type): only own files
    /// written since the statement was added do.
    bool StatesChannels() const;
    /// 0 with "Step", 4 with 0 when missing, 1 (untouched) when unusable.
    int GetStep(int32_t* step) const;
    /// ORs the mask bit of every valid table entry whose grid is in the file: 0, 1
    /// unusable, 4 the library threw.
    int GetChannelMask(ChannelMask* mask) const;
    bool IsValidChannel(size_t index) const;
    bool ValidateChannelTable() const;

    /// Writes the frame: 0 written, 1 not a write object with a table, 4 the library
    /// threw or the file could not be completed (the old file then stays).
    int WriteFrame(const VDBFrameHeader& header);
    /// Makes WriteFrame hand its file's commit to `queue` (see CommitQueue): 0 then
    /// means the file is complete and handed over. Null: it commits before it returns.
    void CommitThrough(CommitQueue* queue);
    /// After a WriteFrame that failed: the system's error that stopped the file (errno:
    /// EFBIG, EDQUOT, ENOSPC, ...); 0 when the failure was none of the system's.
    int WriteErrno() const;

    /// Geometry, simulation values and the wanted channels: 0 read, 1 unusable, 3 out of
    /// memory, 4 a channel could not be read, 5 the geometry is missing or refused. An
    /// own file (by its version or its statement of channels) is refused with 5 for a
    /// "Step" outside -1 to 9,999,999 or a statement without a version of its own, and
    /// with 4 when it states a channel grid it does not hold as one the readers decode
    /// (a name or type changed by damage reads as another grid), wanted or not.
    int ReadHeader(VDBFrameHeader& header, ChannelMask wanted, float fallbackSpacing, bool ownFile);
    /// The geometry alone: 0, 1, 4 (the file could not be read, or as ReadHeader) or 5
    /// (as ReadHeader).
    int ReadHeaderOnly(float fallbackSpacing, VDBFrameHeader& geometry);
    /// The wanted channels into the header's slots: 0, 1 unusable or invalid table, 3
    /// out of memory, 4 a channel's grid could not be decoded.
    int ReadChannels(VDBFrameHeader& header, ChannelMask wanted, bool ownFile);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/// The file holds "KVRVDBVersion" as an int32 from 1 to 3 and a supported grid.
KVR_API bool IsKavoraCacheVDB(const std::string& path);

/// -1 the library cannot open the file, 1 an own file (a version of its own, or the
/// statement of its channels that only own files carry), 0 any other readable file. A
/// file refused as damaged or not a regular file is logged to `log` with the cause.
/// With `opened`, a file read through a table of its grids is left open there (for
/// UseTable), so that a load checks and opens it once; otherwise `opened` is closed.
KVR_API int ProbeVdbFile(const std::string& path, SimulationHost* log = nullptr, VDBCacheFile* opened = nullptr);
