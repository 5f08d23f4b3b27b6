/*
 * Reads the fields of big integers, old floats, bit binaries, pids, ports, references and funs out
 * of the input into plain structs, making no JavaScript values. The functions share the reader's
 * position, which moves on with each read, so the order of statements is the order of the bytes. A
 * term's own tag is not read here: the position must already be past it. Widths decides whether
 * the classic limits on ids, serials and creations are enforced. A local fun takes two calls, fun
 * before its free terms and funEnd after them.
 */
#include "reader/heads.h"

#include <cstring>

#include "core/old_float.h"
#include "core/tags.h"

namespace vantrel::heads {
namespace {

constexpr uint32_t kPidIdLimit = 0x8000;          // 15 bits
constexpr uint32_t kSerialLimit = 0x2000;         // 13 bits
constexpr uint32_t kPortIdLimit = 0x10000000;     // 28 bits
constexpr uint32_t kFirstRefWordLimit = 0x40000;  // 18 bits
constexpr uint32_t kByteCreationLimit = 4;        // 2 bits
constexpr uint16_t kClassicReferenceWords = 3;

// A 32-bit field, below `limit` when the widths are classic.
Result<uint32_t> word(Reader& reader, Widths widths, uint32_t limit) {
  const uint32_t value = TRY(readU32(reader));
  // The limit is exclusive: a classic pid id may be 0x7FFF, while 0x8000 is refused.
  if (widths == Widths::Classic && value >= limit) {
    return refusedField(reader, 4, Failure::SignificantBitError);
  }
  return value;
}

// A four-byte creation is taken whole under either width; a one-byte one must be 0 to 3 when the
// widths are classic.
template <bool wordCreation>
Result<uint32_t> creation(Reader& reader, Widths widths) {
  if (wordCreation) return readU32(reader);
  const uint8_t value = TRY(readU8(reader));
  if (widths == Widths::Classic && value >= kByteCreationLimit) {
    return refusedField(reader, 1, Failure::SignificantBitError);
  }
  return uint32_t{value};
}

Result<Big> big(Reader& reader, uint32_t digitCount) {
  const uint8_t sign = TRY(readU8(reader));
  const uint8_t* digits = TRY(readBytes(reader, digitCount));
  // The digits are not copied: the result points at the bytes readBytes gave, so it must not
  // outlive them. The sign byte is passed on unchecked.
  return Big{sign, Bytes{digits, digitCount}};
}

}  // namespace

// The field is copied first: the parser looks at its bytes more than once,
// and input in shared memory may change under it.
Result<double> oldFloat(Reader& reader) {
  uint8_t field[kOldFloatFieldSize];
  std::memcpy(field, TRY(readBytes(reader, kOldFloatFieldSize)), kOldFloatFieldSize);
  const std::optional<double> parsed = parseOldFloat(field);
  if (!parsed) return refusedField(reader, kOldFloatFieldSize, Failure::OldFloat);
  return *parsed;
}

Result<Big> smallBig(Reader& reader) { return big(reader, TRY(readU8(reader))); }
Result<Big> largeBig(Reader& reader) { return big(reader, TRY(readU32(reader))); }

// Len bytes, of which the last holds Bits (1 to 8) bits; no bytes, no bits.
Result<BitBinary> bitBinary(Reader& reader) {
  const uint32_t length = TRY(readU32(reader));
  const uint8_t bits = TRY(readU8(reader));
  const uint8_t* data = TRY(readBytes(reader, length));
  // Length 2 with bits 3 passes, as does length 0 with bits 0; length 2 with bits 0 or 9 is
  // refused.
  if (length == 0 ? bits != 0 : bits == 0 || bits > 8) {
    // Widened first, since a length of 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits.
    return refusedField(reader, uint64_t{length} + 1, Failure::InvalidBitBinary);
  }
  return BitBinary{Bytes{data, length}, bits};
}

template <bool wordCreation>
Result<Pid> pid(Reader& reader, Widths widths) {
  Pid out{};
  out.node = TRY(name(reader));
  out.id = TRY(word(reader, widths, kPidIdLimit));
  out.serial = TRY(word(reader, widths, kSerialLimit));
  out.creation = TRY(creation<wordCreation>(reader, widths));
  return out;
}

template <bool wordCreation, bool wideId>
Result<Port> port(Reader& reader, Widths widths) {
  Port out{};
  out.node = TRY(name(reader));
  if (wideId) {
    // An eight-byte id has no classic limit, so widths matters only to the creation here.
    out.id = loadU64(TRY(readBytes(reader, 8)));
  } else {
    out.id = TRY(word(reader, widths, kPortIdLimit));
  }
  out.creation = TRY(creation<wordCreation>(reader, widths));
  return out;
}

// REFERENCE_EXT: node, one word, a one-byte creation.
Result<Reference> oldReference(Reader& reader, Widths widths) {
  Reference out{};
  out.node = TRY(name(reader));
  out.count = 1;
  out.words[0] = TRY(word(reader, widths, kFirstRefWordLimit));
  out.creation = TRY(creation<false>(reader, widths));
  return out;
}

// Len, node, creation, then Len words; only the first may be limited.
template <bool newer>
Result<Reference> reference(Reader& reader, Widths widths) {
  const uint16_t count = TRY(readU16(reader));
  // Must come before the loop below, which writes count entries into out.words.
  if (count > (widths == Widths::Classic ? kClassicReferenceWords : kMaxReferenceWords)) {
    return refusedField(reader, 2, newer ? Failure::NewerReferenceLength : Failure::NewReferenceLength);
  }
  Reference out{};
  out.node = TRY(name(reader));
  out.creation = TRY(creation<newer>(reader, widths));
  out.count = count;
  for (uint16_t i = 0; i < count; ++i) {
    out.words[i] = TRY(i == 0 && !newer ? word(reader, widths, kFirstRefWordLimit) : readU32(reader));
  }
  return out;
}

Result<Export> exportFun(Reader& reader) {
  Export out{};
  out.module = TRY(name(reader));
  out.function = TRY(name(reader));
  CHECK(expectTagIn(reader, kSmallIntegerTags));
  // The check above leaves the tag unread, so it is stepped over to reach the arity byte.
  ++reader.position;
  out.arity = TRY(readU8(reader));
  return out;
}

// Size counts everything from Size on; every free term takes a byte at least.
Result<Fun> fun(Reader& reader) {
  Fun out{};
  out.start = reader.position;
  out.size = TRY(readU32(reader));
  // Size includes its own 4 bytes, already read: a size of 40 needs 36 more.
  if (out.size > reader.remaining() + 4) return Failure::BufferSizeMismatch;
  out.arity = TRY(readU8(reader));
  out.uniq = TRY(readBytes(reader, 16));
  out.index = TRY(readU32(reader));
  out.freeCount = TRY(readU32(reader));
  // A coarse bound, as the module name is still among the remaining bytes; it stops an absurd
  // count before any free term is read.
  if (out.freeCount > reader.remaining()) return Failure::BufferSizeMismatch;
  out.module = TRY(name(reader));
  return out;
}

// With start 100 and size 40, the free terms must end at 140. Otherwise the position goes back to
// the Size field, so the failure points there.
Failure funEnd(Reader& reader, uint64_t start, uint32_t size) {
  if (reader.position - start == size) return Failure::None;
  reader.position = start;
  return Failure::InvalidFun;
}

// The templates' bodies are visible only in this source file, so a combination used elsewhere must
// be listed here or it will not link.
template Result<Pid> pid<false>(Reader&, Widths);
template Result<Pid> pid<true>(Reader&, Widths);
template Result<Port> port<false, false>(Reader&, Widths);
template Result<Port> port<true, false>(Reader&, Widths);
template Result<Port> port<true, true>(Reader&, Widths);
template Result<Reference> reference<false>(Reader&, Widths);
template Result<Reference> reference<true>(Reader&, Widths);

}  // namespace vantrel::heads
