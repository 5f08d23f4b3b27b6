#include "host/terms.h"

#include "host/js.h"
#include "host/status.h"
#include "host/terms_source.h"

namespace vantrel {
namespace {

// The mark of the term values' kit (terms.js) that every copy of the
// module, whatever file it was loaded from, sets and looks for: a type tag,
// which the host keeps where no JavaScript can set or read it. A new layout
// of the kit takes a new tag (and a new key in terms.js).
constexpr napi_type_tag kKitTag = {0x7661'6e74'7265'6c02ULL, 0x7465'726d'732d'6b69ULL};

// The one argument of isGenuine and seal, when it is an object.
Result<napi_value> objectArgument(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  CHECK(failureFromStatus(napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr)));
  if (argc < 1) return static_cast<napi_value>(nullptr);
  napi_valuetype type;
  CHECK(failureFromStatus(napi_typeof(env, arg, &type)));
  return type == napi_object ? arg : nullptr;
}

// isGenuine(value): whether a copy of the module sealed the value. Any
// value at all may come here (whatever user code left under the key).
napi_value isGenuine(napi_env env, napi_callback_info info) {
  const Result<napi_value> object = objectArgument(env, info);
  bool tagged = false;
  if (!failed(object.failure) && object.value != nullptr &&
      failed(failureFromStatus(napi_check_object_type_tag(env, object.value, &kKitTag, &tagged)))) {
    tagged = false;
  }
  napi_value out = nullptr;
  static_cast<void>(napi_get_boolean(env, tagged, &out));
  return out;
}

// seal(kit): marks the frozen kit as this module's. (A kit left unmarked is
// only one that no other copy takes.)
napi_value seal(napi_env env, napi_callback_info info) {
  const Result<napi_value> object = objectArgument(env, info);
  if (!failed(object.failure) && object.value != nullptr) {
    static_cast<void>(napi_type_tag_object(env, object.value, &kKitTag));
  }
  return nullptr;
}

}  // namespace

Failure installTerms(napi_env env, InstanceData& instance, napi_value exports) {
  napi_value source;
  CHECK(failureFromStatus(
      napi_create_string_utf8(env, kTermsSource, sizeof kTermsSource - 1, &source)));
  napi_value factory;
  CHECK(failureFromStatus(napi_run_script(env, source, &factory)));
  napi_value undefined;
  CHECK(failureFromStatus(napi_get_undefined(env, &undefined)));
  napi_value argv[2];
  CHECK(failureFromStatus(
      napi_create_function(env, "isGenuine", NAPI_AUTO_LENGTH, isGenuine, nullptr, &argv[0])));
  CHECK(failureFromStatus(
      napi_create_function(env, "seal", NAPI_AUTO_LENGTH, seal, nullptr, &argv[1])));
  napi_value made;
  CHECK(failureFromStatus(napi_call_function(env, undefined, factory, 2, argv, &made)));
  napi_value publicValues, makers, tuplePrototype;
  CHECK(failureFromStatus(napi_get_element(env, made, 0, &publicValues)));
  CHECK(failureFromStatus(napi_get_element(env, made, 1, &makers)));
  CHECK(failureFromStatus(napi_get_element(env, made, 2, &tuplePrototype)));
  uint32_t makerCount = 0;
  CHECK(failureFromStatus(napi_get_array_length(env, makers, &makerCount)));
  if (makerCount != kTermMakerCount) return Failure::TermsUnavailable;
  for (uint32_t i = 0; i < static_cast<uint32_t>(TermMaker::kCount); ++i) {
    napi_value maker;
    CHECK(failureFromStatus(napi_get_element(env, makers, i, &maker)));
    CHECK(failureFromStatus(napi_create_reference(env, maker, 1, &instance.termMakers[i])));
  }
  CHECK(failureFromStatus(napi_create_reference(env, tuplePrototype, 1, &instance.tuplePrototype)));
  // The public values, onto exports after the four functions.
  napi_value names;
  CHECK(failureFromStatus(napi_get_all_property_names(env, publicValues, napi_key_own_only,
                                                      napi_key_enumerable,
                                                      napi_key_numbers_to_strings, &names)));
  uint32_t count = 0;
  CHECK(failureFromStatus(napi_get_array_length(env, names, &count)));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key, value;
    CHECK(failureFromStatus(napi_get_element(env, names, i, &key)));
    CHECK(failureFromStatus(napi_get_property(env, publicValues, key, &value)));
    CHECK(failureFromStatus(napi_set_property(env, exports, key, value)));
  }
  return Failure::None;
}

void releaseTerms(napi_env env, InstanceData& instance) {
  for (napi_ref& ref : instance.termMakers) {
    if (ref != nullptr) napi_delete_reference(env, ref);
    ref = nullptr;
  }
  if (instance.tuplePrototype != nullptr) napi_delete_reference(env, instance.tuplePrototype);
  instance.tuplePrototype = nullptr;
  if (instance.binaryBlock != nullptr) napi_delete_reference(env, instance.binaryBlock);
  instance.binaryBlock = nullptr;
  if (instance.binaryPlaceRef != nullptr) napi_delete_reference(env, instance.binaryPlaceRef);
  instance.binaryPlaceRef = nullptr;
  instance.binaryPlace = nullptr;
}

Result<napi_value> fetchTermMaker(const InstanceData& instance, TermMaker which) {
  const napi_ref ref = instance.termMakers[static_cast<uint32_t>(which)];
  if (ref == nullptr) return Failure::TermsUnavailable;
  return js::referenceValue(instance, ref);
}

}  // namespace vantrel
