// The holder of a cache's lock, read from the system's table of locks as the kernel
// prints it: a holder in another pid namespace is listed with pid 0 and is a holder
// all the same, and a file system whose stat device differs from the table's still
// finds its lock by the inode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kvrsim/RunLock.h"

namespace KVR_UNITY_ID {

using namespace simscene;

struct TableCase {
    const char* label;
    std::string table;
    long self;
    long holder;
};

TEST(LockTable, EachLineOfTheTableNamesItsHolderOrNone)
{
    // The file: device fe:01, inode 4242.
    const std::vector<TableCase> cases = {
        {"no line", "", -1, 0},
        {"a holder", "1: FLOCK  ADVISORY  WRITE 8318 fe:01:4242 0 EOF\n", -1, 8318},
        {"the run itself, others asked for", "1: FLOCK  ADVISORY  WRITE 8318 fe:01:4242 0 EOF\n", 8318, 0},
        {"a holder in another pid namespace", "1: FLOCK  ADVISORY  WRITE 0 fe:01:4242 0 EOF\n", 8318, kUnknownHolder},
        {"a waiter only", "1: -> FLOCK  ADVISORY  WRITE 77 fe:01:4242 0 EOF\n", -1, 0},
        {"another file", "1: FLOCK  ADVISORY  WRITE 77 fe:01:4243 0 EOF\n", -1, 0},
        {"a POSIX lock of the file", "1: POSIX  ADVISORY  WRITE 77 fe:01:4242 0 EOF\n", -1, 0},
        {"the table's own device for the file system (a btrfs subvolume)",
         "1: FLOCK  ADVISORY  WRITE 99 00:2d:4242 0 EOF\n", -1, 99},
        {"the file's device preferred over another of the inode",
         "1: FLOCK  ADVISORY  WRITE 99 00:2d:4242 0 EOF\n2: FLOCK  ADVISORY  WRITE 98 fe:01:4242 0 EOF\n", -1, 98},
        {"several lines, a waiter first",
         "1: FLOCK  ADVISORY  WRITE 5 fe:01:1 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 6 fe:01:4242 0 EOF\n"
         "2: FLOCK  ADVISORY  READ 7 fe:01:4242 0 EOF\n",
         -1, 7},
        {"a damaged line", "1: FLOCK ADVISORY\n", -1, 0},
        // Where the table names the file's device as stat does, an inode of another
        // device is another file system's file, whichever line comes first.
        {"the inode on another device, the file's device on another line",
         "1: FLOCK  ADVISORY  WRITE 99 00:2d:4242 0 EOF\n2: FLOCK  ADVISORY  WRITE 98 fe:01:7 0 EOF\n", -1, 0},
        {"the file's device named first, the inode elsewhere after",
         "1: POSIX  ADVISORY  WRITE 98 fe:01:7 0 EOF\n2: FLOCK  ADVISORY  WRITE 99 00:2d:4242 0 EOF\n", -1, 0},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(FlockHolderIn(c.table, 0xfe, 0x01, 4242, c.self), c.holder);
    }
}

}  // namespace KVR_UNITY_ID
