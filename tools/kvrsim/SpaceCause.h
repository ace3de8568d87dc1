// Why a frame or snapshot could not be written for lack of room: a save only reports
// that it failed, and on a full disk the farm user needs to know which folder to clear
// and by how much.
#pragma once

#include <cstdint>
#include <string>

namespace simscene {

/// Why a file of about `needed` bytes cannot be written at `path` for lack of space: "no space left on
/// FOLDER, X free, the WHAT needs about Y" (WHAT: "frame", "snapshot"; FOLDER: the folder of `path` as
/// given, "./" when it has none; sizes as "1.2 MB", "850 KB", "3.4 GB", decimal units, one decimal),
/// when the file system holding path's folder (statvfs, f_bavail * f_frsize: what an unprivileged
/// writer may use) has less than `needed` free; empty when it has enough or cannot be asked.
std::string SpaceCause(const std::wstring& path, const char* what, uint64_t needed);

/// "1.2 MB": the size as SpaceCause writes it. Below 1000 bytes the count itself ("999 B");
/// above, the largest decimal unit with at least one of it (KB, MB, GB, TB, PB, EB),
/// rounded half up to one decimal, which is left out when it is 0 ("850 KB", "1 MB").
std::string ByteText(uint64_t bytes);

}  // namespace simscene
