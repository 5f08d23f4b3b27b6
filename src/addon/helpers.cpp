#include "addon/helpers.h"

#include "addon/js.h"

namespace vantrel {
namespace {

// Element stores are plain indexed stores, the same as napi_set_element;
// nothing here reads a global that user code could replace afterwards.
constexpr char kHelperSource[] = R"JS((function () {
  'use strict';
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
  ];
})())JS";

}  // namespace

Failure installHelpers(napi_env env, InstanceData& instance) {
  napi_value source;
  CHECK(failureFromStatus(
      napi_create_string_utf8(env, kHelperSource, sizeof kHelperSource - 1, &source)));
  napi_value functions;
  CHECK(failureFromStatus(napi_run_script(env, source, &functions)));
  return failureFromStatus(napi_create_reference(env, functions, 1, &instance.helpers));
}

Result<HelperSet> fetchHelpers(const InstanceData& instance) {
  napi_value functions;
  CHECK(js::status(napi_get_reference_value(instance.env, instance.helpers, &functions)));
  HelperSet set;
  for (uint32_t i = 0; i < static_cast<uint32_t>(Helper::kCount); ++i) {
    set.functions[i] = TRY(js::getElement(instance, functions, i));
  }
  return set;
}

}  // namespace vantrel
