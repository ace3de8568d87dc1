// Opening a shared library of this system at run time, from the folder this library was
// loaded from: the parts that bring large libraries of their own (OpenVDB, HDF5) are
// loaded only when a frame needs them, so programs that never touch them start fast.
#pragma once

#include <string>

/// Opens `fileName` from the folder of the library holding this code, with its symbols
/// kept to itself, and returns the handle; null with `error` set to the loader's reason
/// (which names the file) when it cannot be opened. Thread-safe; a library already in the
/// process (linked or opened before) is returned, never loaded twice. Never closed.
void* OpenSiblingModule(const char* fileName, std::string& error);

/// The address of `name` in a module from OpenSiblingModule; null with `error` set when
/// it has no such symbol.
void* SiblingModuleSymbol(void* module, const char* name, std::string& error);
