// Thin wrappers over the Node-API calls the module makes: each passes the
// record's env, maps the status with failureFromStatus, and yields the
// call's output on success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "host/instance.h"
#include "host/status.h"

namespace vantrel {
using Value = Result<napi_value>;
}  // namespace vantrel

namespace vantrel::js {

// Lets code in this namespace map a status where there is no output to yield.
inline Failure status(napi_status s) { return failureFromStatus(s); }

// Yields `out` when `s` is napi_ok, else the mapped failure. `out` is taken
// by reference so it is read only after the call has filled it.
template <class T>
inline Result<T> yield(napi_status s, const T& out) {
  // The order in which a call's arguments are evaluated is unspecified. Binding a reference does
  // not read the variable, so the wrappers below can make the host call and name its output in one
  // expression; on failure the output is never read.
  if (s != napi_ok) return failureFromStatus(s);
  return out;
}

inline Result<napi_value> createInt32(const InstanceData& in, int32_t v) {
  napi_value out;
  return yield(napi_create_int32(in.env, v, &out), out);
}

inline Result<napi_value> createUint32(const InstanceData& in, uint32_t v) {
  napi_value out;
  return yield(napi_create_uint32(in.env, v, &out), out);
}

// Covers what the 32-bit makers cannot: fractions, larger numbers, NaN and -0. For 1.0 the result
// is the same JavaScript number as createInt32 gives for 1.
inline Result<napi_value> createDouble(const InstanceData& in, double v) {
  napi_value out;
  return yield(napi_create_double(in.env, v, &out), out);
}

// length counts bytes, not characters, and the text needs no closing NUL.
inline Result<napi_value> createStringUtf8(const InstanceData& in, const uint8_t* text,
                                           size_t length) {
  napi_value out;
  return yield(napi_create_string_utf8(in.env, reinterpret_cast<const char*>(text),
                                       length, &out),
               out);
}

// units counts 16-bit units, not bytes or characters: one character beyond U+FFFF takes two.
inline Result<napi_value> createStringUtf16(const InstanceData& in, const char16_t* text,
                                            size_t units) {
  napi_value out;
  return yield(napi_create_string_utf16(in.env, text, units, &out), out);
}

// Each byte becomes one character, U+0000 to U+00FF. UTF-8 text does not belong here: the bytes C3
// A9 would give two characters instead of one.
inline Result<napi_value> createStringLatin1(const InstanceData& in, const uint8_t* text,
                                             size_t length) {
  napi_value out;
  return yield(napi_create_string_latin1(in.env, reinterpret_cast<const char*>(text),
                                         length, &out),
               out);
}

inline Result<napi_value> getBoolean(const InstanceData& in, bool v) {
  napi_value out;
  return yield(napi_get_boolean(in.env, v, &out), out);
}

// Sets the array's length but stores no elements; until they are set they are holes, which read as
// undefined.
inline Result<napi_value> createArrayWithLength(const InstanceData& in, size_t length) {
  napi_value out;
  return yield(napi_create_array_with_length(in.env, length, &out), out);
}

inline Result<napi_value> createObject(const InstanceData& in) {
  napi_value out;
  return yield(napi_create_object(in.env, &out), out);
}

// Words run from least to most significant, and signBit 1 means negative: the words {0, 1} with
// signBit 1 give -2^64.
inline Result<napi_value> createBigintWords(const InstanceData& in, int signBit,
                                            size_t wordCount, const uint64_t* words) {
  napi_value out;
  return yield(napi_create_bigint_words(in.env, signBit, wordCount, words, &out), out);
}

// source is a JavaScript string, and the result is the value of the script's last statement. A
// script that throws gives a failure and leaves its exception pending.
inline Result<napi_value> runScript(const InstanceData& in, napi_value source) {
  napi_value out;
  return yield(napi_run_script(in.env, source, &out), out);
}

// The count of 1 makes the reference strong: the value outlives the handle scope until the owner
// calls napi_delete_reference.
inline Result<napi_ref> createReference(const InstanceData& in, napi_value value) {
  napi_ref out;
  return yield(napi_create_reference(in.env, value, 1, &out), out);
}

// The handle belongs to the scope open now, so fetch it again in each call instead of keeping it.
inline Result<napi_value> referenceValue(const InstanceData& in, napi_ref ref) {
  napi_value out;
  return yield(napi_get_reference_value(in.env, ref, &out), out);
}

// May run JavaScript, such as an object's toString, and so may throw; a symbol always does.
inline Result<napi_value> coerceToString(const InstanceData& in, napi_value value) {
  napi_value out;
  return yield(napi_coerce_to_string(in.env, value, &out), out);
}

// Unlike JavaScript's typeof, this tells null (napi_null) from objects. Arrays are napi_object;
// use isArray for them.
inline Result<napi_valuetype> typeOf(const InstanceData& in, napi_value value) {
  napi_valuetype out;
  return yield(napi_typeof(in.env, value, &out), out);
}

// Does not coerce: a value that is not a boolean, such as 0 or null, is a failure.
inline Result<bool> getValueBool(const InstanceData& in, napi_value value) {
  bool out;
  return yield(napi_get_value_bool(in.env, value, &out), out);
}

// Does not coerce either: a numeric string or a BigInt is a failure.
inline Result<double> getValueDouble(const InstanceData& in, napi_value value) {
  double out;
  return yield(napi_get_value_double(in.env, value, &out), out);
}

// The UTF-8 length of a string when `buffer` is null, else the bytes copied.
inline Result<size_t> getValueStringUtf8(const InstanceData& in, napi_value value,
                                         char* buffer, size_t bufferSize) {
  // bufferSize includes room for a closing NUL. "hello" read into 4 bytes copies 3 and yields 3
  // without a failure, so a caller that must notice a cut needs spare room.
  size_t out;
  return yield(napi_get_value_string_utf8(in.env, value, buffer, bufferSize, &out), out);
}

// True for real arrays only; a typed array gives false.
inline Result<bool> isArray(const InstanceData& in, napi_value value) {
  bool out;
  return yield(napi_is_array(in.env, value, &out), out);
}

inline Result<uint32_t> getArrayLength(const InstanceData& in, napi_value array) {
  uint32_t out;
  return yield(napi_get_array_length(in.env, array, &out), out);
}

// Can run a getter or a proxy's trap, so it may throw or change the array: a length read earlier
// may no longer hold.
inline Result<napi_value> getElement(const InstanceData& in, napi_value array,
                                     uint32_t index) {
  napi_value out;
  return yield(napi_get_element(in.env, array, index, &out), out);
}

// mode chooses between own keys and those of the prototypes too, filter leaves kinds of keys out,
// and conversion decides whether index 0 comes back as the number 0 or as "0".
inline Result<napi_value> getAllPropertyNames(const InstanceData& in, napi_value object,
                                              napi_key_collection_mode mode,
                                              napi_key_filter filter,
                                              napi_key_conversion conversion) {
  napi_value out;
  return yield(napi_get_all_property_names(in.env, object, mode, filter, conversion, &out),
               out);
}

// Looks along the prototype chain and may run a getter. A missing property is no failure but
// yields undefined.
inline Result<napi_value> getProperty(const InstanceData& in, napi_value object,
                                      napi_value key) {
  napi_value out;
  return yield(napi_get_property(in.env, object, key, &out), out);
}

// Makes a string the engine can look up quickly as a property key, which pays when the same name
// is used again and again.
inline Result<napi_value> createPropertyKeyUtf8(const InstanceData& in, const char* name,
                                                size_t length) {
  napi_value out;
  return yield(node_api_create_property_key_utf8(in.env, name, length, &out), out);
}

inline Result<napi_value> createPropertyKeyLatin1(const InstanceData& in, const uint8_t* name,
                                                  size_t length) {
  napi_value out;
  return yield(node_api_create_property_key_latin1(
                   in.env, reinterpret_cast<const char*>(name), length, &out),
               out);
}

// For names held as raw bytes, as in input buffers; only the pointer type differs.
inline Result<napi_value> createPropertyKeyUtf8(const InstanceData& in, const uint8_t* name,
                                                size_t length) {
  return createPropertyKeyUtf8(in, reinterpret_cast<const char*>(name), length);
}

// The host call has no output, so the mapped status is the whole result.
inline Failure defineProperties(const InstanceData& in, napi_value object, size_t count,
                                const napi_property_descriptor* descriptors) {
  return status(napi_define_properties(in.env, object, count, descriptors));
}

// Borrows the buffer's memory: the pointer holds only while the buffer is alive and its memory is
// not detached.
struct BufferView {
  const uint8_t* data;
  size_t length;
};

inline Result<BufferView> getBufferInfo(const InstanceData& in, napi_value value) {
  void* data = nullptr;
  size_t length = 0;
  // The call stands in its own statement because the BufferView below copies data and length as it
  // is built, which must happen after they are filled.
  const napi_status s = napi_get_buffer_info(in.env, value, &data, &length);
  return yield(s, BufferView{static_cast<const uint8_t*>(data), length});
}

// The bytes are copied, so the caller may reuse or free its own afterwards. The host takes the
// length before the data, the reverse of this wrapper.
inline Result<napi_value> createBufferCopy(const InstanceData& in, const uint8_t* data,
                                           size_t length) {
  napi_value out;
  return yield(napi_create_buffer_copy(in.env, length, data, nullptr, &out), out);
}

// Takes the pending exception, if there is one, and drops it.
inline void clearException(napi_env env) {
  // Asks first, so nothing is taken when nothing is pending; a failed query counts as nothing
  // pending.
  bool pending = false;
  napi_value ignored;
  if (!failed(failureFromStatus(napi_is_exception_pending(env, &pending))) && pending) {
    static_cast<void>(napi_get_and_clear_last_exception(env, &ignored));
  }
}

// An escapable handle scope, closed when its owner ends. Values made while
// it is open are released then, but the one value escaped to the scope
// around it.
class HandleScope {
 public:
  // The scope gets an owner only once it is open, so a failed open leaves nothing to close.
  static Result<HandleScope> open(const InstanceData& in) {
    napi_escapable_handle_scope scope = nullptr;
    CHECK(status(napi_open_escapable_handle_scope(in.env, &scope)));
    return HandleScope(in.env, scope);
  }
  HandleScope() = default;
  // Empties the source, so that only the new owner closes the scope. Copying is deleted for the
  // same reason: two owners would close it twice.
  HandleScope(HandleScope&& other) noexcept : env_(other.env_), scope_(other.scope_) {
    other.scope_ = nullptr;
  }
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;
  HandleScope& operator=(HandleScope&&) = delete;
  // Scopes must close in the reverse order of their opening, which nested local owners give by
  // themselves.
  ~HandleScope() {
    if (scope_ != nullptr) napi_close_escapable_handle_scope(env_, scope_);
  }
  // Works once per scope: the host refuses a second escape. Use the handle it yields, not the one
  // passed in, after the scope has closed.
  Result<napi_value> escape(napi_value value) {
    napi_value out;
    return yield(napi_escape_handle(env_, scope_, value, &out), out);
  }

