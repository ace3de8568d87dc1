/* Preloaded into a program (LD_PRELOAD), sends the program the signal numbered by
 * KVR_TEST_SIGNAL_AT_START as the libraries are initialised: after the program's own
 * first code (its .preinit_array), before its main. The moment a signal from outside
 * meets a program that has only just been started. */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void SignalAtStart(void)
{
    const char* number = getenv("KVR_TEST_SIGNAL_AT_START");
    if (number != NULL && atoi(number) > 0) kill(getpid(), atoi(number));
}
