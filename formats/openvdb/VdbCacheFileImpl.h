// Inside of VDBCacheFile, for the three files that talk to the OpenVDB library: the
// file object, its grid names and types, typed metadata lookups and grid-type queries.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>

#include "formats/openvdb/VdbCacheFile.h"
#include "formats/openvdb/VdbFileCheck.h"

class CommitQueue;

struct VDBCacheFile::Impl {
    std::string path;
    VDBChannelTable table;
    bool hasTable = false;
    bool writeMode = false;
    std::unique_ptr<openvdb::io::File> file;
    /// Grid names in file order, each once.
    std::vector<std::string> gridNames;
    /// Grid type by name; empty for a grid whose type this build cannot read.
    std::map<std::string, std::string> gridTypes;
    /// What the structural check found of each grid, by name (the first grid of a name,
    /// the one the library reads by that name).
    std::map<std::string, VdbGridWalk> walks;
    SimulationHost* log = nullptr;
    /// errno of the last WriteFrame's failed file, 0 when none (see WriteErrno).
    int writeErrno = 0;
    /// Where WriteFrame hands its file's commit; null: it commits before it returns.
    CommitQueue* commits = nullptr;

    bool IsOpen() const { return file && file->isOpen(); }
    bool Usable() const { return hasTable && !table.empty() && !writeMode && IsOpen(); }
    bool HasGrid(const std::string& name) const { return gridTypes.count(name) != 0; }
    /// The type of a grid that can be read, or empty.
    std::string TypeOf(const std::string& name) const
    {
        const auto it = gridTypes.find(name);
        return it == gridTypes.end() ? std::string() : it->second;
    }
    /// The check's walk of a grid whose voxels may be decoded, or null: a grid whose tree
    /// was not walked is never decoded.
    const VdbGridWalk* Walk(const std::string& name) const
    {
        const auto it = walks.find(name);
        return it == walks.end() || !it->second.walked ? nullptr : &it->second;
    }
    /// The file's metadata, or null (never throws).
    openvdb::MetaMap::Ptr FileMeta() const;
    void Log(const std::wstring& text) const;
};

/// The library's registries, once per process.
void InitializeOpenVdbOnce();

// Typed metadata lookups: true with the value when the key exists with exactly this
// type; false (value untouched) when missing, of another type, or the library throws.
bool VDBGetMetaInt(const openvdb::MetaMap& m, const std::string& key, int32_t* value);
bool VDBGetMetaFloat(const openvdb::MetaMap& m, const std::string& key, float* value);
bool VDBGetMetaVec3i(const openvdb::MetaMap& m, const std::string& key, int32_t value[3]);
bool VDBGetMetaVec3s(const openvdb::MetaMap& m, const std::string& key, float value[3]);
bool VDBGetMetaString(const openvdb::MetaMap& m, const std::string& key, std::string* value);
bool VDBGetMetaBool(const openvdb::MetaMap& m, const std::string& key, uint8_t* value);

// Grid-type queries by type name: the seven types the caches read.
int VDBGridComponentSize(const std::string& gridType);
int VDBGridComponentCount(const std::string& gridType);
bool VDBGridIntegerData(const std::string& gridType);
