// The module initialiser: one InstanceData per environment, and the four
// functions copied onto the exports object.
#include <memory>
#include <new>

#include "addon/entry_points.h"
#include "core/heap.h"
#include "core/stack_floor.h"
#include "host/errors.h"
#include "host/helpers.h"
#include "host/instance.h"
#include "host/js.h"
#include "host/status.h"
#include "host/terms.h"
#include "reader/scratch.h"
#include "reader/shapes.h"
#include "writer/encode.h"

namespace vantrel {
namespace {

void finalizeInstance(napi_env env, void* data, void*) {
  auto* instance = static_cast<InstanceData*>(data);
  releaseHelpers(env, *instance);
  releaseTerms(env, *instance);
  if (instance->decodeOptions != nullptr) napi_delete_reference(env, instance->decodeOptions);
  if (instance->shapes) instance->shapes->release(env);
  delete instance;
}

// A cache, or nullptr when there was no memory for it.
template <class T, class... Args>
std::unique_ptr<T> make(Args&&... args) {
  return std::unique_ptr<T>(new (std::nothrow) T(static_cast<Args&&>(args)...));
}

Failure attachCaches(InstanceData& instance) {
  instance.shapes = make<ShapeCache>(*instance.heap);
  instance.spares = make<EncodeSpares>();
  instance.decodeScratch = make<DecodeScratch>(*instance.heap);
  if (!instance.shapes || !instance.spares || !instance.decodeScratch) return Failure::OutOfMemory;
  return Failure::None;
}

// The record, attached to the environment, which then owns it: its
// finaliser frees it.
Result<InstanceData*> attachInstance(napi_env env) {
  std::unique_ptr<InstanceData> instance = make<InstanceData>();
  if (!instance) return Failure::OutOfMemory;
  instance->env = env;
  instance->stackFloor = stackFloorOfThisThread();
  CHECK(failureFromStatus(napi_get_null(env, &instance->nullValue)));
  CHECK(failureFromStatus(
      napi_set_instance_data(env, instance.get(), finalizeInstance, nullptr)));
  return instance.release();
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
  CHECK(addFunction(env, table, "encodeInto", encodeIntoCallback));
  CHECK(addFunction(env, table, "packInto", encodeIntoCallback));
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

// An internal function, under a registered symbol and not enumerable: the
// package's faces do not show it.
template <size_t N>
Failure installInternal(napi_env env, napi_value exports, const char (&name)[N],
                        napi_callback callback) {
  napi_value key;
  CHECK(failureFromStatus(node_api_symbol_for(env, name, N - 1, &key)));
  napi_value function;
  CHECK(failureFromStatus(napi_create_function(env, nullptr, 0, callback, nullptr, &function)));
  const napi_property_descriptor property = {nullptr, key, nullptr, nullptr, nullptr, function,
                                             napi_default, nullptr};
  return failureFromStatus(napi_define_properties(env, exports, 1, &property));
}

// The JavaScript heap's limit, which the decode's heap guard counts native
// memory against; 0 when it cannot be read. Read once: it is the isolate's.
double readHeapLimit(napi_env env) {
  static constexpr char kSource[] =
      "(() => { 'use strict';"
      " const v8 = typeof process === 'object' && process !== null &&"
      " typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('node:v8') : null;"
      " const stats = v8 !== null && typeof v8 === 'object' &&"
      " typeof v8.getHeapStatistics === 'function' ? v8.getHeapStatistics() : null;"
      " const limit = stats !== null && typeof stats === 'object' ? stats.heap_size_limit : 0;"
      " return typeof limit === 'number' && limit > 0 && limit < 2 ** 53 ? limit : 0; })()";
  napi_value source;
  napi_value limit;
  double bytes = 0;
  if (failed(failureFromStatus(
          napi_create_string_utf8(env, kSource, sizeof kSource - 1, &source))) ||
      failed(failureFromStatus(napi_run_script(env, source, &limit))) ||
      failed(failureFromStatus(napi_get_value_double(env, limit, &bytes)))) {
    js::clearException(env);
    return 0;
  }
  return bytes;
}

// decode's options, read in their order in one call: each 0 (undefined),
// 1 (false), 2 (true) or 3 (anything else, which stops the reading), two
// bits apiece. Syntax alone, so nothing done to globals after load changes
// it. An exception a getter throws comes back in an array for the module
// to throw again: a call that throws has not run at all (no stack left to
// enter it), and the options can then be read another way.
Failure installDecodeOptions(napi_env env, InstanceData& instance) {
  static constexpr char kSource[] =
      "(() => { 'use strict'; return (options) => { try {"
      " const b = options.bigintsAsStrings;"
      " const bits = b === undefined ? 0 : b === false ? 1 : b === true ? 2 : 3;"
      " if (bits === 3) return bits;"
      " const e = options.exact;"
      " const exact = e === undefined ? 0 : e === false ? 1 : e === true ? 2 : 3;"
      " if (exact === 3) return bits | 12;"
      " const c = options.compressed;"
      " return bits | exact << 2 | (c === undefined ? 0 : c === false ? 1 : c === true ? 2 : 3) << 4;"
      " } catch (error) { return [error]; } }; })()";
  napi_value source;
  napi_value reader;
  CHECK(failureFromStatus(napi_create_string_utf8(env, kSource, sizeof kSource - 1, &source)));
  CHECK(failureFromStatus(napi_run_script(env, source, &reader)));
  return failureFromStatus(napi_create_reference(env, reader, 1, &instance.decodeOptions));
}

Failure registerModule(napi_env env, napi_value exports) {
  InstanceData* instance = TRY(attachInstance(env));
  const HelperMode mode = helperModeFromEnvironment();
  instance->helperMode = static_cast<uint8_t>(mode);
  CHECK(attachCaches(*instance));
  napi_value table = TRY(buildTable(env));
  CHECK(installTable(env, table, exports));
  // vantrel/port's framed encode, and vantrel/node's packets and message decode.
  CHECK(installInternal(env, exports, "vantrel.encodeFramed", encodeFramedCallback));
  CHECK(installInternal(env, exports, "vantrel.encodePacket", encodePacketCallback));
  CHECK(installInternal(env, exports, "vantrel.decodeDistributionTerm",
                        decodeDistributionCallback));
  const Failure terms = installTerms(env, *instance, exports);
  if (failed(terms)) {
    releaseTerms(env, *instance);
    if (mode == HelperMode::Strict) {
      static_cast<void>(reportFailure(*instance, terms));
      return terms;
    }
    js::clearException(env);
  }
  if (mode != HelperMode::Off) {
    instance->heapLimit = readHeapLimit(env);
    const Failure options = installDecodeOptions(env, *instance);
    if (failed(options)) {
      if (mode == HelperMode::Strict) {
        static_cast<void>(reportFailure(*instance, options));
        return options;
      }
      js::clearException(env);
    }
    const Failure installed = installHelpers(env, *instance);
    if (failed(installed)) {
      releaseHelpers(env, *instance);
      // Strict: the load fails with what went wrong.
      if (mode == HelperMode::Strict) {
        static_cast<void>(reportFailure(*instance, installed));
        return installed;
      }
      js::clearException(env);
    }
  }
  return Failure::None;
}

}  // namespace
}  // namespace vantrel

// Registration never throws of its own accord (but when strict helpers do
// not compile) and always hands back `exports`, even when it stopped early.
extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(
    napi_env env, napi_value exports) {
  static_cast<void>(vantrel::registerModule(env, exports));
  return exports;
}
