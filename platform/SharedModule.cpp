#include "platform/SharedModule.h"

#include <dlfcn.h>

namespace {

/// The loader's last error, or a fixed text when it has none.
std::string LoaderError(const char* fallback)
{
    const char* text = dlerror();
    return text ? text : fallback;
}

/// The folder (with its trailing '/') of the object holding this function, "" when the
/// loader cannot say.
std::string OwnFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return "";
    const std::string self = info.dli_fname;
    const size_t slash = self.find_last_of('/');
    return slash == std::string::npos ? "" : self.substr(0, slash + 1);
}

}  // namespace

void* OpenSiblingModule(const char* fileName, std::string& error)
{
    const std::string folder = OwnFolder();
    if (folder.empty()) {
        error = std::string(fileName) + ": the folder of the program's libraries is unknown";
        return nullptr;
    }
    const std::string path = folder + fileName;
    // Bound at once, so a missing symbol fails here and not at the first call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) error = LoaderError((path + ": cannot be opened").c_str());
    return module;
}

void* SiblingModuleSymbol(void* module, const char* name, std::string& error)
{
    dlerror();
    void* symbol = dlsym(module, name);
    if (!symbol) error = LoaderError((std::string(name) + ": not found").c_str());
    return symbol;
}
