// SMALL_INTEGER_EXT, INTEGER_EXT, NEW_FLOAT_EXT and the 31-byte text of
// FLOAT_EXT.
#include <bit>

#include "core/old_float.h"
#include "host/js.h"
#include "reader/decode.h"

namespace vantrel {

Value decodeSmallInteger(Reader& reader) {
  const uint8_t byte = TRY(readU8(reader));
  return js::createInt32(*reader.instance, byte);
}

Value decodeInteger(Reader& reader) {
  const uint32_t bits = TRY(readU32(reader));
  return js::createInt32(*reader.instance, static_cast<int32_t>(bits));
}

// The bits go to the host unchanged: NaN payloads, infinities and -0 included.
Value decodeNewFloat(Reader& reader) {
  const uint8_t* bytes = TRY(readBytes(reader, 8));
  return js::createDouble(*reader.instance, std::bit_cast<double>(loadU64(bytes)));
}

// The field is copied first: the parser looks at its bytes more than once,
// and input in shared memory may change under it.
Value decodeOldFloat(Reader& reader) {
  uint8_t field[kOldFloatFieldSize];
  std::memcpy(field, TRY(readBytes(reader, kOldFloatFieldSize)), kOldFloatFieldSize);
  const std::optional<double> parsed = parseOldFloat(field);
  if (!parsed) return refusedField(reader, kOldFloatFieldSize, Failure::OldFloat);
  return js::createDouble(*reader.instance, *parsed);
}

}  // namespace vantrel
