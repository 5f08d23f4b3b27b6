// The terms both encoders write: atoms, numbers, binaries and big
// integers, into the output at an encode call.
#pragma once

#include <cstddef>
#include <cstdint>

#include <node_api.h>

#include "core/byte_order.h"
#include "core/tags.h"
#include "writer/encode.h"

namespace vantrel {

constexpr uint8_t kNilAtom[] = {tag::SMALL_ATOM_UTF8_EXT, 3, 'n', 'i', 'l'};
constexpr uint8_t kTrueAtom[] = {tag::SMALL_ATOM_UTF8_EXT, 4, 't', 'r', 'u', 'e'};
constexpr uint8_t kFalseAtom[] = {tag::SMALL_ATOM_UTF8_EXT, 5, 'f', 'a', 'l', 's', 'e'};

// The most bytes putNumber writes.
constexpr size_t kMaxNumberBytes = 9;
// The most bytes putUtf16 writes besides the text's UTF-8.
constexpr size_t kBinaryHeaderBytes = 5;

// Whole numbers from -2^31 to 2^32 - 1 are integers (2^31 and up as a
// four-byte big integer); everything else, NaN and infinities included, is
// a float. -0 passes as the integer 0. Writes at most kMaxNumberBytes at p
// and returns the end of what it wrote.
uint8_t* putNumber(uint8_t* p, double d);

// Exact mode: every whole number from -(2^53 - 1) to 2^53 - 1 but -0 is an
// integer (SMALL_BIG_EXT past 32 bits), everything else but the finite
// numbers past that range a float; at most kMaxNumberBytes. Those (all
// whole) are integers too, in more room: nullptr then, and nothing written
// (encodeNumber writes them).
uint8_t* putExactNumber(uint8_t* p, double d);
// A float, whatever its value (NEW_FLOAT_EXT, kMaxNumberBytes).
uint8_t* putFloat(uint8_t* p, double d);

// Text of `units` UTF-16 units as BINARY_EXT at p, which has room for the
// header and the longest UTF-8 form; returns the end of what it wrote.
uint8_t* putUtf16(uint8_t* p, const char16_t* text, size_t units);
// Erlang's limit on the length of an atom.
constexpr size_t kMaxAtomCharacters = 255;

// The same text as an atom (SMALL_ATOM_UTF8_EXT, or ATOM_UTF8_EXT past 255
// bytes); null when it has more than the 255 characters Erlang allows.
uint8_t* putAtomUtf16(uint8_t* p, const char16_t* text, size_t units);

// The heads of the containers (and the export fun's arity), as both
// encoders write them: at most kMaxHeadBytes at p; each returns the end of
// what it wrote.
constexpr size_t kMaxHeadBytes = 5;
inline uint8_t* putCounted(uint8_t* p, uint8_t tagByte, uint32_t count) {
  p[0] = tagByte;
  storeU32(p + 1, count);
  return p + 5;
}
inline uint8_t* putTupleHead(uint8_t* p, uint32_t count) {
  if (count > 255) return putCounted(p, tag::LARGE_TUPLE_EXT, count);
  p[0] = tag::SMALL_TUPLE_EXT;
  p[1] = static_cast<uint8_t>(count);
  return p + 2;
}
inline uint8_t* putListHead(uint8_t* p, uint32_t count) { return putCounted(p, tag::LIST_EXT, count); }
inline uint8_t* putMapHead(uint8_t* p, uint32_t pairs) { return putCounted(p, tag::MAP_EXT, pairs); }
inline uint8_t* putNil(uint8_t* p) {
  p[0] = tag::NIL_EXT;
  return p + 1;
}
// NEW_FUN_EXT and room for its Size, set once the fun is written.
inline uint8_t* putFunHead(uint8_t* p) { return putCounted(p, tag::NEW_FUN_EXT, 0); }
inline uint8_t* putArity(uint8_t* p, uint8_t arity) {
  p[0] = tag::SMALL_INTEGER_EXT;
  p[1] = arity;
  return p + 2;
}

// The identifiers and the export fun, as both encoders write them. `node`
// (`module`, `function`) appends an atom, each encoder from where it holds
// the name; the caller has checked the other fields.
template <class Atom>
Failure writePid(Writer& writer, const Atom& node, uint32_t id, uint32_t serial, uint32_t creation) {
  CHECK(appendU8(writer, tag::NEW_PID_EXT));
  CHECK(node());
  uint8_t fields[12];
  storeU32(fields, id);
  storeU32(fields + 4, serial);
  storeU32(fields + 8, creation);
  return appendBytes(writer, fields, sizeof fields);
}

// NEW_PORT_EXT for an id of 32 bits, V4_PORT_EXT past them.
template <class Atom>
Failure writePort(Writer& writer, const Atom& node, uint64_t id, uint32_t creation) {
  const bool v4 = id > UINT32_MAX;
  CHECK(appendU8(writer, v4 ? tag::V4_PORT_EXT : tag::NEW_PORT_EXT));
  CHECK(node());
  uint8_t fields[12];
  uint8_t* p = fields;
  if (v4) {
    storeU64(p, id);
    p += 8;
  } else {
    storeU32(p, static_cast<uint32_t>(id));
    p += 4;
  }
  storeU32(p, creation);
  return appendBytes(writer, fields, static_cast<uint64_t>(p + 4 - fields));
}

// NEWER_REFERENCE_EXT of `count` words, at most kMaxReferenceWords.
constexpr uint16_t kMaxReferenceWords = 5;
template <class Atom>
Failure writeReference(Writer& writer, const Atom& node, uint32_t creation, const uint32_t* words,
                       uint16_t count) {
  uint8_t head[3] = {tag::NEWER_REFERENCE_EXT};
  storeU16(head + 1, count);
  CHECK(appendBytes(writer, head, sizeof head));
  CHECK(node());
  uint8_t fields[4 * (1 + kMaxReferenceWords)];
  storeU32(fields, creation);
  for (uint16_t i = 0; i < count; ++i) storeU32(fields + 4 * (1 + i), words[i]);
  return appendBytes(writer, fields, 4 * (uint64_t{count} + 1));
}

template <class Module, class Function>
Failure writeExport(Writer& writer, const Module& module, const Function& function, uint8_t arity) {
  CHECK(appendU8(writer, tag::EXPORT_EXT));
  CHECK(module());
  CHECK(function());
  uint8_t head[kMaxHeadBytes];
  return appendBytes(writer, head, static_cast<uint64_t>(putArity(head, arity) - head));
}

// Appends a number, a string, a big integer or the bytes of a Uint8Array
// as a binary.
Failure encodeNumber(Encoder& encoder, double d);
Failure encodeString(Encoder& encoder, napi_value value);
Failure encodeBigint(Encoder& encoder, napi_value value);
Failure encodeBinary(Encoder& encoder, napi_value value);
// A fun's uniq, the 16 bytes of a Uint8Array, alone (invalid_arg for any
// other length: its buffer may have been transferred away since).
Failure appendUniq(Encoder& encoder, napi_value value);
// BIT_BINARY_EXT of the first `bits` bits of a Uint8Array's bytes, which
// must end within its last byte.
Failure encodeBitBinary(Encoder& encoder, napi_value data, double bits);
// An atom named by a string value.
Failure encodeAtomName(Encoder& encoder, napi_value name);
// Whether a value is a Uint8Array (a Buffer among them).
Result<bool> isUint8Array(const InstanceData& instance, napi_value value);

}  // namespace vantrel
