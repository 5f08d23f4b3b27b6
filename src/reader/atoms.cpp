// Atoms and binaries. The host builds strings straight from the input bytes
// with an explicit length, but for long text that is not ASCII, which the
// module converts to UTF-16 first (as the host would, U+FFFD for what is
// ill-formed) because it does so several times faster.
// ATOM_EXT and SMALL_ATOM_EXT hold Latin-1 text (what a node writes for any
// atom that fits it), the UTF-8 tags and binaries hold UTF-8.
#include "core/heap.h"
#include "core/tags.h"
#include "core/utf16.h"
#include "reader/decode.h"
#include "reader/heads.h"
#include "reader/text.h"

namespace vantrel {
namespace {

bool sameBytes(const uint8_t* text, uint64_t length, const char* word, uint64_t wordLength) {
  return length == wordLength && std::memcmp(text, word, wordLength) == 0;
}

}  // namespace

// The reserved words are ASCII, so they read the same in either encoding.
Value makeAtom(Reader& reader, const AtomText& atom) {
  const InstanceData& instance = *reader.instance;
  switch (reservedWord(atom.text, atom.length)) {
    case ReservedWord::True: return js::getBoolean(instance, true);
    case ReservedWord::False: return js::getBoolean(instance, false);
    case ReservedWord::Null: return instance.nullValue;
    case ReservedWord::None: break;
  }
  return createText(instance, atom.text, atom.length, atom.kind);
}

namespace {

template <uint8_t tagByte>
Value decodeAtomWith(Reader& reader) {
  return makeAtom(reader, TRY(readAtomText(reader, tagByte)));
}

}  // namespace

ReservedWord reservedWord(const uint8_t* text, uint64_t length) {
  if (length > 5) return ReservedWord::None;
  if (sameBytes(text, length, "true", 4)) return ReservedWord::True;
  if (sameBytes(text, length, "false", 5)) return ReservedWord::False;
  if (sameBytes(text, length, "nil", 3) || sameBytes(text, length, "null", 4)) {
    return ReservedWord::Null;
  }
  return ReservedWord::None;
}

Value decodeAtomExt(Reader& r) { return decodeAtomWith<tag::ATOM_EXT>(r); }
Value decodeSmallAtomExt(Reader& r) { return decodeAtomWith<tag::SMALL_ATOM_EXT>(r); }
Value decodeAtomUtf8Ext(Reader& r) { return decodeAtomWith<tag::ATOM_UTF8_EXT>(r); }
Value decodeSmallAtomUtf8Ext(Reader& r) { return decodeAtomWith<tag::SMALL_ATOM_UTF8_EXT>(r); }

Value decodeBinary(Reader& reader) {
  const heads::Bytes binary = TRY(heads::binary(reader));
  reader.heapWeight += 2 * uint64_t{binary.length};  // up to two bytes a unit
  return createBinaryText(reader, binary.data, binary.length);
}

// The module converts text of these lengths itself, faster than the host
// does. (A string made over the converted text instead of a copy saves
// little, and its memory comes back only once the event loop turns.) Above
// kOwnConversionUpTo the host converts, and so refuses what it cannot hold
// as it always does: by the byte count.
constexpr uint64_t kOwnConversionFrom = 1024;
constexpr uint64_t kOwnConversionUpTo = uint64_t{1} << 26;

Value createBinaryText(Reader& reader, const uint8_t* text, uint64_t length) {
  if (length < kOwnConversionFrom || length > kOwnConversionUpTo || isAscii(text, length)) {
    return createText(*reader.instance, text, length, TextKind::Utf8);
  }
  HeapBlock units = TRY(allocBlock(*reader.allocator, length * sizeof(char16_t)));
  char16_t* out = reinterpret_cast<char16_t*>(units.data());
  const size_t count = utf8ToUtf16(text, length, out);
  return js::createStringUtf16(*reader.instance, out, count);
}

}  // namespace vantrel
