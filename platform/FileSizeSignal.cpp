/*
 * Sets SIGXFSZ to ignored, so writes past the size limit fail with EFBIG.
 */
#include "platform/FileSizeSignal.h"

#include <signal.h>

void IgnoreFileSizeSignal()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
}
