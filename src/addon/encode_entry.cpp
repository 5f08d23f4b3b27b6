// encode(value, options): one complete term in a fresh Buffer, optionally in
// the compressed-term frame (131, 80, inflated size as u32, zlib stream).
#include "addon/entry_points.h"
#include "core/tags.h"
#include "core/zlib.h"
#include "host/errors.h"
#include "host/helpers.h"
#include "host/js.h"
#include "host/options.h"
#include "writer/encode.h"

namespace vantrel {
namespace {

constexpr char kCompress[] = "compress";
constexpr char kExact[] = "exact";
constexpr size_t kFrameHeaderSize = 6;

Value compressedCopy(const InstanceData& instance, const Writer& writer);

// The result: a fresh Buffer holding a copy of the term or of its frame.
Value finish(const InstanceData& instance, const Writer& writer, OptionalBool compression) {
  if (isTrue(compression)) return compressedCopy(instance, writer);
  return js::createBufferCopy(instance, writer.bytes(), writer.length);
}

// Deflates the body (everything after the version byte) into a new frame.
Value compressedCopy(const InstanceData& instance, const Writer& writer) {
  const uint64_t bodyLength = writer.length - 1;
  // The frame's size field is 32 bits; a larger body cannot be framed truthfully.
  if (bodyLength > UINT32_MAX) return Failure::Compress;
  const unsigned long bound = compressBound(bodyLength);
  HeapBlock frame = TRY(allocBlock(*writer.allocator, bound + kFrameHeaderSize));
  unsigned long compressedLength = bound;
  if (compress(frame.data() + kFrameHeaderSize, &compressedLength, writer.bytes() + 1,
               bodyLength) != kZlibOk) {
    return Failure::Compress;
  }
  uint8_t* header = frame.data();
  header[0] = kFormatVersion;
  header[1] = tag::COMPRESSED;
  storeU32(header + 2, static_cast<uint32_t>(bodyLength));
  return js::createBufferCopy(instance, frame.data(), compressedLength + kFrameHeaderSize);
}

Value encodeCall(InstanceData& instance, napi_callback_info info) {
  const js::CallArgs args = TRY(js::getTwoArgs(instance, info));
  const OptionalBool compression = TRY(readOption(
      instance, args.second, kCompress, sizeof kCompress - 1, OptionalBool::Absent));
  const bool exact = isTrue(TRY(
      readOption(instance, args.second, kExact, sizeof kExact - 1, OptionalBool::Absent)));
  // An encode started by a getter while another one runs walks value by
  // value and keeps no blocks: the tape and the spares belong to the first.
  if (instance.tapeBusy || instance.helpers[static_cast<size_t>(Helper::Walk)] == nullptr) {
    Writer writer = TRY(createWriter(*instance.heap));
    Encoder encoder(writer, instance);
    encoder.exact = exact;
    CHECK(encodeValue(encoder, args.first, kNestingBudget));
    return finish(instance, writer, compression);
  }
  EncodeSpares& spares = *instance.spares;
  Writer writer =
      writerOver(TRY(spares.writer.lend(*instance.heap, kInitialCapacity)), *instance.heap);
  Value result = Failure::None;
  {
    Encoder encoder(writer, instance);
    encoder.exact = exact;
    encoder.spares = &spares;
    encoder.walk = TRY(fetchHelper(instance, Helper::Walk));
    instance.tapeBusy = true;
    const Failure encoded = encodeByWalk(encoder, args.first, kNestingBudget);
    instance.tapeBusy = false;
    result = failed(encoded) ? Value(encoded) : finish(instance, writer, compression);
  }
  spares.writer.giveBack(std::move(writer.block), EncodeSpares::kMaxKept);
  return result;
}

}  // namespace

napi_value encodeCallback(napi_env env, napi_callback_info info) {
  InstanceData& instance = instanceOf(env);
  const Value result = encodeCall(instance, info);
  if (failed(result.failure)) return reportFailure(instance, result.failure);
  return result.value;
}

}  // namespace vantrel
