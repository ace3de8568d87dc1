// The converter's frame loop: load every frame of the input cache and save it under
// the output name.
#pragma once

#include <string>
#include <vector>

#include "converter/CommandLine.h"
#include "converter/Console.h"

class BaseVoxelFlow;

/// Exit codes of kvrconvert.
enum ConvertExit : int {
    kExitOk = 0,           ///< converted (or printed the usage text for "-?")
    kExitFailed = 1,       ///< a header load, frame load or save failed, or no object
    kExitBadCommand = 2,   ///< "-i" or "-o" missing, or an invalid range
};

/// The whole program after the arguments are decoded (without the program name).
int RunConverter(const std::vector<std::wstring>& args, Console& console);

/// Converts the frames of a valid request on an existing object; prints the frame
/// lines and the first error line. Returns an exit code.
int ConvertFrames(const ConvertRequest& request, BaseVoxelFlow& object, Console& console);
