// The record's constructor and destructor, where the types of its caches
// are complete.
#include "host/instance.h"

#include "reader/reader.h"
#include "reader/scratch.h"
#include "reader/shapes.h"
#include "writer/encode.h"

namespace vantrel {

InstanceData::InstanceData() = default;
InstanceData::~InstanceData() = default;

}  // namespace vantrel
