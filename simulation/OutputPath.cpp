// The output-path test of the simulation start: the folder of a path, the probe that
// tells whether frames can be written there, and the dialog that asks for another
// path when they cannot.
//
// The probe never changes what is on disk: an existing file at the base path (a
// user's file that happens to have the name) is only tested for write access, and for
// a missing one the folder is asked for a file without a name, which vanishes with its
// descriptor. A probe that created the name and removed it again would leave the name
// behind when the program is ended between the two (a second Ctrl-C).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "simulation/OutputPathProbe.h"

int GetDirectoryOfPath(wchar_t* out, const wchar_t* path)
{
    if (out == nullptr || path == nullptr || path[0] == L'\0') return 0;
    const size_t length = std::wcslen(path);
    if (length > static_cast<size_t>(kStartPathChars)) return 0;
    const std::wstring_view view(path, length);
    const size_t slash = view.rfind(L'/');
    const size_t keep = slash == std::wstring_view::npos ? 0 : slash + 1;
    // A folder of 260 characters leaves no room for its null (and names no file).
    if (keep >= static_cast<size_t>(kStartPathChars)) return 0;
    std::wmemcpy(out, path, keep);
    out[keep] = L'\0';
    return 1;
}

bool OutputPathWritable(const std::wstring& path)
{
    if (path.empty()) return false;
    const std::string bytes = NarrowPath(path);
    if (bytes.back() == '/') return false;  // a folder's name, no file's
    // The frames and their temporaries are written beside the base path.
    const size_t slash = bytes.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : bytes.substr(0, slash);
    struct stat info {};
    if (stat(bytes.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return false;
        return access(bytes.c_str(), W_OK) == 0 && access(folder.c_str(), W_OK | X_OK) == 0;
    }
    // A name too long, a file where a folder should be: no frame can be written there.
    if (errno != ENOENT) return false;
    const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    // A file system without unnamed files: ask for the folder's permissions instead
    // (a read-only mount answers no as well).
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return access(folder.c_str(), W_OK | X_OK) == 0;
    return false;
}

int SmokeDynamicsMem::AskOutputPath(wchar_t* path, SimulationStartPaths* paths, bool silent)
{
    if (path == nullptr) return 0;
    wchar_t folder[kStartPathChars + 1];
    if (GetDirectoryOfPath(folder, path) && folder[0] != L'\0') {
        // The folder is probed again whether this call made it or found it: another
        // run started at the same moment may have made it between the caller's probe
        // and this call, and that folder is as good as one made here. A folder that was
        // there all along fails the probe again and is asked about below.
        std::error_code error;
        std::filesystem::create_directories(ToPath(folder), error);
        if (!error && OutputPathWritable(path)) return 1;
        // What kept a missing folder from being made is the cause the host names: the
        // path would only show it missing. Something else standing at a folder's name
        // (EEXIST) the path names better ("Not a directory").
        if (error && error != std::errc::file_exists) {
            ioFailure = IoFailure::WriteFailed;
            ioErrno = error.value();
        }
    }
    if (silent) return 0;

    OpenFileRequest request;
    request.title = L"Kavora Output Directory";
    request.filters = {{L"Kavora Output (*.kvc)", L"*.kvc"},
                       {L"Field3D Output (*.f3d)", L"*.f3d"},
                       {L"OpenVDB Output (*.vdb)", L"*.vdb"}};
    request.defaultExtension = L"kvc";
    if (host) {
        const wchar_t* initial = host->GetDefaultOutputDirectory();
        if (initial) request.initialFile = initial;
    }
    request.pathMustExist = true;
    if (!openFileHandler) return 0;
    const std::optional<std::wstring> answer = openFileHandler(request);
    if (!answer) return 0;

    // Frame numbers follow an underscore: smoke.kvc becomes smoke_.kvc. A name too short
    // to have an extension, or one that no longer fits the host's buffer, is refused.
    std::wstring chosen = *answer;
    if (chosen.size() < 5) return 0;
    if (chosen[chosen.size() - 5] != L'_') chosen.insert(chosen.size() - 4, 1, L'_');
    if (chosen.size() > 255) return 0;
    std::wmemcpy(path, chosen.c_str(), chosen.size() + 1);

    if (host) {
        if (std::vector<vfChannelInfo>* mapping = host->GetChannelMapping()) mapping->clear();
    }
    if (paths) paths->outputFrameMark = INT32_MIN;
    ClearIoFailure();  // the folder that could not be made is no longer the output's
    return 1;
}

void SetOpenFileHandler(BaseVoxelFlow* object, OpenFileHandler handler)
{
    auto* sim = dynamic_cast<SmokeDynamicsMem*>(object);
    if (sim == nullptr) return;
    sim->openFileHandler = std::move(handler);
}
