// The processing mode switches that bracket cache processing and grid minimizing.
#include "core/SmokeDynamicsMem.h"

namespace {
// The kind that minimizing runs under: it needs the two work fields.
constexpr int kMinimizeKind = 3;
}  // namespace

void SmokeDynamicsMem::BeginProcessing(int kind)
{
    if (kind == kMinimizeKind) {
        // A failed allocation is logged by AllocateField; MinimizeGrid then finds the
        // field missing and leaves the grid as it is.
        AllocateField(FIELD_WORK_U16);
        AllocateField(FIELD_WORK1);
        minimizeWorkCells = cellCount;
    }
    mode = MODE_PROCESSING;
}

void SmokeDynamicsMem::EndProcessing(int kind)
{
    if (kind == kMinimizeKind) {
        FreeField(FIELD_WORK_U16);
        FreeField(FIELD_WORK1);
        minimizeWorkCells = 0;
    }
    mode = MODE_IDLE;
}
