// kvrconvert: converts voxel caches between the native, Field3D and OpenVDB formats.
#include <string>
#include <vector>

#include "converter/Console.h"
#include "converter/Convert.h"
#include "platform/FileSizeSignal.h"
#include "platform/StopSignalEnd.h"
#include "platform/WideString.h"

int main(int argc, char** argv)
{
    IgnoreFileSizeSignal();
    // Before any thread starts: a stop signal ends the program without its temporaries.
    EndAtStopSignals();
    InitLocale();
    std::vector<std::wstring> args;
    args.reserve(argc > 0 ? static_cast<size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) args.push_back(WidenArg(argv[i]));
    StdoutConsole console;
    return RunConverter(args, console);
}
