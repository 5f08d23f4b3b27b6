/*
 * Runs the script text kTermsSource, calls the function it evaluates to, and shares out the three
 * results. The makers and the tuple prototype go into the instance record as references, and the
 * public values are copied onto the exports. fetchTermMaker later turns a stored maker back into a
 * handle, and releaseTerms deletes what the record holds.
 */
#include "host/terms.h"

#include "host/js.h"
#include "host/status.h"
#include "host/terms_source.h"

namespace vantrel {

Failure installTerms(napi_env env, InstanceData& instance, napi_value exports) {
  napi_value source;
  CHECK(failureFromStatus(
      napi_create_string_utf8(env, kTermsSource, sizeof kTermsSource - 1, &source)));
  napi_value factory;
  CHECK(failureFromStatus(napi_run_script(env, source, &factory)));
  napi_value undefined;
  CHECK(failureFromStatus(napi_get_undefined(env, &undefined)));
  napi_value made;
  CHECK(failureFromStatus(napi_call_function(env, undefined, factory, 0, nullptr, &made)));
  napi_value publicValues, makers, tuplePrototype;
  CHECK(failureFromStatus(napi_get_element(env, made, 0, &publicValues)));
  CHECK(failureFromStatus(napi_get_element(env, made, 1, &makers)));
  CHECK(failureFromStatus(napi_get_element(env, made, 2, &tuplePrototype)));
  // Makers are matched by position alone, so the script's array must follow the TermMaker order:
  // index 1 is stored as Tuple, for instance. The initial count of 1 makes each reference strong,
  // which keeps the maker alive after this call's handles are gone.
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

// Slots still null are skipped, so a record that was only partly filled can be released too. Each
// slot is nulled after its delete, so a second call deletes nothing twice and fetchTermMaker then
// answers TermsUnavailable.
void releaseTerms(napi_env env, InstanceData& instance) {
  for (napi_ref& ref : instance.termMakers) {
    if (ref != nullptr) napi_delete_reference(env, ref);
    ref = nullptr;
  }
  if (instance.tuplePrototype != nullptr) napi_delete_reference(env, instance.tuplePrototype);
  instance.tuplePrototype = nullptr;
  if (instance.binaryBlock != nullptr) napi_delete_reference(env, instance.binaryBlock);
  instance.binaryBlock = nullptr;
}

Result<napi_value> fetchTermMaker(const InstanceData& instance, TermMaker which) {
  const napi_ref ref = instance.termMakers[static_cast<uint32_t>(which)];
  if (ref == nullptr) return Failure::TermsUnavailable;
  return js::referenceValue(instance, ref);
}

}  // namespace vantrel
