#include "addon/helpers.h"

#include <cstdio>

#include "addon/js.h"

namespace vantrel {
namespace {

// Element stores are plain indexed stores and property reads plain reads,
// the same as napi_set_element and napi_get_property; nothing here reads a
// global that user code could replace afterwards. Collect reads values in
// order and stops at the first one whose encoding could run JavaScript, so
// every getter still runs exactly when a value-by-value walk would run it.
constexpr char kHelperSource[] = R"JS((function (tape, box, ITEMS, SLOTS, NUMBERS, LENGTHS, HEADER) {
  'use strict';
  const codes = new Uint8Array(tape, 0, SLOTS);
  const numbers = new Float64Array(tape, NUMBERS, SLOTS);
  const lengths = new Uint32Array(tape, LENGTHS, SLOTS);
  const header = new Uint32Array(tape, HEADER, 3);
  function collect(source, keys) {
    const start = header[0], end = header[1];
    let c = 0, n = 0, l = 0, text = '';
    const last = end - start > ITEMS ? start + ITEMS : end;
    for (let i = start; i < last; i++) {
      let v;
      if (keys === null) {
        v = source[i];
      } else {
        const k = keys[i];
        v = source[k];
        if (typeof k === 'number') { codes[c++] = 8; numbers[n++] = k; }
        else { codes[c++] = 9; lengths[l++] = k.length; text += k; }
      }
      switch (typeof v) {
        case 'undefined': codes[c++] = 3; break;
        case 'boolean': codes[c++] = v ? 4 : 5; break;
        case 'number': codes[c++] = 6; numbers[n++] = v; break;
        case 'string': codes[c++] = 7; lengths[l++] = v.length; text += v; break;
        default:
          if (v === null) { codes[c++] = 3; break; }
          codes[c++] = 2;
          header[2] = text.length;
          box[0] = text;
          return v;
      }
    }
    codes[c] = last === end ? 0 : 1;
    header[2] = text.length;
    return text;
  }
  return [
    function arrayOf(...items) { return items; },
    function extendArray(target, offset, ...items) {
      for (let i = 0; i < items.length; i++) target[offset + i] = items[i];
    },
    function arrayFromTyped(typed) {
      const n = typed.length;
      const out = [];
      for (let i = 0; i < n; i++) out[i] = typed[i];
      return out;
    },
    collect,
    box,
  ];
}))JS";

Result<napi_value> makeHelpers(napi_env env, InstanceData& instance) {
  napi_value source;
  CHECK(failureFromStatus(
      napi_create_string_utf8(env, kHelperSource, sizeof kHelperSource - 1, &source)));
  napi_value factory;
  CHECK(failureFromStatus(napi_run_script(env, source, &factory)));
  void* tapeData = nullptr;
  napi_value argv[7];
  CHECK(failureFromStatus(napi_create_arraybuffer(env, tape::kBytes, &tapeData, &argv[0])));
  CHECK(failureFromStatus(napi_create_array_with_length(env, 1, &argv[1])));
  CHECK(failureFromStatus(napi_create_uint32(env, tape::kItems, &argv[2])));
  CHECK(failureFromStatus(napi_create_uint32(env, tape::kSlots, &argv[3])));
  CHECK(failureFromStatus(napi_create_uint32(env, tape::kNumbersOffset, &argv[4])));
  CHECK(failureFromStatus(napi_create_uint32(env, tape::kLengthsOffset, &argv[5])));
  CHECK(failureFromStatus(napi_create_uint32(env, tape::kHeaderOffset, &argv[6])));
  napi_value undefined;
  CHECK(failureFromStatus(napi_get_undefined(env, &undefined)));
  napi_value helpers;
  CHECK(failureFromStatus(napi_call_function(env, undefined, factory, 7, argv, &helpers)));
  instance.tape = static_cast<uint8_t*>(tapeData);
  return helpers;
}

}  // namespace

Failure installHelpers(napi_env env, InstanceData& instance) {
  napi_value helpers = TRY(makeHelpers(env, instance));
  for (uint32_t i = 0; i < static_cast<uint32_t>(Helper::kCount); ++i) {
    napi_value helper;
    CHECK(failureFromStatus(napi_get_element(env, helpers, i, &helper)));
    CHECK(failureFromStatus(napi_create_reference(env, helper, 1, &instance.helpers[i])));
  }
  return Failure::None;
}

void releaseHelpers(napi_env env, InstanceData& instance) {
  for (napi_ref& ref : instance.helpers) {
    if (ref != nullptr) napi_delete_reference(env, ref);
    ref = nullptr;
  }
}

Result<napi_value> fetchHelper(const InstanceData& instance, Helper which) {
  napi_value helper;
  CHECK(js::status(napi_get_reference_value(
      instance.env, instance.helpers[static_cast<uint32_t>(which)], &helper)));
  return helper;
}

}  // namespace vantrel
