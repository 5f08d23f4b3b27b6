// What decode and the node's distribution decode share
// (addon/decode_entry.cpp).
#pragma once

#include <cstdint>

#include <node_api.h>

#include "host/instance.h"
#include "reader/decode.h"

namespace vantrel {

// A reader of the exact mapping over `copy`, bytes no JavaScript reaches,
// from position 0.
Reader exactReader(InstanceData& instance, const uint8_t* copy, uint64_t length,
                   bool refuseCompressed);

// One term, with the environment's kept scratch when no other decode holds
// it; `whole`: the term must end the input. `at`: where reading stood when
// it ended.
Value decodeWithScratch(InstanceData& instance, Reader& reader, uint64_t& at, bool whole);

// A decode call's value, or its failure thrown (a fault of the input's own
// with the offset `at` the call gives, a refused option with its name).
using DecodeCall = Value (*)(InstanceData& instance, napi_callback_info info, uint64_t& at,
                             const char*& refusedOption);
napi_value runDecode(napi_env env, napi_callback_info info, DecodeCall call);

}  // namespace vantrel
