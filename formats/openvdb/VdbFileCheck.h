// A structural check of an OpenVDB file before the library reads it.
//
// The library trusts the lengths and offsets it reads: a cut or damaged file makes it
// allocate strings as long as whatever bytes it finds and read past the end for a long
// time. This check walks the header, the file metadata and the grid descriptors,
// proving that every length and offset lies inside the file, before the library is
// given the file. It reads no voxel data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Export.h"

/// True when the file's header, metadata and grid descriptors are consistent with its
/// size. Files older than format 211 and files without grid offsets (written as a
/// stream) are refused.
KVR_API bool CheckVdbFileStructure(const std::string& path);
/// The same over bytes in memory.
KVR_API bool CheckVdbBytesStructure(const uint8_t* data, size_t size);
