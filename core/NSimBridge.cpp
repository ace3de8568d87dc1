// The parts of the nested-simulation bridge that the cache code relies on.
#include "core/NSimBridge.h"

NSimBridge::NSimBridge() = default;

NSimBridge::~NSimBridge()
{
    delete[] fuel;
    delete[] smoke;
    delete[] temperature;
    for (float*& v : velocity) delete[] v;
    for (uint16_t*& c : color) delete[] c;
}

int NSimBridge::NodeType() { return kNSimBridgeKind; }
