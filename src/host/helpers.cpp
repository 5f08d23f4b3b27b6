#include "host/helpers.h"

#include <stdlib.h>

#include <cstring>

#include "host/errors.h"
#include "host/js.h"
#include "host/helpers_source.h"
#include "host/status.h"
#include "host/terms.h"

namespace vantrel {
namespace {

// Elements, not bytes, in the order codes, numbers, lengths: 4096 one-byte codes, 1024 doubles
// (8192 bytes) and 1024 32-bit lengths (4096 bytes).
constexpr uint32_t kInitialCapacity[tape::kArrays] = {4096, 1024, 1024};
constexpr size_t kElementSize[tape::kArrays] = {1, 8, 4};
constexpr napi_typedarray_type kElementType[tape::kArrays] = {napi_uint8_array,
                                                                napi_float64_array,
                                                                napi_uint32_array};
// Past this many elements a tape array is not grown: no value has that many
// steps before the host's own limits stop the walk.
constexpr uint32_t kMaxCapacity = uint32_t{1} << 31;

// A tape array that has grown past this many times its first size is made
// again at that size after the call that grew it.
constexpr uint32_t kKeptGrowth = 16;

// A fresh typed array of `capacity` elements for tape array `which`, holding
// the elements of the one it replaces (`keep`); the record keeps it.
Result<napi_value> makeTapeArray(napi_env env, InstanceData& instance, uint32_t which,
                                 uint32_t capacity, bool keep = true) {
  TapeArray& slot = instance.tapeArrays[which];
  void* data = nullptr;
  napi_value buffer;
  CHECK(failureFromStatus(
      napi_create_arraybuffer(env, capacity * kElementSize[which], &data, &buffer)));
  napi_value array;
  CHECK(failureFromStatus(
      napi_create_typedarray(env, kElementType[which], capacity, buffer, 0, &array)));
  napi_ref ref;
  CHECK(failureFromStatus(napi_create_reference(env, array, 1, &ref)));
  if (slot.ref != nullptr) {
    if (keep) std::memcpy(data, slot.data, slot.capacity * kElementSize[which]);
    napi_delete_reference(env, slot.ref);
  }
  slot = TapeArray{ref, static_cast<uint8_t*>(data), capacity};
  instance.tapeHeader[tape::CodesCapacity + which] = capacity;
  return array;
}

// The one argument of grow: which tape array.
Result<uint32_t> tapeArrayArgument(const InstanceData& instance, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  CHECK(failureFromStatus(napi_get_cb_info(instance.env, info, &argc, &arg, nullptr, nullptr)));
  if (argc != 1) return Failure::InvalidArg;
  uint32_t which = 2 * tape::kArrays;
  CHECK(failureFromStatus(napi_get_value_uint32(instance.env, arg, &which)));
  if (which >= 2 * tape::kArrays) return Failure::InvalidArg;
  return which;
}

// grow(which), called by the walk when a tape array is full: the array twice
// as long. A refusal throws encode's "OutOfMemory" through the walk.
// grow(kArrays + which): the array as it is, for a walk to fetch one the
// module replaced.
napi_value growTape(napi_env env, napi_callback_info info) {
  InstanceData& instance = instanceOf(env);
  const Result<uint32_t> which = tapeArrayArgument(instance, info);
  if (failed(which.failure)) return reportFailure(instance, which.failure);
  if (which.value >= tape::kArrays) {
    const Result<napi_value> current =
        js::referenceValue(instance, instance.tapeArrays[which.value - tape::kArrays].ref);
    if (failed(current.failure)) return reportFailure(instance, current.failure);
    return current.value;
  }
  const uint32_t capacity = instance.tapeArrays[which.value].capacity;
  if (capacity >= kMaxCapacity) return reportFailure(instance, Failure::OutOfMemory);
  const Result<napi_value> grown = makeTapeArray(env, instance, which.value, capacity * 2);
  if (failed(grown.failure)) return reportFailure(instance, Failure::OutOfMemory);
  return grown.value;
}

// Room for `more` units after the walk's text so far: the block doubles.
Failure walkTextRoom(InstanceData& instance, uint64_t more) {
  WalkText& text = instance.walkText;
  const uint64_t needed = text.units + more;
  if (needed > tape::kMaxWalkText) return Failure::OutOfMemory;
  if (2 * needed <= text.block.size()) return Failure::None;
  uint64_t units = text.block.size() / 2 > 4096 ? text.block.size() / 2 : 4096;
  while (units < needed) units *= 2;
  HeapBlock grown = TRY(allocBlock(*instance.heap, 2 * units));
  if (text.units != 0) std::memcpy(grown.data(), text.block.data(), 2 * text.units);
  text.block = std::move(grown);
  return Failure::None;
}

}  // namespace

Failure shrinkTape(InstanceData& instance, const uint32_t (&used)[tape::kArrays]) {
  bool large = false;
  for (uint32_t which = 0; which < tape::kArrays; ++which) {
    large = large || used[which] > kKeptGrowth * kInitialCapacity[which];
  }
  if (instance.tapeRun.keep(large)) return Failure::None;
  for (uint32_t which = 0; which < tape::kArrays; ++which) {
    if (instance.tapeArrays[which].capacity <= kKeptGrowth * kInitialCapacity[which]) continue;
    static_cast<void>(TRY(makeTapeArray(instance.env, instance, which, kInitialCapacity[which], false)));
    instance.tapeHeader[tape::Replaced] = 1;
  }
  return Failure::None;
}

Failure appendWalkText(InstanceData& instance, napi_value piece, size_t units) {
  if (units == 0) return Failure::None;
  CHECK(walkTextRoom(instance, units + 1));  // and the host's terminator
  WalkText& text = instance.walkText;
  auto* at = reinterpret_cast<char16_t*>(text.block.data()) + text.units;
  size_t copied = 0;
  CHECK(failureFromStatus(napi_get_value_string_utf16(instance.env, piece, at, units + 1, &copied)));
  if (copied != units) return Failure::GenericFailure;
  text.units += units;
  return Failure::None;
}

namespace {

// flushText(piece), called by the walk as its text reaches a piece's length:
// the piece joins the text, and the walk starts a new one.
napi_value flushWalkText(napi_env env, napi_callback_info info) {
  InstanceData& instance = instanceOf(env);
  size_t argc = 1;
  napi_value piece = nullptr;
  const napi_status status = napi_get_cb_info(env, info, &argc, &piece, nullptr, nullptr);
  napi_valuetype type = napi_undefined;
  if (status != napi_ok || argc != 1 || napi_typeof(env, piece, &type) != napi_ok ||
      type != napi_string || !instance.walkText.open) {
    return reportFailure(instance, Failure::InvalidArg);
  }
  size_t units = 0;
  Failure appended = failureFromStatus(napi_get_value_string_utf16(env, piece, nullptr, 0, &units));
  if (!failed(appended)) appended = appendWalkText(instance, piece, units);
  if (failed(appended)) return reportFailure(instance, appended);
  return nullptr;
}

// {kindOf, fieldsOf, tuplePrototype, newPath, enterPath, leavePath} of the term
// values, for the walk to tell them by and to keep its path with; null when
// the environment has none.
Result<napi_value> termsForWalk(napi_env env, const InstanceData& instance) {
  napi_value out;
  struct Field {
    const char* name;
    napi_ref ref;
  };
  const auto maker = [&instance](TermMaker which) {
    return instance.termMakers[static_cast<size_t>(which)];
  };
  const Field fields[] = {{"kindOf", maker(TermMaker::KindOf)},
                          {"fieldsOf", maker(TermMaker::FieldsOf)},
                          {"tuplePrototype", instance.tuplePrototype},
                          {"newPath", maker(TermMaker::NewPath)},
                          {"enterPath", maker(TermMaker::EnterPath)},
                          {"leavePath", maker(TermMaker::LeavePath)}};
  constexpr size_t kFields = sizeof fields / sizeof fields[0];
  napi_property_descriptor descriptors[kFields];
  for (size_t i = 0; i < kFields; ++i) {
    if (fields[i].ref == nullptr) {
      CHECK(failureFromStatus(napi_get_null(env, &out)));
      return out;
    }
    napi_value value;
    CHECK(failureFromStatus(napi_get_reference_value(env, fields[i].ref, &value)));
    descriptors[i] = {fields[i].name, nullptr, nullptr, nullptr, nullptr, value,
                      napi_default_jsproperty, nullptr};
  }
  CHECK(failureFromStatus(napi_create_object(env, &out)));
  CHECK(failureFromStatus(napi_define_properties(env, out, kFields, descriptors)));
  return out;
}

Result<napi_value> makeHelpers(napi_env env, InstanceData& instance) {
  napi_value source;
  CHECK(failureFromStatus(
      napi_create_string_utf8(env, kHelperSource, sizeof kHelperSource - 1, &source)));
  napi_value factory;
  CHECK(failureFromStatus(napi_run_script(env, source, &factory)));
  void* headerData = nullptr;
  napi_value headerBuffer;
  CHECK(failureFromStatus(
      napi_create_arraybuffer(env, 4 * tape::kHeaderWords, &headerData, &headerBuffer)));
  napi_value argv[7];
  CHECK(failureFromStatus(napi_create_typedarray(env, napi_uint32_array, tape::kHeaderWords,
                                                 headerBuffer, 0, &argv[0])));
  CHECK(failureFromStatus(napi_create_reference(env, argv[0], 1, &instance.tapeHeaderRef)));
  instance.tapeHeader = static_cast<uint32_t*>(headerData);
  for (uint32_t i = 0; i < tape::kArrays; ++i) {
    argv[1 + i] = TRY(makeTapeArray(env, instance, i, kInitialCapacity[i]));
  }
  CHECK(failureFromStatus(
      napi_create_function(env, "grow", NAPI_AUTO_LENGTH, growTape, nullptr, &argv[4])));
  argv[5] = TRY(termsForWalk(env, instance));
  CHECK(failureFromStatus(
      napi_create_function(env, "flushText", NAPI_AUTO_LENGTH, flushWalkText, nullptr, &argv[6])));
  napi_value undefined;
  CHECK(failureFromStatus(napi_get_undefined(env, &undefined)));
  napi_value helpers;
  CHECK(failureFromStatus(napi_call_function(env, undefined, factory, 7, argv, &helpers)));
  return helpers;
}

}  // namespace

HelperMode helperModeFromEnvironment() {
  const char* mode = getenv("VANTREL_HELPERS");
  if (mode == nullptr) return HelperMode::Normal;
  // The match is exact and minds case: "OFF" gives Normal.
  if (std::strcmp(mode, "strict") == 0) return HelperMode::Strict;
  if (std::strcmp(mode, "off") == 0) return HelperMode::Off;
  return HelperMode::Normal;
}

Result<bool> pendingStackOverflow(napi_env env) {
  napi_value error;
  // Taken off first because the host refuses property reads while an exception is pending;
  // napi_throw puts it back below. Call this only with an exception pending: with none the host
  // hands back undefined, and that would be thrown.
  const Failure taken = failureFromStatus(napi_get_and_clear_last_exception(env, &error));
  if (failed(taken)) {
    // The refusal is the failure: the exception it would not hand over is
    // dropped, so that the caller's report is not hidden behind it.
    js::clearException(env);
    return taken;
  }
  static constexpr char kOverflow[] = "Maximum call stack size exceeded";
  napi_value message;
  // The expected text has 32 characters, kOverflow 33 bytes with its NUL, and this buffer 34. A
  // longer ASCII message is therefore cut at 33 bytes and fails the length test, where a 33-byte
  // buffer would let its first 32 match.
  char text[sizeof kOverflow + 1] = {};
  size_t length = 0;
  const bool overflow =
      !failed(failureFromStatus(napi_get_named_property(env, error, "message", &message))) &&
      !failed(failureFromStatus(
          napi_get_value_string_utf8(env, message, text, sizeof text, &length))) &&
      length == sizeof kOverflow - 1 && std::memcmp(text, kOverflow, length) == 0;
  static_cast<void>(napi_throw(env, error));
  return overflow;
}

Failure installHelpers(napi_env env, InstanceData& instance) {
  napi_value helpers = TRY(makeHelpers(env, instance));
  for (uint32_t i = 0; i < static_cast<uint32_t>(Helper::kCount); ++i) {
    napi_value helper;
    // The index is the Helper value, so the factory must hand its helpers back in the order of the
    // enum.
    CHECK(failureFromStatus(napi_get_element(env, helpers, i, &helper)));
    napi_valuetype type;
    CHECK(failureFromStatus(napi_typeof(env, helper, &type)));
    // Objects pass too, because Bigints, Strings and Buffers are not functions. A skipped slot
    // stays null, which fetchHelper then reports.
    if (type != napi_function && type != napi_object) continue;  // not available here
    CHECK(failureFromStatus(napi_create_reference(env, helper, 1, &instance.helpers[i])));
  }
  return Failure::None;
}

// Also fits a record that installHelpers filled only in part, and a second call deletes nothing,
// since drop skips null references and leaves null behind.
void releaseHelpers(napi_env env, InstanceData& instance) {
  auto drop = [env](napi_ref& ref) {
    if (ref != nullptr) napi_delete_reference(env, ref);
    ref = nullptr;
  };
  for (napi_ref& ref : instance.helpers) drop(ref);
  for (TapeArray& array : instance.tapeArrays) {
    drop(array.ref);
    // The data pointer and capacity go too: once the reference is deleted, the memory may be
    // collected.
    array = TapeArray{};
  }
  drop(instance.tapeHeaderRef);
  instance.tapeHeader = nullptr;
}

Result<napi_value> fetchHelper(const InstanceData& instance, Helper which) {
  if (instance.helpers[static_cast<uint32_t>(which)] == nullptr) {
    // A null value without a failure, so callers must test the value as well before they use it.
    return static_cast<napi_value>(nullptr);
  }
  napi_value helper;
  CHECK(js::status(napi_get_reference_value(
      instance.env, instance.helpers[static_cast<uint32_t>(which)], &helper)));
  return helper;
}

}  // namespace vantrel
