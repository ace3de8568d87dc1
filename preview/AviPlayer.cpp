// Opening a written movie with the desktop's player.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/WideString.h"
#include "preview/AviWriter.h"

extern char** environ;

namespace {

struct PlayerHook {
    std::mutex lock;
    AviPlayerCallback callback = nullptr;
    void* user = nullptr;
};

PlayerHook& Hook()
{
    static PlayerHook hook;
    return hook;
}

// xdg-open on "./<file name>" in the movie's folder: the name reaches the player as one
// argument, never through a shell.
int SpawnPlayer(const wchar_t* path)
{
    const std::filesystem::path file = ToPath(path);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string argument = "./" + file.filename().string();
    const std::string folderText = folder.string();
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return 0;
    int result = 0;
    if (posix_spawn_file_actions_addchdir_np(&actions, folderText.c_str()) == 0) {
        char program[] = "xdg-open";
        std::string arg = argument;
        char* argv[] = {program, arg.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) == 0) {
            // Reap this child only, without making the caller wait for the player.
            std::thread([pid] {
                int status = 0;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            result = 1;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

}  // namespace

void SetAviPlayerCallback(AviPlayerCallback callback, void* user)
{
    std::lock_guard<std::mutex> guard(Hook().lock);
    Hook().callback = callback;
    Hook().user = user;
}

int PlayAVIFile(const wchar_t* path)
{
    if (!path || !*path)
        return 0;
    AviPlayerCallback callback;
    void* user;
    {
        std::lock_guard<std::mutex> guard(Hook().lock);
        callback = Hook().callback;
        user = Hook().user;
    }
    if (callback)
        return callback(path, user);
    return SpawnPlayer(path);
}
