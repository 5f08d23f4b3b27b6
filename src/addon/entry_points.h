#pragma once

#include <node_api.h>

namespace vantrel {

// decode(input, options) and unpack(input, options).
napi_value decodeCallback(napi_env env, napi_callback_info info);
// encode(value, options) and pack(value, options).
napi_value encodeCallback(napi_env env, napi_callback_info info);
// encodeInto(value, target, offset, options) and packInto(...).
napi_value encodeIntoCallback(napi_env env, napi_callback_info info);
// vantrel/port's framed encode (value, packet, options, allocate); not public.
napi_value encodeFramedCallback(napi_env env, napi_callback_info info);
// vantrel/node's packet (control, message, withHeader, allocate): the control
// term walked into it, the message term's bytes put after it; not public.
napi_value encodePacketCallback(napi_env env, napi_callback_info info);
// vantrel/node's decode of a distribution message's term (body, offset,
// refs); not public.
napi_value decodeDistributionCallback(napi_env env, napi_callback_info info);

}  // namespace vantrel
