// SMALL_INTEGER_EXT, INTEGER_EXT, NEW_FLOAT_EXT and FLOAT_EXT, as numbers.
#include "host/js.h"
#include "reader/decode.h"
#include "reader/heads.h"

namespace vantrel {

// The one byte is read unsigned, so the number is 0 to 255: 0xFF gives 255, not -1.
Value decodeSmallInteger(Reader& reader) {
  return js::createInt32(*reader.instance, TRY(heads::smallInteger(reader)));
}

// The four bytes are taken as two's complement: FF FF FF FF gives -1.
Value decodeInteger(Reader& reader) {
  return js::createInt32(*reader.instance, TRY(heads::integer(reader)));
}

Value decodeNewFloat(Reader& reader) {
  return js::createDouble(*reader.instance, TRY(heads::newFloat(reader)));
}

// A failed read returns through TRY before the host is asked for a number.
Value decodeOldFloat(Reader& reader) {
  return js::createDouble(*reader.instance, TRY(heads::oldFloat(reader)));
}

}  // namespace vantrel
