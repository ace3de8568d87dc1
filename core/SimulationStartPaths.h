// What a host hands to the simulation start besides the settings: the files a
// snapshot start or a continue reads, and the open-file dialog the start may show.
//
// A host builds against this header. The record's layout is fixed (hosts keep it in
// their own settings blocks); the dialog is not an operation of the host table but a
// handler the host installs on the object, so that a host without a user interface
// (a command-line tool, a test) simply installs none and every dialog gives up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Export.h"

class BaseVoxelFlow;

/// Wide characters of each path of SimulationStartPaths, the terminating null included.
constexpr int kStartPathChars = 260;

/// Read and written by SmokeDynamicsMem::StartSimulation.
struct SimulationStartPaths {
    /// Snapshot or cache file of the "from snapshot" mode. The start writes the file
    /// chosen in its dialog back here, or an empty string when the user gives up.
    wchar_t snapshotPath[kStartPathChars] = {};
    /// File to continue from when continueSource is 0.
    wchar_t continuePath[kStartPathChars] = {};
    /// Set to INT32_MIN (only the sign bit) when the user picks a new output path.
    int32_t outputFrameMark = 0;
    int32_t unused[2] = {};
    /// 0: continuePath (empty: the snapshot next to the output); 1: the output cache
    /// frame of the continue time; anything else: the snapshot next to the output.
    int32_t continueSource = 0;
};

static_assert(offsetof(SimulationStartPaths, continuePath) == kStartPathChars * sizeof(wchar_t));
static_assert(offsetof(SimulationStartPaths, outputFrameMark) == 2 * kStartPathChars * sizeof(wchar_t));
static_assert(offsetof(SimulationStartPaths, continueSource) == 2 * kStartPathChars * sizeof(wchar_t) + 12);

/// What an open-file dialog asks for.
struct OpenFileRequest {
    std::wstring title;
    /// (description, pattern) pairs, e.g. ("Kavora Output (*.kvc)", "*.kvc").
    std::vector<std::pair<std::wstring, std::wstring>> filters;
    std::wstring defaultExtension;  ///< without the dot
    std::wstring initialFile;       ///< the file or folder the dialog opens on
    bool fileMustExist = false;
    bool pathMustExist = false;
};

/// The chosen path, or nothing when the user gave up.
using OpenFileHandler = std::function<std::optional<std::wstring>(const OpenFileRequest&)>;

/// Installs the dialog of a voxel-flow object (an empty handler removes it: every
/// dialog then gives up). Null objects are ignored.
KVR_API void SetOpenFileHandler(BaseVoxelFlow* object, OpenFileHandler handler);

/// Writes the folder of `path` (file name and extension dropped, trailing '/' kept)
/// into `out`, which must hold kStartPathChars wide characters; an empty string for a
/// path without a folder. 0 (out untouched) for a null or empty path or one of more
/// than 260 characters, else 1.
KVR_API int GetDirectoryOfPath(wchar_t* out, const wchar_t* path);
