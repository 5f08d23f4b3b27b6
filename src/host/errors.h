// Turning failures into JavaScript exceptions, and the fatal stop.
#pragma once

#include "core/failure.h"
#include "host/instance.h"

namespace vantrel {

// Throws an Error with `message` and no code; yields ExceptionThrown, or the
// failure of the throw itself. Never None.
Failure throwFailure(const InstanceData& instance, const char* message);

// How an entry point ends after a failure: throws the failure's name (the
// host refuses it when an Error is already pending) and returns no value.
napi_value reportFailure(const InstanceData& instance, Failure failure);

// Fetches the environment's record; an environment without one is a state
// the module cannot report from, so the process stops.
InstanceData& instanceOf(napi_env env);

[[noreturn]] void fatalStop();

}  // namespace vantrel
