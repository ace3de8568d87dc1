// A structural check of an OpenVDB file before the library reads it.
//
// The library trusts the lengths and offsets it reads: a cut or damaged file makes it
// allocate strings as long as whatever bytes it finds, read past the end for a long
// time, or decode a leaf buffer past its end because of one changed size field. This
// check walks the header, the file metadata and the grid descriptors, and then, for
// every grid of a type whose voxels the readers decode, the grid's transform, its tree
// topology and its buffers as the format lays them out, proving that every length,
// offset and stored buffer size agrees with the node it belongs to and lies inside the
// grid, before the library is given the file. It decodes no voxel data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Export.h"

/// What the walk of one grid found.
struct VdbGridWalk {
    /// The grid's unique name as stored: its name, with a numbered suffix after the
    /// first grid of a name (such grids are never matched, so never decoded).
    std::string name;
    bool walked = false;     ///< its tree was walked (a type the readers decode, not an instance)
    bool anyActive = false;  ///< it holds at least one active voxel or tile
    /// Index box of its active voxels and tiles, inclusive, when anyActive.
    int64_t lo[3] = {};
    int64_t hi[3] = {};
};

/// The result of a check: empty `error` when the file passed.
struct VdbFileWalk {
    std::string error;  ///< why the file was refused, in a few words
    std::vector<VdbGridWalk> grids;
};

/// Checks the file at `path`, which must be a regular file (a named pipe or a device is
/// refused without being waited on). True when the header, metadata, descriptors and
/// the trees and buffers of the decodable grids are consistent with the file's size.
/// Files older than format 222 and files without grid offsets (written as a stream)
/// are refused.
KVR_API bool CheckVdbFile(const std::string& path, VdbFileWalk* out);
/// CheckVdbFile reading the file through a window of `windowBytes` bytes (CheckVdbFile
/// takes 512 KiB); the answer does not depend on the window.
KVR_API bool CheckVdbFileThroughWindow(const std::string& path, size_t windowBytes, VdbFileWalk* out);
/// The same over bytes in memory.
KVR_API bool CheckVdbBytes(const uint8_t* data, size_t size, VdbFileWalk* out);

/// CheckVdbFile without the details.
KVR_API bool CheckVdbFileStructure(const std::string& path);
/// CheckVdbBytes without the details.
KVR_API bool CheckVdbBytesStructure(const uint8_t* data, size_t size);
