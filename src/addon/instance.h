// The per-environment record, attached with napi_set_instance_data and
// released by its finaliser when the environment is torn down.
#pragma once

#include <cstdint>

#include <node_api.h>

namespace vantrel {

struct InstanceData {
  napi_env env;
  napi_value nullValue;
  // The lowest stack address a decode may reach on this environment's
  // thread before it refuses to nest deeper; 0 when the stack is unknown.
  uintptr_t stackFloor;
};

}  // namespace vantrel
