// A compressed term's inflated bytes, which reading moves into and back
// out of (reader/decode.h). No host here: every mapping and the plain walk
// read compressed terms through these.
#include "core/heap.h"
#include "core/zlib.h"
#include "reader/decode.h"

namespace vantrel {
namespace {

struct Inflated {
  HeapBlock block;
  uint64_t streamLength;  // input bytes the zlib stream took
};

// The declared size is the exact inflated size: any other count is refused.
// A size the bytes left cannot reach, or past what the call may still
// inflate (compressed terms inside inflated bytes would otherwise multiply),
// is refused before any block is taken.
Result<Inflated> inflate(Reader& reader, uint32_t declaredSize) {
  if (declaredSize / kMaxInflateRatio > reader.remaining() ||
      declaredSize > reader.inflateBudget) {
    return Failure::Uncompress;
  }
  reader.inflateBudget -= declaredSize;
  Inflated inflated{TRY(allocBlock(*reader.allocator, declaredSize)), 0};
  unsigned long inflatedLength = declaredSize;
  unsigned long streamLength = reader.remaining();
  const int status = uncompress2(inflated.block.data(), &inflatedLength,
                                 reader.bytes + reader.position, &streamLength);
  if (status != kZlibOk || inflatedLength != declaredSize) {
    return Failure::Uncompress;
  }
  inflated.streamLength = streamLength;
  return inflated;
}

}  // namespace

Result<HeapBlock> enterInflated(Reader& reader, bool wholeInput, ResumePoint& resume) {
  const uint64_t tagAt = reader.position - 1;
  const Result<uint32_t> declaredSize = readU32(reader);
  if (failed(declaredSize.failure)) return refusedField(reader, 1, declaredSize.failure);
  Result<Inflated> inflated = inflate(reader, declaredSize.value);
  if (failed(inflated.failure)) return refusedField(reader, 5, inflated.failure);
  resume = ResumePoint{reader.bytes, reader.length,
                       wholeInput ? reader.length : reader.position + inflated.value.streamLength,
                       declaredSize.value, tagAt};
  reader.bytes = inflated.value.block.data();
  reader.length = declaredSize.value;
  reader.position = 0;
  return std::move(inflated.value.block);
}

void abandonInflated(Reader& reader, const ResumePoint& resume) {
  reader.bytes = resume.bytes;
  reader.length = resume.length;
  reader.position = resume.tag;
}

Failure leaveInflated(Reader& reader, const ResumePoint& resume) {
  if (reader.position != resume.size) {
    abandonInflated(reader, resume);
    return Failure::ItemsLeftover;
  }
  reader.bytes = resume.bytes;
  reader.length = resume.length;
  reader.position = resume.position;
  return Failure::None;
}

}  // namespace vantrel
