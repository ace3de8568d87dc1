// Every GL test runs headless on two rasteriser threads, whatever the shell had set:
// the context must never depend on a display server.
#include <cstdlib>

namespace KVR_UNITY_ID {

struct HeadlessEnvironment {
    HeadlessEnvironment()
    {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("LP_NUM_THREADS", "2", 1);
    }
};

const HeadlessEnvironment g_headless;

}  // namespace KVR_UNITY_ID
