// Whether the frames of a run can be written at an output base path (see
// simulation/OutputPath.cpp for why the probe never changes a file).
#pragma once

#include <string>

/// True when `path` names a writable file in a writable folder, or no file yet and
/// one can be created there (tried with a file that never has a name, so that nothing
/// is left however the program ends).
bool OutputPathWritable(const std::wstring& path);
