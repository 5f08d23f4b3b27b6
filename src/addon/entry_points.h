#pragma once

#include <node_api.h>

namespace vantrel {

// decode(input, options) and unpack(input, options).
napi_value decodeCallback(napi_env env, napi_callback_info info);
// encode(value, options) and pack(value, options).
napi_value encodeCallback(napi_env env, napi_callback_info info);

}  // namespace vantrel
