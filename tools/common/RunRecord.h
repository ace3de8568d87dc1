// The record of a simulation run: what shaped its frames (the container's cells, the
// voxel size, the scene, the skipped stages, every setting, the Extra Detail factor),
// kept as a small text file beside the cache so that a run going on from its frames
// or snapshot builds the same scene without the first command line.
//
// The file is BASE with ".kvrun" appended (p_.kvc.kvrun beside p_0001.kvc), so that
// caches of one name in several formats (p_.kvc, p_.vdb) keep records of their own;
// one "key value" line each, '#' starting a comment:
//
//     # kvrsim run record
//     version 1
//     cache p_.kvc
//     scene plume
//     cells 24 24 40
//     voxel 1
//     factor 1
//     skip none
//     set eigMode=1
//
// `cells` and `voxel` are those of the base container (an Extra Detail run's grid is
// `factor` times finer); `cache` is the frames' base name, so that a record copied or
// renamed away from its frames is not taken for another cache's. Settings are kept in
// the order they were given; a later line of the same name wins, as on the command line.
#pragma once

#include <string>
#include <vector>

#include "tools/common/ToolOptions.h"

namespace simscene {

/// The only scene kvrsim builds: the generated plume of SimScene.h.
inline constexpr const char* kPlumeScene = "plume";

struct RunRecord {
    std::string cache;                  ///< file name of the frames' base (p_.kvc)
    std::string scene = kPlumeScene;
    int cells[3] = {48, 48, 64};
    float voxel = 1.0f;
    float factor = 1.0f;                ///< 1 for a base run
    unsigned skip = 0;                  ///< bits of tooloptions::kSkipNames
    tooloptions::SettingList settings;

    bool operator==(const RunRecord&) const = default;
};

/// The record of the frames of a base path: the path with ".kvrun" appended.
std::wstring RecordBeside(const std::wstring& base);

/// The base path of the frames a frame file belongs to (o/p_0013.kvc: o/p_.kvc); a
/// snapshot path (o/p_.kvs) stays as it is.
std::wstring CacheBaseOf(const std::wstring& file);

/// Reads the record at `path`. 1 read, 0 there is none, -1 unreadable or damaged
/// (`cause` says why).
int ReadRunRecord(const std::wstring& path, RunRecord* record, std::string* cause);

/// Writes the record through a temporary renamed over `path`; false with `cause`.
bool WriteRunRecord(const std::wstring& path, const RunRecord& record, std::string* cause);

/// The record's text, as WriteRunRecord writes it.
std::string RunRecordText(const RunRecord& record);

/// "24 x 24 x 40 cells of 1".
std::string GridText(const int cells[3], float voxel);

/// A float in the shortest text that reads back as the same float.
std::string ShortFloat(float value);

/// "forces,burn" or "none".
std::string SkipText(unsigned skip);

}  // namespace simscene
