// A test fault for what a power cut or a preempted farm node does to a program that
// writes files: the process ends, at once and without cleaning up, right after one of
// its file-system writes.
//
// With KVR_TEST_KILL_AFTER_WRITES=N in its environment, a process sends itself SIGKILL
// right after its Nth write: a temporary file complete on disk, a rename, a removal, a
// folder or a lock file made. Every writer of the platform (AtomicFileWriter) and the
// tools' own removals and renames count here, so a test can stop a run after each of
// its writes in turn and check what the folder holds then. With KVR_TEST_KILL_SIGNAL=S
// as well, it sends itself signal S instead (a stop signal a farm or a user sends),
// and goes on as the program's handling of S lets it. Unset, it costs one relaxed load
// per write.
#pragma once

#include "platform/Export.h"

/// Counts one file-system write and ends the process when the count reaches the one
/// the environment names.
KVR_API void FileSystemWriteDone();
