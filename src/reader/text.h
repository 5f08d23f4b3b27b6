// Atom and binary text: what a string is built from, and how.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/js.h"
#include "reader/reader.h"
#include "reader/scratch.h"

namespace vantrel {

// True when every byte is below 0x80; such text is the same in Latin-1 and
// UTF-8, and the host builds it fastest as Latin-1.
inline bool isAscii(const uint8_t* text, uint64_t length) {
  uint64_t high = 0;
  uint64_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    high |= word;
  }
  for (; i < length; ++i) high |= text[i];
  return (high & 0x8080808080808080ull) == 0;
}

// A string value with the text as the tag defines it.
inline Value createText(const InstanceData& instance, const uint8_t* text, uint64_t length,
                        TextKind kind) {
  if (kind == TextKind::Latin1 || isAscii(text, length)) {
    return js::createStringLatin1(instance, text, length);
  }
  return js::createStringUtf8(instance, text, length);
}

// Binary text as a string. Long text that is not ASCII is converted here
// (faster than the host does it) and handed over as UTF-16.
Value createBinaryText(Reader& reader, const uint8_t* text, uint64_t length);

// Atom text, at the reader's position after the tag: atoms and their kind.
struct AtomText {
  const uint8_t* text;
  uint64_t length;
  TextKind kind;
};

// An atom's text is read by readAtomText (reader/heads.h).

// "true", "false", "nil", "null" compared as exact bytes.
enum class ReservedWord : uint8_t { None, True, False, Null };
ReservedWord reservedWord(const uint8_t* text, uint64_t length);

}  // namespace vantrel
