// Out-of-line destructors and reserved slots of the host node classes: their type
// information lives in the library, so a host's dynamic_cast works across it.
#include "sources/SceneNodes.h"

ApplyBaseKVRSource::~ApplyBaseKVRSource() = default;
ApplyBaseKVRObject::~ApplyBaseKVRObject() = default;
ApplyForceField::~ApplyForceField() = default;
vfEffector::~vfEffector() = default;
ApplySplineFollow::~ApplySplineFollow() = default;

void ApplyBaseKVRObject::Reserved3() {}
void ApplyBaseKVRObject::Reserved5() {}
void vfEffector::Reserved3() {}
void vfEffector::Reserved5() {}
void vfEffector::Reserved6() {}
void ApplySplineFollow::Reserved4() {}
void ApplySplineFollow::Reserved5() {}
