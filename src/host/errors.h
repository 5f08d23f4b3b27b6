// Turning failures into JavaScript exceptions, and the fatal stop.
#pragma once

#include "core/failure.h"
#include "host/instance.h"

namespace vantrel {

// How an entry point ends after a failure: throws an Error with the
// failure's name as its message and no code (the host refuses it when an
// exception is pending already, which then stands) and returns no value.
// The only place the module throws.
napi_value reportFailure(const InstanceData& instance, Failure failure);
// The same with a message of the caller's, for failures whose message
// names values (a size, an offset).
napi_value reportFailure(const InstanceData& instance, Failure failure, const char* message);

// Fetches the environment's record; an environment without one is a state
// the module cannot report from, so the process stops.
InstanceData& instanceOf(napi_env env);

[[noreturn]] void fatalStop();

}  // namespace vantrel
