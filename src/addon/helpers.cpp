/*
 * Turns one JavaScript source string into per-environment helpers and keeps them as references in
 * the instance record. The source evaluates to a factory; makeHelpers calls it with a header array
 * and a holder array, and installHelpers stores the entries of the array it returns, indexed by
 * Helper. During an encode, walk describes a value in typed arrays it reuses and grows, then
 * publishes them in the holder, writes their counts to the header and returns the joined string
 * text. Native code reads the header through tapeHeader, without a call into JavaScript. Install
 * comes first, then any number of fetches, then release.
 */
#include "addon/helpers.h"

#include "addon/js.h"

namespace vantrel {
namespace {

// Element stores are plain indexed stores and property reads plain reads,
// the same as napi_set_element and napi_get_property, and every function
// the helpers call is taken when they are made, so user code that replaces
// a global later changes nothing.
//
// walk visits a value exactly as the value-by-value encoder does: the same
// typeof classes (externals and proxies told apart with util.types, as the
// host's own checks tell them), arrays by length then element, objects by
// their own string keys (array-index keys as numbers, as the host lists
// them) then key, value, key, value; each property is read only
// after everything before it was written, and the walk stops at the first
// value that cannot be written, so getters run the same times in the same
// order and an error comes from the same place.
constexpr char kHelperSource[] = R"JS((function (header, holder) {
  'use strict';
  // The walk needs the host's own tests for proxies and externals; without
  // them there is no walk and encode goes value by value.
  const builtin = typeof process === 'object' && process !== null &&
    typeof process.getBuiltinModule === 'function' ? process.getBuiltinModule('node:util') : null;
  const types = builtin !== null && typeof builtin === 'object' ? builtin.types : null;
  const usable = types !== null && typeof types === 'object' &&
    typeof types.isProxy === 'function' && typeof types.isExternal === 'function';
  const isProxy = usable && types.isProxy, isExternal = usable && types.isExternal;
  const ArrayOf = Array, isArray = Array.isArray, ownNames = Object.getOwnPropertyNames;
  const setPrototypeOf = Object.setPrototypeOf, apply = Reflect.apply;
  const set = Uint8Array.prototype.set;
  let codes = new Uint8Array(4096), numbers = new Float64Array(1024);
  let lengths = new Uint32Array(1024);
  const bigints = setPrototypeOf([], null), strings = setPrototypeOf([], null);
  let c = 0, n = 0, l = 0, b = 0, r = 0, text = '';
  // Strings this long, or that would make the run's text too long for one
  // host string, are handed over one by one instead of joined.
  const LONG = 4096, MAX_TEXT = 1 << 27;

  function grown(Type, old) {
    const bigger = new Type(old.length * 2);
    apply(set, bigger, [old]);
    header[0]++;
    return bigger;
  }
  function code(x) { if (c === codes.length) codes = grown(Uint8Array, codes); codes[c++] = x; }
  function number(x) { if (n === numbers.length) numbers = grown(Float64Array, numbers); numbers[n++] = x; }
  function length(x) { if (l === lengths.length) lengths = grown(Uint32Array, lengths); lengths[l++] = x; }
  function string(v) {
    if (v.length > LONG || text.length + v.length > MAX_TEXT) { code(14); strings[r++] = v; }
    else { code(5); length(v.length); text += v; }
  }

  // The canonical text of an array index (0 to 2**32 - 2) as that number.
  function indexKey(k) {
    const first = k.charCodeAt(0);
    if (first < 48 || first > 57) return -1;
    const i = +k;
    return (i >>> 0) === i && i !== 4294967295 && '' + i === k ? i : -1;
  }

  function value(v, budget) {
    if (budget <= 1) { code(10); return false; }
    switch (typeof v) {
      case 'undefined': code(1); return true;
      case 'boolean': code(v ? 2 : 3); return true;
      case 'number': code(4); number(v); return true;
      case 'string': string(v); return true;
      case 'bigint': code(6); bigints[b++] = v; return true;
      case 'symbol': code(11); return false;
      case 'function': code(12); return false;
    }
    if (v === null) { code(1); return true; }
    // A proxy is never an array to the host; Array.isArray says it is when
    // its target is, and throws for a revoked one, whose keys then throw.
    let array;
    try { array = isArray(v); } catch { array = false; }
    if (array && !isProxy(v)) return list(v, budget - 1);
    return map(v, budget - 1);
  }
  function list(v, budget) {
    const count = v.length;
    code(7); length(count);
    for (let i = 0; i < count; i++) if (!value(v[i], budget)) return false;
    code(8);
    return true;
  }
  // Keys as the host lists them: every key that is the canonical text of an
  // array index becomes that number. Only an external has no keys, so only
  // an object without keys needs the external check.
  function map(v, budget) {
    const names = ownNames(v);
    const count = names.length;
    if (count === 0 && isExternal(v)) { code(13); return false; }
    code(9); length(count);
    for (let i = 0; i < count; i++) {
      const name = names[i];
      const index = indexKey(name);
      const key = index >= 0 ? index : name;
      if (!value(key, budget) || !value(v[key], budget)) return false;
    }
    return true;
  }

  // Some frames of room on the JavaScript stack: without it the walk is not
  // started, and the value-by-value encoder, which needs little JavaScript
  // stack, writes the value instead.
  function room(depth) { return depth === 0 ? 0 : room(depth - 1) + 1; }

