// A team whose members are carried by fewer real threads, as fibres.
//
// Some operations (the solver stages of a step) must keep their member count, since
// their reductions add the members' parts in member order; but a member on a
// processor of its own only pays when the machine has the processors to spare. A
// carried team keeps the members and their count and runs them on `carriers` real
// threads: carrier r runs the members r·count/carriers .. (r+1)·count/carriers − 1,
// one after another, each on a fibre (platform/FiberGroup.h). Carrier 0 is the calling
// thread and carries member 0, so the host still hears only from the calling thread.
//
// At a barrier a member gives its carrier back; once all its members have arrived,
// the carrier meets the other carriers at the real barrier (StepBarrier::PassThreads),
// where carrier 0 runs member 0's serial section (or, once member 0 has ended, the
// drain section of the hooks). After the release each carrier resumes its members.
// A member that ends (returns or throws) leaves its carrier's turn; a carrier whose
// members have all ended leaves the real barrier, and carrier 0 serves it until every
// other carrier has left.
//
// Failures are kept as a thread team keeps them (platform/TeamFailures.h): the first
// exception is rethrown on the caller after every carrier has been joined, and the
// failure hook runs for each. A serial section that throws is rethrown in member 0,
// from the barrier it passed, after the other members have been released.
//
// Rules for code that runs on a carried team: members meet only at the team's
// barriers — no member waits for another between barriers (a flag, a lock held
// across a wait, a point-to-point handshake), since the member it waits for may be a
// fibre of the same carrier that cannot run until the waiter gives the carrier back;
// and no barrier inside a catch handler, since a fibre switch there would interleave
// the carrier's exception bookkeeping of two members. Waiting for something outside
// the team (a pause the host ends) only holds the carrier longer.
#pragma once

#include "platform/Export.h"
#include "platform/FunctionRef.h"
#include "platform/StepBarrier.h"
#include "platform/TeamFailures.h"
#include "platform/ThreadTeam.h"

/// Runs kernel(index, count) for every index below `count` (2 .. 48) on `carriers`
/// real threads (1 .. count − 1), the calling thread being carrier 0. The barrier must
/// be claimed by the caller. Failures end in `failures`. Returns `count`, or 0 without
/// running anything when the fibres' stacks cannot be mapped. A carrier thread that
/// cannot be started makes the calling thread carry every member.
KVR_API int RunCarriedTeam(StepBarrier& barrier, int count, int carriers,
                           FunctionRef<void(int index, int count)> kernel, const TeamHooks& hooks,
                           TeamFailures& failures);

/// The first member carried by carrier `carrier` of `carriers` for a team of `count`.
inline int FirstCarried(int carrier, int count, int carriers)
{
    return carrier * count / carriers;
}
