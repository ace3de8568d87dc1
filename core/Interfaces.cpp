// Out-of-line destructors of the exported interfaces, so that their type information
// and tables are emitted (and exported) once, here.
#include "core/BaseVoxelFlow.h"
#include "core/SceneTypes.h"
#include "core/SimulationHost.h"
#include "core/VoxelFlowBase.h"

VoxelFlowBase::~VoxelFlowBase()
{
    // The object owns the bridge records of its current frame.
    for (renderNSimBridge* bridge : bridges) delete bridge;
    bridges.clear();
}

// The node lists are released by their own destructors, in reverse order of
// declaration: hostNodes, nodeTransforms, nodes. The nodes belong to the host.
BaseVoxelFlow::~BaseVoxelFlow() = default;

SimulationHost::~SimulationHost() = default;

BaseKVRNode::~BaseKVRNode() = default;