  function walk(v, budget) {
    try { room(24); } catch { return ''; }
    header[3] = 1;
    for (let i = 0; i < b; i++) bigints[i] = undefined;
    for (let i = 0; i < r; i++) strings[i] = undefined;
    c = 0; n = 0; l = 0; b = 0; r = 0; text = '';
    try {
      if (value(v, budget)) code(0);
      header[1] = c;
      header[2] = text.length;
      holder[0] = codes; holder[1] = numbers; holder[2] = lengths;
      holder[3] = bigints; holder[4] = strings;
      return text;
    } finally {
      text = '';
    }
  }

  return [
    function arrayOf(...items) { return items; },
    function extendArray(target, offset, ...items) {
      for (let i = 0; i < items.length; i++) target[offset + i] = items[i];
    },
    function arrayFromTyped(typed) {
      const count = typed.length;
      const out = new ArrayOf(count);
      for (let i = 0; i < count; i++) out[i] = typed[i];
      return out;
    },
    usable ? walk : null,
    holder,
  ];
}))JS";

// Returns the factory's array of helpers, still only a local handle: it lasts no longer than the
// current handle scope unless installHelpers takes references to its entries. The first call to
// fail ends the function, and the record is then unchanged.
Result<napi_value> makeHelpers(napi_env env, InstanceData& instance) {
  napi_value source;
  // The length leaves out the terminating NUL that sizeof counts, which would otherwise become
  // part of the script.
  CHECK(failureFromStatus(
      napi_create_string_utf8(env, kHelperSource, sizeof kHelperSource - 1, &source)));
  napi_value factory;
  // The source is a parenthesised function expression, so running it yields the factory without
  // executing its body. The helpers and the walk's buffers come into being only when the factory
  // is called below.
  CHECK(failureFromStatus(napi_run_script(env, source, &factory)));
  void* headerData = nullptr;
  napi_value headerBuffer;
  // Four bytes for each header word, 16 in all. The same memory is seen from both sides: as a
  // Uint32Array by the walk and as a plain pointer by native code.
  CHECK(failureFromStatus(
      napi_create_arraybuffer(env, 4 * tape::kHeaderWords, &headerData, &headerBuffer)));
  napi_value argv[2];
  CHECK(failureFromStatus(napi_create_typedarray(env, napi_uint32_array, tape::kHeaderWords,
                                                 headerBuffer, 0, &argv[0])));
  // One slot for each tape array, in the order codes, numbers, lengths, bigints, strings. The walk
  // refills the slots at the end of each run, because growing a typed array replaces it and would
  // leave an old one here.
  CHECK(failureFromStatus(napi_create_array_with_length(env, 5, &argv[1])));
  napi_value undefined;
  CHECK(failureFromStatus(napi_get_undefined(env, &undefined)));
  napi_value helpers;
  // The argument order must match the factory's parameters: header first, then holder.
  CHECK(failureFromStatus(napi_call_function(env, undefined, factory, 2, argv, &helpers)));
  // Set last, so the record never points at a header that no walk writes to. The walk's closure
  // holds the typed array, which keeps this memory alive as long as the helpers are. For {a: 1}
  // the walk writes codes 9, 5, 4, 0 with lengths 1 and 1, so word 1 becomes 4 and word 2 becomes
  // 1.
  instance.tapeHeader = static_cast<uint32_t*>(headerData);
  return helpers;
}

}  // namespace

// Stores each helper under its Helper number, so the array the factory returns and the enum must
// keep the same order. A failure part way leaves the earlier references in place; registerModule
// then calls releaseHelpers to drop them.
Failure installHelpers(napi_env env, InstanceData& instance) {
  napi_value helpers = TRY(makeHelpers(env, instance));
  for (uint32_t i = 0; i < static_cast<uint32_t>(Helper::kCount); ++i) {
    napi_value helper;
    CHECK(failureFromStatus(napi_get_element(env, helpers, i, &helper)));
    napi_valuetype type;
    CHECK(failureFromStatus(napi_typeof(env, helper, &type)));
    // Walk is null when the host lacks the proxy and external tests. Its slot then stays empty,
    // which fetchHelper reports as nullptr, and the remaining entries are still installed.
    if (type != napi_function && type != napi_object) continue;  // not available here
    // An initial count of 1 makes the reference strong, so the helper survives garbage collection
    // after this call's handles are gone.
    CHECK(failureFromStatus(napi_create_reference(env, helper, 1, &instance.helpers[i])));
  }
  return Failure::None;
}

// Clearing each slot after deleting its reference makes a second call harmless. That matters
// because a failed install releases the helpers at once and the environment's finaliser calls this
// again later.
void releaseHelpers(napi_env env, InstanceData& instance) {
  for (napi_ref& ref : instance.helpers) {
    if (ref != nullptr) napi_delete_reference(env, ref);
    ref = nullptr;
  }
}

Result<napi_value> fetchHelper(const InstanceData& instance, Helper which) {
  // An absent helper is a successful result holding nullptr, not a failure, so a caller has to
  // test the value as well as the result before calling it.
  if (instance.helpers[static_cast<uint32_t>(which)] == nullptr) {
    return static_cast<napi_value>(nullptr);
  }
  napi_value helper;
  // The reference outlives calls but the handle made from it does not, so the handle must not be
  // stored in the record.
  CHECK(js::status(napi_get_reference_value(
      instance.env, instance.helpers[static_cast<uint32_t>(which)], &helper)));
  return helper;
}

}  // namespace vantrel
