// The values of the terms JavaScript has no value for (host/terms.js): the
// makers the decoder calls and what the encoder tells them by. They are
// made at registration, whatever the helpers' mode: exact mode and the
// package's atom() and tuple() need them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "host/instance.h"

namespace vantrel {

// In the order of the makers terms.js returns.
enum class TermMaker : uint32_t {
  Atom,            // (name) => the atom
  Tuple,           // (...items) => the tuple
  Pid,             // (node, id, serial, creation)
  Port,            // (node, id, creation)
  Reference,       // (node, creation, ...ids)
  ExportFun,       // (module, function, arity)
  LocalFun,        // (module, arity, uniq, index, oldIndex, oldUniq, pid, ...free)
  BitString,       // (data, bitLength)
  ImproperList,    // (tail, ...items)
  Float,           // (value)
  Map,             // (...keys and values) => a Map
  MapAppend,       // (map, ...keys and values)
  Binary,          // (block, offset, length) => a Buffer over the block, pinned first
  TupleOfArray,    // (array) => the array, made a tuple
  ImproperOfArray,  // (tail, items) => an improper list
  KindOf,          // (value) => its TermKind
  Describe,        // (value, exact) => [kind, ...fields] or null (writer/encode_value.cpp)
  NewPath,         // () => an empty path of open containers, for one encode
  EnterPath,       // (path, container) => a PathEntry; the container is on it if PathEntry::Ok
  LeavePath,       // (path, container): the container is closed
  FieldsOf,        // (value of a kind) => its fields as its constructor checked them: a name, a number or a frozen array
  PinBlock,        // (block): its byteLength made an own accessor of the host's getter, for Binary
  PooledBinary,    // (block, place) => the Buffer Binary makes, for a small binary: place[0] is offset * 4096 + length
  kCount,
};
static_assert(static_cast<size_t>(TermMaker::kCount) == kTermMakerCount);

// What kindOf tells, as terms.js numbers it.
enum class TermKind : uint8_t {
  None = 0,
  Atom = 1,
  Pid = 2,
  Port = 3,
  Reference = 4,
  ExportFun = 5,
  LocalFun = 6,
  BitString = 7,
  ImproperList = 8,
  Float = 9,
  Tuple = 10,  // describe only
  Map = 11,    // describe only, in exact mode
};

// What EnterPath answers.
enum class PathEntry : uint8_t {
  Ok = 0,
  Cycle = 1,    // the container is open already: it holds itself
  TooDeep = 2,  // 2^24 levels of containers
  Heap = 3,     // three quarters of the JavaScript heap are in use
};

// Compiles terms.js, keeps its makers and Tuple.prototype in the record,
// and defines its public values on `exports`. The values are those of the
// first copy of the module loaded into the realm, when it left them
// (terms.js).
Failure installTerms(napi_env env, InstanceData& instance, napi_value exports);
void releaseTerms(napi_env env, InstanceData& instance);

// A maker, or TermsUnavailable when the environment has none.
Result<napi_value> fetchTermMaker(const InstanceData& instance, TermMaker which);

}  // namespace vantrel
