// The parts of the nested-simulation bridge that the cache code relies on; the source
// operations are in sources/NSimBridgeSource.cpp.
#include "core/NSimBridge.h"

NSimBridge::NSimBridge() = default;

NSimBridge::~NSimBridge() { SimulationEnd(nullptr); }

int NSimBridge::NodeType() { return kNSimBridgeKind; }
