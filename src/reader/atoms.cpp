// Atoms and binaries. The host builds every string straight from the input
// bytes with an explicit length; the module copies and validates nothing.
// ATOM_EXT and SMALL_ATOM_EXT hold Latin-1 text (what a node writes for any
// atom that fits it), the UTF-8 tags and binaries hold UTF-8.
#include "core/tags.h"
#include "reader/decode.h"
#include "reader/text.h"

namespace vantrel {
namespace {

bool sameBytes(const uint8_t* text, uint64_t length, const char* word, uint64_t wordLength) {
  return length == wordLength && std::memcmp(text, word, wordLength) == 0;
}

// The reserved words are ASCII, so they read the same in either encoding.
Value decodeAtom(Reader& reader, const AtomText& atom) {
  const InstanceData& instance = *reader.instance;
  switch (reservedWord(atom.text, atom.length)) {
    case ReservedWord::True: return js::getBoolean(instance, true);
    case ReservedWord::False: return js::getBoolean(instance, false);
    case ReservedWord::Null: return instance.nullValue;
    case ReservedWord::None: break;
  }
  return createText(instance, atom.text, atom.length, atom.kind);
}

template <uint8_t tagByte>
Value decodeAtomWith(Reader& reader) {
  return decodeAtom(reader, TRY(readAtomText(reader, tagByte)));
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

Result<AtomText> readAtomText(Reader& reader, uint8_t tagByte) {
  const bool small = tagByte == tag::SMALL_ATOM_EXT || tagByte == tag::SMALL_ATOM_UTF8_EXT;
  const uint16_t length = small ? TRY(readU8(reader)) : TRY(readU16(reader));
  const uint8_t* text = TRY(readBytes(reader, length));
  const bool latin1 = tagByte == tag::ATOM_EXT || tagByte == tag::SMALL_ATOM_EXT;
  return AtomText{text, length, latin1 ? TextKind::Latin1 : TextKind::Utf8};
}

Value decodeAtomExt(Reader& r) { return decodeAtomWith<tag::ATOM_EXT>(r); }
Value decodeSmallAtomExt(Reader& r) { return decodeAtomWith<tag::SMALL_ATOM_EXT>(r); }
Value decodeAtomUtf8Ext(Reader& r) { return decodeAtomWith<tag::ATOM_UTF8_EXT>(r); }
Value decodeSmallAtomUtf8Ext(Reader& r) { return decodeAtomWith<tag::SMALL_ATOM_UTF8_EXT>(r); }

Value decodeBinary(Reader& reader) {
  const uint32_t length = TRY(readU32(reader));
  const uint8_t* data = TRY(readBytes(reader, length));
  reader.heapWeight += 2 * uint64_t{length};  // up to two bytes a unit
  return createText(*reader.instance, data, length, TextKind::Utf8);
}

}  // namespace vantrel
