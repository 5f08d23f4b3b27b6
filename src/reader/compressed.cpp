// Tag 80 in the default mapping: a zlib stream that inflates to exactly one
// term. The term is decoded from an inflated block (reader/inflated.cpp),
// then reading goes on in the enclosing input right after the stream, so a
// compressed term may stand anywhere a term may.
#include "reader/decode.h"

namespace vantrel {

Value decodeCompressedTerm(Reader& reader) {
  if (reader.refuseCompressed) return refusedField(reader, 1, Failure::CompressedRefused);
  ResumePoint resume{};
  const HeapBlock block = TRY(enterInflated(reader, reader.depth == 1, resume));
  Value value = decodeTerm(reader);
  if (failed(value.failure)) {
    abandonInflated(reader, resume);
    return value;
  }
  CHECK(leaveInflated(reader, resume));
  return value;
}

}  // namespace vantrel
