// The Field3D and OpenVDB format libraries, each opened once, on the first frame of its
// format, from the folder this library was loaded from.
#include <string>

#include "cache/FormatDispatch.h"
#include "platform/SharedModule.h"
#include "platform/WideString.h"

namespace {

/// One format library: its entry, or why there is none.
struct LoadedFormat {
    const ForeignFormatEntry* entry = nullptr;
    std::wstring problem;
};

LoadedFormat Load(const char* fileName, const char* entryName, const wchar_t* formatName)
{
    LoadedFormat loaded;
    std::string error;
    void* module = OpenSiblingModule(fileName, error);
    void* symbol = module ? SiblingModuleSymbol(module, entryName, error) : nullptr;
    if (symbol) {
        using EntryFunction = const ForeignFormatEntry* (*)();
        const ForeignFormatEntry* entry = reinterpret_cast<EntryFunction>(symbol)();
        // A library left from another build would call with another layout.
        if (entry && entry->size == sizeof(ForeignFormatEntry)) {
            loaded.entry = entry;
            return loaded;
        }
        error = std::string(fileName) + ": built for another version of this program";
    }
    loaded.problem = std::wstring(L"the ") + formatName + L" format library cannot be loaded: " + WidenBytes(error);
    return loaded;
}

/// The format's library, loaded by the first caller; later and concurrent callers wait
/// for that load and share its result.
const LoadedFormat& Loaded(CacheFormat format)
{
    if (format == CacheFormat::Field3D) {
        static const LoadedFormat f3d = Load(KVR_F3D_MODULE, KVR_F3D_ENTRY_NAME, L"Field3D");
        return f3d;
    }
    static const LoadedFormat vdb = Load(KVR_VDB_MODULE, KVR_VDB_ENTRY_NAME, L"OpenVDB");
    return vdb;
}

}  // namespace

const ForeignFormatEntry* ForeignFormatOf(CacheFormat format)
{
    return format == CacheFormat::Native ? nullptr : Loaded(format).entry;
}

std::wstring ForeignFormatProblem(CacheFormat format)
{
    return format == CacheFormat::Native ? std::wstring() : Loaded(format).problem;
}
