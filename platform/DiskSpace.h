// Free space of the file system that holds a folder or file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/Export.h"

/// Bytes an unprivileged process may still write on the file system of `dirOrFile`:
/// the folder itself when it is one, else the folder the path lies in (which must
/// exist; the file need not). Empty when the file system cannot be asked.
KVR_API std::optional<uint64_t> FreeDiskBytes(const std::filesystem::path& dirOrFile);
