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
// The same with one property more on the error, where the failure was found
// (decode's `offset`, encode's `path`): an own data property, defined, so no
// setter planted on Error.prototype runs. Thrown without it should the host
// refuse to make it.
napi_value reportFailureWith(const InstanceData& instance, Failure failure, const char* name,
                             napi_value where);

// The same for an option whose value was refused, with its name (`option`).
napi_value reportRefusedOption(const InstanceData& instance, Failure failure, const char* option);

// Fetches the environment's record; an environment without one is a state
// the module cannot report from, so the process stops.
InstanceData& instanceOf(napi_env env);

[[noreturn]] void fatalStop();

}  // namespace vantrel
