// Opening input files that must be plain files.
//
// A cache path may name something that is not a file at all: a folder, a named pipe
// with nobody writing to it, a device, a socket. Reading such a thing either fails in
// odd ways or blocks forever (a pipe without a writer). Every reader of cache files
// opens through OpenRegularFile, which refuses them all as if the file were missing
// and never blocks: the open does not wait for a pipe's writer, and the kind of file is
// checked on the opened descriptor, so a path swapped between the check and the read
// cannot slip through.
#pragma once

#include <cstdio>
#include <filesystem>

#include "platform/Export.h"

/// The file at `path` (links followed) opened for binary reading, or null with errno
/// set: the open's own error, or EISDIR for a folder and ENODEV for anything else that
/// is not a regular file.
KVR_API FILE* OpenRegularFile(const std::filesystem::path& path);

/// Whether `path` names a regular file that opens for reading now.
KVR_API bool RegularFileOpens(const std::filesystem::path& path);
