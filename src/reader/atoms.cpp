// Atoms and binaries. The host builds every string straight from the input
// bytes with an explicit length; the module copies and validates nothing.
// ATOM_EXT and SMALL_ATOM_EXT hold Latin-1 text (what a node writes for any
// atom that fits it), the UTF-8 tags and binaries hold UTF-8.
#include "addon/js.h"
#include "reader/decode.h"

namespace vantrel {
namespace {

enum class Text : uint8_t { Latin1, Utf8 };

bool sameBytes(const uint8_t* text, uint64_t length, const char* word, uint64_t wordLength) {
  return length == wordLength && std::memcmp(text, word, wordLength) == 0;
}

// The reserved words are ASCII, so they read the same in either encoding.
Value decodeAtom(Reader& reader, const uint8_t* text, uint64_t length, Text encoding) {
  const InstanceData& instance = *reader.instance;
  if (length <= 5) {
    if (sameBytes(text, length, "true", 4)) return js::getBoolean(instance, true);
    if (sameBytes(text, length, "false", 5)) return js::getBoolean(instance, false);
    if (sameBytes(text, length, "nil", 3) || sameBytes(text, length, "null", 4)) {
      return instance.nullValue;
    }
  }
  if (encoding == Text::Latin1) return js::createStringLatin1(instance, text, length);
  return js::createStringUtf8(instance, text, length);
}

template <Text encoding, bool smallLength>
Value decodeAtomWith(Reader& reader) {
  const uint16_t length = smallLength ? TRY(readU8(reader)) : TRY(readU16(reader));
  const uint8_t* text = TRY(readBytes(reader, length));
  return decodeAtom(reader, text, length, encoding);
}

}  // namespace

Value decodeAtomExt(Reader& r) { return decodeAtomWith<Text::Latin1, false>(r); }
Value decodeSmallAtomExt(Reader& r) { return decodeAtomWith<Text::Latin1, true>(r); }
Value decodeAtomUtf8Ext(Reader& r) { return decodeAtomWith<Text::Utf8, false>(r); }
Value decodeSmallAtomUtf8Ext(Reader& r) { return decodeAtomWith<Text::Utf8, true>(r); }

Value decodeBinary(Reader& reader) {
  const uint32_t length = TRY(readU32(reader));
  const uint8_t* data = TRY(readBytes(reader, length));
  return js::createStringUtf8(*reader.instance, data, length);
}

}  // namespace vantrel
