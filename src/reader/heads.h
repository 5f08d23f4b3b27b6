// What each tag's bytes say, read once for every mapping: the fields of a
// term (its tag already read), with their bounds, lengths and failures.
// The default mapping (one file per family), the exact mapping
// (exact.cpp, exact_walk.cpp) and the plain walk (plain_walk.h) each make
// their own values of what these give; none of them reads a field itself.
// Nothing here makes a value, so nothing here can run JavaScript.
#pragma once

#include <bit>
#include <cstdint>

#include "core/tags.h"
#include "reader/reader.h"
#include "reader/text.h"

namespace vantrel {

// ATOM_CACHE_REF, its tag read: the referenced atom, refused without a cache.
inline Result<AtomText> cachedAtomText(Reader& reader) {
  if (reader.atomCache == nullptr) return refusedField(reader, 1, Failure::AtomCacheRef);
  const AtomCacheRefs& cache = *reader.atomCache;
  const uint8_t index = TRY(readU8(reader));
  if (index >= cache.count) return refusedField(reader, 1, Failure::AtomCacheIndex);
  return AtomText{cache.text[index], cache.length[index], TextKind::Utf8};
}

// An atom's text, its tag read; inlined, as atoms are the commonest term.
inline Result<AtomText> readAtomText(Reader& reader, uint8_t tagByte) {
  if (tagByte == tag::ATOM_CACHE_REF) return cachedAtomText(reader);
  const bool small = tagByte == tag::SMALL_ATOM_EXT || tagByte == tag::SMALL_ATOM_UTF8_EXT;
  const uint16_t length = small ? TRY(readU8(reader)) : TRY(readU16(reader));
  const uint8_t* text = TRY(readBytes(reader, length));
  const bool latin1 = tagByte == tag::ATOM_EXT || tagByte == tag::SMALL_ATOM_EXT;
  return AtomText{text, length, latin1 ? TextKind::Latin1 : TextKind::Utf8};
}

}  // namespace vantrel

namespace vantrel::heads {

// How wide identifier fields may be. The default mapping keeps the widths
// of the classic tags (a 15-bit pid id, a 13-bit serial, a 28-bit port id,
// an 18-bit first reference word, a 2-bit creation, three reference words)
// and refuses more; the exact mapping and the plain walk take every field
// as written, up to the five words OTP 24 writes.
enum class Widths : uint8_t { Classic, Any };

inline constexpr uint16_t kMaxReferenceWords = 5;

struct Bytes {
  const uint8_t* data;
  uint32_t length;
};

struct Pid {
  AtomText node;
  uint32_t id;
  uint32_t serial;
  uint32_t creation;
};

struct Port {
  AtomText node;
  uint64_t id;  // 64 bits in V4_PORT_EXT, 32 in the others
  uint32_t creation;
};

struct Reference {
  AtomText node;
  uint32_t creation;
  uint16_t count;
  uint32_t words[kMaxReferenceWords];
};

struct Export {
  AtomText module;
  AtomText function;
  uint8_t arity;
};

struct BitBinary {
  Bytes bytes;
  uint8_t bits;  // in the last byte, 1 to 8; 0 for no bytes
};

struct Big {
  uint8_t sign;
  Bytes digits;  // least significant first
};

// NEW_FUN_EXT's fields up to its module; its OldIndex, OldUniq and Pid
// follow as terms (each checked by its tag, funFieldTags), then NumFree
// free terms, and all of it from Size on must take Size bytes.
struct Fun {
  uint64_t start;  // the position of its Size field
  uint32_t size;
  uint8_t arity;
  const uint8_t* uniq;  // 16 bytes
  uint32_t index;
  uint32_t freeCount;
  AtomText module;
};
inline constexpr const char* kFunFieldTags[3] = {"ab", "ab", "gX"};


Result<double> oldFloat(Reader& reader);
Result<Big> smallBig(Reader& reader);
Result<Big> largeBig(Reader& reader);

Result<BitBinary> bitBinary(Reader& reader);

template <bool wordCreation>
Result<Pid> pid(Reader& reader, Widths widths);
// PORT_EXT, NEW_PORT_EXT; V4_PORT_EXT (wide id, Widths::Any only).
template <bool wordCreation, bool wideId>
Result<Port> port(Reader& reader, Widths widths);
Result<Reference> oldReference(Reader& reader, Widths widths);
// NEW_REFERENCE_EXT and NEWER_REFERENCE_EXT.
template <bool newer>
Result<Reference> reference(Reader& reader, Widths widths);
Result<Export> exportFun(Reader& reader);
Result<Fun> fun(Reader& reader);


// The heads read on every term of common data are defined here, inlined
// into each mapping's loop.

// A field that must be an atom: its tag (ATOM_CACHE_REF included, refused
// by readAtomText when there is no cache) and text.
inline Result<AtomText> name(Reader& reader) {
  CHECK(expectTagIn(reader, kAtomTags));
  const uint8_t tagByte = reader.bytes[reader.position++];
  return readAtomText(reader, tagByte);
}

inline Result<int32_t> smallInteger(Reader& reader) { return int32_t{TRY(readU8(reader))}; }
inline Result<int32_t> integer(Reader& reader) { return static_cast<int32_t>(TRY(readU32(reader))); }

// The bits unchanged: NaN payloads, infinities and -0 included.
inline Result<double> newFloat(Reader& reader) {
  return std::bit_cast<double>(loadU64(TRY(readBytes(reader, 8))));
}

inline Result<Bytes> binary(Reader& reader) {
  const uint32_t length = TRY(readU32(reader));
  return Bytes{TRY(readBytes(reader, length)), length};
}

// STRING_EXT: bytes, each a small integer.
inline Result<Bytes> byteString(Reader& reader) {
  const uint16_t length = TRY(readU16(reader));
  return Bytes{TRY(readBytes(reader, length)), length};
}

// A LIST_EXT tail's length, appended to a list of `sofar` elements.
inline Result<uint32_t> moreListLength(Reader& reader, uint64_t sofar) {
  const uint32_t count = TRY(readU32(reader));
  if (sofar + count > kMaxArrayLength && count <= reader.remaining()) {
    return refusedField(reader, 4, Failure::ListTooLong);
  }
  return count;
}

inline Result<uint32_t> listLength(Reader& reader) { return moreListLength(reader, 0); }
inline Result<uint32_t> smallTupleArity(Reader& reader) { return uint32_t{TRY(readU8(reader))}; }
inline Result<uint32_t> largeTupleArity(Reader& reader) { return listLength(reader); }

// The counts of the containers. A count the input could hold but the
// host's arrays or objects could not is refused at once; one the input
// cannot hold ends as a cut-short term when its items run out. A map's
// pairs take two bytes at least each.
inline Result<uint32_t> mapArity(Reader& reader) {
  const uint32_t arity = TRY(readU32(reader));
  if (arity > kMaxMapPairs && arity <= reader.remaining() / 2) {
    return refusedField(reader, 4, Failure::MapTooLarge);
  }
  return arity;
}

// What a list's elements are followed by, when it must be a proper list.
inline Failure properTail(Reader& reader) {
  if (TRY(readU8(reader)) != tag::NIL_EXT) return refusedField(reader, 1, Failure::InvalidTail);
  return Failure::None;
}

// The end of a local fun (its free terms read): all of it took Size bytes.
Failure funEnd(Reader& reader, uint64_t start, uint32_t size);

}  // namespace vantrel::heads
