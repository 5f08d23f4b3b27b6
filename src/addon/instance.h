// The per-environment record, attached with napi_set_instance_data and
// released by its finaliser when the environment is torn down.
#pragma once

#include <cstdint>

#include <node_api.h>

namespace vantrel {

class ShapeCache;

struct InstanceData {
  napi_env env;
  napi_value nullValue;
  // The lowest stack address a decode may reach on this environment's
  // thread before it refuses to nest deeper; 0 when the stack is unknown.
  uintptr_t stackFloor;
  // The JavaScript helpers of this environment (helpers.h), held weakly by
  // nothing else; released by the finaliser.
  napi_ref helpers;
  // Builders of objects with repeated key sequences (reader/shapes.h).
  ShapeCache* shapes;
};

}  // namespace vantrel
