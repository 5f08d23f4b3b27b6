// The module initialiser: one InstanceData per environment, and the four
// functions copied onto the exports object.
#include <pthread.h>
#include <stdlib.h>

#include "addon/entry_points.h"
#include "core/heap.h"
#include "core/stack_floor.h"
#include "host/helpers.h"
#include "reader/scratch.h"
#include "reader/shapes.h"
#include "writer/encode.h"

#include <new>
#include "host/instance.h"
#include "host/js.h"
#include "host/status.h"

namespace vantrel {
namespace {

void finalizeInstance(napi_env env, void* data, void*) {
  auto* instance = static_cast<InstanceData*>(data);
  releaseHelpers(env, *instance);
  if (instance->shapes != nullptr) {
    instance->shapes->release(env);
    instance->shapes->~ShapeCache();
    free(instance->shapes);
  }
  if (instance->spares != nullptr) {
    instance->spares->~EncodeSpares();
    free(instance->spares);
  }
  if (instance->decodeScratch != nullptr) {
    instance->decodeScratch->~DecodeScratch();
    free(instance->decodeScratch);
  }
  free(instance);
}

// The record's caches live on the process heap beside the record.
template <class T, class... Args>
Result<T*> make(Args&&... args) {
  void* memory = nullptr;
  if (posix_memalign(&memory, alignof(T) < 8 ? 8 : alignof(T), sizeof(T)) != 0) {
    return Failure::OutOfMemory;
  }
  return new (memory) T(static_cast<Args&&>(args)...);
}

Failure attachCaches(InstanceData& instance) {
  instance.shapes = TRY(make<ShapeCache>(processHeap()));
  instance.spares = TRY(make<EncodeSpares>());
  instance.decodeScratch = TRY(make<DecodeScratch>(processHeap()));
  return Failure::None;
}

Result<InstanceData*> attachInstance(napi_env env) {
  void* memory = nullptr;
  if (posix_memalign(&memory, 8, sizeof(InstanceData)) != 0) return Failure::OutOfMemory;
  auto* instance = static_cast<InstanceData*>(memory);
  instance->env = env;
  instance->stackFloor = stackFloorOfThisThread();
  for (napi_ref& ref : instance->helpers) ref = nullptr;
  instance->tapeHeaderRef = nullptr;
  instance->tapeHeader = nullptr;
  for (TapeArray& array : instance->tapeArrays) array = TapeArray{};
  instance->tapeBusy = false;
  instance->shapes = nullptr;
  instance->spares = nullptr;
  instance->decodeScratch = nullptr;
  instance->decodeBusy = false;
  napi_status status = napi_get_null(env, &instance->nullValue);
  if (status == napi_ok) {
    status = napi_set_instance_data(env, instance, finalizeInstance, instance);
  }
  if (status != napi_ok) {
    free(instance);  // never attached, so no finaliser will run
    return failureFromStatus(status);
  }
  return instance;
}

Failure addFunction(napi_env env, napi_value table, const char* name,
                    napi_callback callback) {
  napi_value function;
  CHECK(failureFromStatus(
      napi_create_function(env, nullptr, 0, callback, nullptr, &function)));
  return failureFromStatus(napi_set_named_property(env, table, name, function));
}

Result<napi_value> buildTable(napi_env env) {
  napi_value table;
  CHECK(failureFromStatus(napi_create_object(env, &table)));
  CHECK(addFunction(env, table, "decode", decodeCallback));
  CHECK(addFunction(env, table, "unpack", decodeCallback));
  CHECK(addFunction(env, table, "encode", encodeCallback));
  CHECK(addFunction(env, table, "pack", encodeCallback));
  return table;
}

// Copies every key of the table onto exports; a failure stops the copy,
// leaving the prefix already installed.
Failure installTable(napi_env env, napi_value table, napi_value exports) {
  napi_value names;
  CHECK(failureFromStatus(napi_get_all_property_names(
      env, table, napi_key_own_only, napi_key_enumerable, napi_key_numbers_to_strings,
      &names)));
  uint32_t count = 0;
  CHECK(failureFromStatus(napi_get_array_length(env, names, &count)));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key;
    napi_value function;
    CHECK(failureFromStatus(napi_get_element(env, names, i, &key)));
    CHECK(failureFromStatus(napi_get_property(env, table, key, &function)));
    CHECK(failureFromStatus(napi_set_property(env, exports, key, function)));
  }
  return Failure::None;
}

Failure registerModule(napi_env env, napi_value exports) {
  InstanceData* instance = TRY(attachInstance(env));
  if (failed(installHelpers(env, *instance))) {
    releaseHelpers(env, *instance);
    bool pending = false;
    napi_value ignored;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      static_cast<void>(napi_get_and_clear_last_exception(env, &ignored));
    }
  }
  CHECK(attachCaches(*instance));
  napi_value table = TRY(buildTable(env));
  return installTable(env, table, exports);
}

}  // namespace
}  // namespace vantrel

// Registration never throws of its own accord and always hands back
// `exports`, even when it stopped early.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  static_cast<void>(vantrel::registerModule(env, exports));
  return exports;
}
