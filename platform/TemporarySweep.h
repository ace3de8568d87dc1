// Removing what a writer that is gone left behind.
//
// A writer killed between making its temporary and renaming it (SIGKILL, a farm's hard
// stop, a power cut) leaves a hidden ".<name>.tmp-XXXXXX" as large as the file beside
// the output, and nothing else would ever remove it. A program sweeps the temporaries of
// its own output names before its first write to them: it removes each one whose
// writer's lock can be had (AtomicFile.h), and leaves every one a live writer still
// holds, in this process or any other. Only regular files are ever opened or removed: a
// folder, a link, a named pipe or a device of a matching name is left as it is, without
// waiting on it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/FunctionRef.h"

/// Removes the entry `name` of the open folder `folderFd` when it is a regular file whose
/// writer is gone (its lock can be had); true when it was removed. The name is not
/// checked against the temporaries' form: the caller chose it.
KVR_API bool RemoveAbandonedTemporary(int folderFd, const char* name);

/// Removes, in `folder`, the temporaries of the file names that `owns` accepts whose
/// writers are gone: entries ".NAME.tmp-XXXXXX" (as AtomicFileWriter names them), NAME
/// taken whole. A NAME of kAtomicTempNameBytes bytes or more was cut and may be the start
/// of another file's name: such a temporary stays. The folder is listed once. Returns
/// the paths removed.
KVR_API std::vector<std::filesystem::path> SweepTemporaries(const std::filesystem::path& folder,
                                                            FunctionRef<bool(std::string_view name)> owns);

/// Sweeps the temporaries of one output, where its writer makes them: beside the file
/// its symbolic links name (AtomicFileDestination). Returns the paths removed.
KVR_API std::vector<std::filesystem::path> SweepTemporariesOf(const std::filesystem::path& target);

/// The sweeps of a program that writes many outputs, one by one (the frames of a
/// series): each folder is listed once, on its first output, and the temporaries found
/// there are remembered by the name they are for, so that a run over many frames of a
/// large folder does not list it for every frame. Whether a writer is gone is asked of
/// each temporary when its output's turn comes.
class KVR_API TemporarySweep {
public:
    /// As SweepTemporariesOf(target).
    std::vector<std::filesystem::path> Of(const std::filesystem::path& target);

private:
    /// The temporaries' entry names in each folder listed, by the output name they hold.
    std::map<std::filesystem::path, std::multimap<std::string, std::string>> folders_;
};