 private:
  HandleScope(napi_env env, napi_escapable_handle_scope scope) : env_(env), scope_(scope) {}
  napi_env env_ = nullptr;
  napi_escapable_handle_scope scope_ = nullptr;
};

struct CallArgs {
  napi_value first;
  napi_value second;
};

// The first two arguments of a call; missing ones are undefined.
inline Result<CallArgs> getTwoArgs(const InstanceData& in, napi_callback_info info) {
  // Goes in as the room in argv and comes back as the number of arguments passed, which is not
  // needed here.
  size_t count = 2;
  napi_value argv[2] = {nullptr, nullptr};
  // A separate statement, as in getBufferInfo: CallArgs copies the two handles when it is built.
  const napi_status s = napi_get_cb_info(in.env, info, &count, argv, nullptr, nullptr);
  return yield(s, CallArgs{argv[0], argv[1]});
}

// A struct around the array, since a function cannot return a bare array.
struct FourArgs {
  napi_value argv[4];
};

// The first four arguments of a call; missing ones are undefined.
inline Result<FourArgs> getFourArgs(const InstanceData& in, napi_callback_info info) {
  size_t count = 4;
  FourArgs args = {{nullptr, nullptr, nullptr, nullptr}};
  const napi_status s = napi_get_cb_info(in.env, info, &count, args.argv, nullptr, nullptr);
  return yield(s, args);
}

}  // namespace vantrel::js
