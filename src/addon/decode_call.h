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

// The value, or the failure thrown (a fault of the input's own with its
// offset `at`).
napi_value reportDecode(const InstanceData& instance, const Value& result, uint64_t at);

}  // namespace vantrel
