// The tag dispatch: one constant table over the tag range 68..119, every
// slot first the unknown-tag handler, then one line per known tag.
#include <array>

#include "core/tags.h"
#include "reader/calls.h"
#include "reader/decode.h"
#include "reader/exact.h"

namespace vantrel {
namespace {

// The refusal is a template argument, so each instance is a plain function that fits a TagHandler
// slot and needs no state at run time.
template <Failure refusal>
Value refuse(Reader& reader) {
  return refusedField(reader, 1, refusal);
}

constexpr TagHandler unknownTag = refuse<Failure::UnknownTag>;
constexpr TagHandler distributionHeader = refuse<Failure::DistributionHeader>;
constexpr TagHandler bitBinary = refuse<Failure::BitBinary>;
constexpr TagHandler atomCacheRef = refuse<Failure::AtomCacheRef>;

constexpr uint8_t kFirstTag = tag::DIST_HEADER;
constexpr uint8_t kLastTag = tag::SMALL_ATOM_UTF8_EXT;
constexpr size_t kTableSize = kLastTag - kFirstTag + 1;
// 119 - 68 + 1 = 52 slots; a changed end tag stops the build here.
static_assert(kTableSize == 52);

constexpr std::array<TagHandler, kTableSize> makeTable() {
  std::array<TagHandler, kTableSize> t{};
  // No slot may stay null, since lookups call it unchecked. In-range tags with no line below, such
  // as 112 (NEW_FUN_EXT), keep this handler.
  for (auto& slot : t) slot = unknownTag;
  auto set = [&t](uint8_t tagByte, TagHandler h) { t[tagByte - kFirstTag] = h; };
  set(tag::DIST_HEADER, distributionHeader);
  set(tag::DIST_FRAG_HEADER, distributionHeader);
  set(tag::NEW_FLOAT_EXT, decodeNewFloat);
  set(tag::BIT_BINARY_EXT, bitBinary);
  set(tag::COMPRESSED, decodeCompressedTerm);
  set(tag::ATOM_CACHE_REF, atomCacheRef);
  set(tag::NEW_PID_EXT, decodeNewPid);
  set(tag::NEW_PORT_EXT, decodeNewPort);
  set(tag::NEWER_REFERENCE_EXT, decodeNewerReference);
  set(tag::SMALL_INTEGER_EXT, decodeSmallInteger);
  set(tag::INTEGER_EXT, decodeInteger);
  set(tag::FLOAT_EXT, decodeOldFloat);
  set(tag::ATOM_EXT, decodeAtomExt);
  set(tag::REFERENCE_EXT, decodeReference);
  set(tag::PORT_EXT, decodePort);
  set(tag::PID_EXT, decodePid);
  set(tag::SMALL_TUPLE_EXT, decodeSmallTuple);
  set(tag::LARGE_TUPLE_EXT, decodeLargeTuple);
  set(tag::NIL_EXT, decodeNil);
  set(tag::STRING_EXT, decodeString);
  set(tag::LIST_EXT, decodeList);
  set(tag::BINARY_EXT, decodeBinary);
  set(tag::SMALL_BIG_EXT, decodeSmallBig);
  set(tag::LARGE_BIG_EXT, decodeLargeBig);
  set(tag::EXPORT_EXT, decodeExport);
  set(tag::NEW_REFERENCE_EXT, decodeNewReference);
  set(tag::SMALL_ATOM_EXT, decodeSmallAtomExt);
  set(tag::MAP_EXT, decodeMap);
  set(tag::ATOM_UTF8_EXT, decodeAtomUtf8Ext);
  set(tag::SMALL_ATOM_UTF8_EXT, decodeSmallAtomUtf8Ext);
  return t;
}

// Being constexpr, the table is built at compile time, where a tag set outside it is an error.
constexpr std::array<TagHandler, kTableSize> kHandlers = makeTable();

TagHandler handlerFor(uint8_t tagByte) {
  // Tag 97 gives slot 29; without this test, 67 would wrap to a huge index and 120 would read past
  // the end.
  if (tagByte < kFirstTag || tagByte > kLastTag) return unknownTag;
  return kHandlers[tagByte - kFirstTag];
}

}  // namespace

bool canNest(const Reader& reader) {
  // The stack grows down, so a frame address under the floor means too little stack is left,
  // whatever the depth.
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return reader.depth < kMaxDecodeDepth && frame >= reader.stackFloor;
}

Value decodeTerm(Reader& reader) {
  // Exact decoding branches off before any depth or weight is counted here.
  if (reader.exact) return decodeExactTerm(reader);
  if (reader.remaining() < 1) return Failure::BufferSizeMismatch;
  if (!canNest(reader)) {
    return Failure::NestingLimit;
  }
  reader.heapWeight += kTermWeight;
  // Checked before the tag is read and the depth raised, so a failure leaves both untouched.
  if (reader.heapWeight >= reader.nextHeapCheck) CHECK(checkHeap(reader));
  const uint8_t tagByte = reader.bytes[reader.position++];
  ++reader.depth;
  Value value = handlerFor(tagByte)(reader);
  // Handlers return failures as values, so this also runs after a failed term and the depth stays
  // balanced.
  --reader.depth;
  return value;
}

}  // namespace vantrel
