// encode(value, options): one complete term in a fresh Buffer, optionally in
// the compressed-term frame (131, 80, inflated size as u32, zlib stream).
// encodeInto(value, target, offset, options): the same bytes written into
// the caller's Uint8Array at offset; returns how many. And the frame that
// vantrel/port writes: the term after its length, in one Buffer; and
// vantrel/node's packets, the control term walked straight into them.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "addon/entry_points.h"
#include "core/tags.h"
#include "core/zlib.h"
#include "host/errors.h"
#include "host/helpers.h"
#include "host/js.h"
#include "host/options.h"
#include "writer/encode.h"
#include "writer/failure_path.h"

namespace vantrel {
namespace {

constexpr char kCompress[] = "compress";
constexpr char kExact[] = "exact";
constexpr size_t kFrameHeaderSize = 6;

struct EncodeOptions {
  bool compress = false;
  bool exact = false;
};

// Where a failed encode stopped, for its error: the place in the value
// (Error.path), or the option whose value was refused (Error.option).
struct EncodeEnd {
  napi_value path = nullptr;
  const char* refusedOption = nullptr;
};

// The term's bytes, handed to whoever the call gives them to before the
// blocks holding them are released.
struct Bytes {
  const uint8_t* data;
  uint64_t length;
};

Result<EncodeOptions> readEncodeOptions(const InstanceData& instance, napi_value options,
                                        EncodeEnd& end) {
  EncodeOptions out;
  out.compress = isTrue(TRY(readOption(instance, options, kCompress, sizeof kCompress - 1,
                                       OptionalBool::Absent, end.refusedOption)));
  out.exact = isTrue(TRY(readOption(instance, options, kExact, sizeof kExact - 1,
                                    OptionalBool::Absent, end.refusedOption)));
  return out;
}

// Deflates the body (everything after the version byte) into a frame.
Result<HeapBlock> compressedFrame(const Writer& writer, uint64_t& frameLength) {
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
  frameLength = compressedLength + kFrameHeaderSize;
  return frame;
}

template <class Deliver>
Value deliverTerm(const Writer& writer, bool compression, Deliver& deliver) {
  if (!compression) return deliver(Bytes{writer.bytes(), writer.length});
  uint64_t length = 0;
  const HeapBlock frame = TRY(compressedFrame(writer, length));
  return deliver(Bytes{frame.data(), length});
}

// Encodes the value and hands its bytes (plain or framed) to `deliver`,
// whose result is the call's; `path` is where in the value it stopped, for
// failures that have one.
template <class Deliver>
Value encodeThen(InstanceData& instance, napi_value value, EncodeOptions options, napi_value& path,
                 Deliver deliver) {
  // An encode started by a getter while another one runs walks value by
  // value and keeps no blocks: the tape and the spares belong to the first.
  if (instance.tapeBusy || instance.helpers[static_cast<size_t>(Helper::Walk)] == nullptr) {
    Writer writer = TRY(createWriter(*instance.heap));
    Encoder encoder(writer, instance);
    encoder.exact = options.exact;
    const Failure encoded = encodeValue(encoder, value, kNestingBudget);
    path = encoder.failurePath;
    CHECK(encoded);
    return deliverTerm(writer, options.compress, deliver);
  }
  EncodeSpares& spares = *instance.spares;
  Writer writer =
      writerOver(TRY(spares.writer.lend(*instance.heap, kInitialCapacity)), *instance.heap);
  Value result = Failure::None;
  {
    Encoder encoder(writer, instance);
    encoder.exact = options.exact;
    encoder.walk = TRY(fetchHelper(instance, Helper::Walk));
    instance.tapeBusy = true;
    const Failure encoded = encodeByWalk(encoder, value, kNestingBudget);
    instance.tapeBusy = false;
    path = encoder.failurePath;
    result = failed(encoded) ? Value(encoded) : deliverTerm(writer, options.compress, deliver);
  }
  const bool keep = spares.writerRun.keep(writer.length > EncodeSpares::kMaxKept);
  spares.writer.giveBack(std::move(writer.block), keep ? SIZE_MAX : EncodeSpares::kMaxKept);
  return result;
}

Value encodeCall(InstanceData& instance, napi_callback_info info, EncodeEnd& end) {
  const js::CallArgs args = TRY(js::getTwoArgs(instance, info));
  const EncodeOptions options = TRY(readEncodeOptions(instance, args.second, end));
  return encodeThen(instance, args.first, options, end.path, [&instance](Bytes term) -> Value {
    return js::createBufferCopy(instance, term.data, term.length);
  });
}

// encodeInto's target: a Uint8Array (a Buffer is one).
Failure checkTarget(const InstanceData& instance, napi_value target) {
  bool typed = false;
  CHECK(js::status(napi_is_typedarray(instance.env, target, &typed)));
  if (!typed) return Failure::TargetExpected;
  napi_typedarray_type type;
  size_t length = 0;
  CHECK(js::status(
      napi_get_typedarray_info(instance.env, target, &type, &length, nullptr, nullptr, nullptr)));
  return type == napi_uint8_array ? Failure::None : Failure::TargetExpected;
}

// An integer from 0 up (its upper bound is the target's length, known only
// once the value is walked); undefined is 0.
Result<double> readOffset(const InstanceData& instance, napi_value offset) {
  const napi_valuetype type = TRY(js::typeOf(instance, offset));
  if (type == napi_undefined) return 0.0;
  if (type != napi_number) return Failure::OffsetOutOfRange;
  const double d = TRY(js::getValueDouble(instance, offset));
  if (!(d >= 0) || std::trunc(d) != d) return Failure::OffsetOutOfRange;
  return d;
}

// What a target too small lacked, for the message.
struct Shortfall {
  uint64_t needed = 0;
  uint64_t room = 0;
  double offset = 0;
};

// A term longer than a port frame's length header can say, for the message.
struct Oversize {
  uint64_t needed = 0;
  uint64_t most = 0;
  double packet = 0;
};

// A Uint8Array's memory, looked up now: JavaScript run since it was last
// looked up may have detached, shrunk or replaced it.
struct Span {
  uint8_t* data;
  size_t length;
};

Result<Span> spanOf(const InstanceData& instance, napi_value array) {
  bool typed = false;
  CHECK(js::status(napi_is_typedarray(instance.env, array, &typed)));
  if (!typed) return Failure::TargetExpected;
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  CHECK(js::status(
      napi_get_typedarray_info(instance.env, array, &type, &length, &data, nullptr, nullptr)));
  if (type != napi_uint8_array) return Failure::TargetExpected;
  return Span{static_cast<uint8_t*>(data), length};
}

Value encodeIntoCall(InstanceData& instance, napi_callback_info info, Shortfall& shortfall,
                     EncodeEnd& end) {
  const js::FourArgs args = TRY(js::getFourArgs(instance, info));
  napi_value target = args.argv[1];
  CHECK(checkTarget(instance, target));
  const double offset = TRY(readOffset(instance, args.argv[2]));
  const EncodeOptions options = TRY(readEncodeOptions(instance, args.argv[3], end));
  return encodeThen(instance, args.argv[0], options, end.path, [&](Bytes term) -> Value {
    const Span span = TRY(spanOf(instance, target));  // (after getters the walk ran)
    const size_t length = span.length;
    if (offset > static_cast<double>(length)) return Failure::OffsetOutOfRange;
    const uint64_t at = static_cast<uint64_t>(offset);
    if (term.length > length - at) {
      shortfall = Shortfall{term.length, length - at, offset};
      return Failure::TargetTooSmall;
    }
    if (term.length != 0) std::memcpy(span.data + at, term.data, term.length);
    return js::createDouble(instance, static_cast<double>(term.length));
  });
}

// allocate(size): a Uint8Array of at least `size` bytes, whose memory the
// caller writes before any more JavaScript runs.
Result<napi_value> allocateFrame(const InstanceData& instance, napi_value allocate, uint64_t size,
                                 uint8_t*& out) {
  napi_value sizeValue = TRY(js::createDouble(instance, static_cast<double>(size)));
  napi_value frame;
  CHECK(js::status(
      napi_call_function(instance.env, instance.nullValue, allocate, 1, &sizeValue, &frame)));
  const Span span = TRY(spanOf(instance, frame));
  if (span.length < size) return Failure::TargetExpected;
  out = span.data;
  return frame;
}

// The port's frame: the term after its length as a `packet`-byte big-endian
// number, in the Buffer allocate(size) returns (port.js hands in
// Buffer.allocUnsafe, whose small Buffers share Node's pool). One walk:
// the size is known before the Buffer is asked for. A `packet` of 0 (the
// node's message terms, which it puts into its packets) puts no length
// before it.
Value encodeFramedCall(InstanceData& instance, napi_callback_info info, Oversize& oversize,
                       EncodeEnd& end) {
  const js::FourArgs args = TRY(js::getFourArgs(instance, info));
  const double packet = TRY(js::getValueDouble(instance, args.argv[1]));
  if (packet != 0 && packet != 1 && packet != 2 && packet != 4) return Failure::InvalidArg;
  const size_t header = static_cast<size_t>(packet);
  const uint64_t maxBody = header == 0 ? UINT64_MAX : header == 1 ? 0xFF : header == 2 ? 0xFFFF : 0xFFFFFFFF;
  const EncodeOptions options = TRY(readEncodeOptions(instance, args.argv[2], end));
  napi_value allocate = args.argv[3];
  return encodeThen(instance, args.argv[0], options, end.path, [&](Bytes term) -> Value {
    if (term.length > maxBody) {
      oversize = Oversize{term.length, maxBody, packet};
      return Failure::FrameTooLarge;
    }
    uint8_t* out = nullptr;
    napi_value frame = TRY(allocateFrame(instance, allocate, header + term.length, out));
    for (size_t i = 0; i < header; ++i) out[i] = static_cast<uint8_t>(term.length >> (8 * (header - 1 - i)));
    if (term.length != 0) std::memcpy(out + header, term.data, term.length);
    return frame;
  });
}

// A message term's bytes as the node hands them in: a term with its
// version byte.
Result<Span> messageTerm(const InstanceData& instance, napi_value message) {
  const Span span = TRY(spanOf(instance, message));
  if (span.length < 2 || span.data[0] != kFormatVersion) return Failure::InvalidArg;
  return span;
}

// vantrel/node's packet, in the one Buffer allocate(size) returns: its
// 4-byte length, then either VERSION_MAGIC, DIST_HEADER and a header of no
// atom cache references followed by the terms without their version bytes
// (withHeader), or PASS_THROUGH and the terms as they are. The terms: the
// control term, walked here in the exact mapping, and the message term's
// bytes when `message` is not null.
Value encodePacketCall(InstanceData& instance, napi_callback_info info, Oversize& oversize,
                       EncodeEnd& end) {
  const js::FourArgs args = TRY(js::getFourArgs(instance, info));
  napi_value message = args.argv[1];
  const napi_valuetype messageType = TRY(js::typeOf(instance, message));
  const bool hasMessage = messageType != napi_null;
  if (hasMessage) static_cast<void>(TRY(messageTerm(instance, message)));
  if (TRY(js::typeOf(instance, args.argv[2])) != napi_boolean) return Failure::InvalidArg;
  const bool withHeader = TRY(js::getValueBool(instance, args.argv[2]));
  napi_value allocate = args.argv[3];
  EncodeOptions options;
  options.exact = true;
  return encodeThen(instance, args.argv[0], options, end.path, [&](Bytes control) -> Value {
    static constexpr uint8_t kHeaded[] = {tag::VERSION_MAGIC, tag::DIST_HEADER, 0};
    static constexpr uint8_t kPassThrough[] = {tag::PASS_THROUGH};
    const uint8_t* lead = withHeader ? kHeaded : kPassThrough;
    const size_t leadLength = withHeader ? sizeof kHeaded : sizeof kPassThrough;
    const size_t skip = withHeader ? 1 : 0;  // the header's version byte stands for the terms'
    // Looked up after the walk, which may have run user code, and again
    // after allocate, which is JavaScript.
    const size_t messageLength = hasMessage ? TRY(messageTerm(instance, message)).length : 0;
    const uint64_t body =
        leadLength + (control.length - skip) + (hasMessage ? messageLength - skip : 0);
    if (body > UINT32_MAX) {
      oversize = Oversize{body, UINT32_MAX, 4};
      return Failure::FrameTooLarge;
    }
    uint8_t* out = nullptr;
    napi_value packet = TRY(allocateFrame(instance, allocate, 4 + body, out));
    const Span term = hasMessage ? TRY(messageTerm(instance, message)) : Span{nullptr, 0};
    if (term.length != messageLength) return Failure::InvalidArg;
    storeU32(out, static_cast<uint32_t>(body));
    std::memcpy(out + 4, lead, leadLength);
    uint8_t* at = out + 4 + leadLength;
    std::memcpy(at, control.data + skip, control.length - skip);
    // (memmove: allocate is the caller's, and nothing but its length says
    // its memory is not the message's)
    if (hasMessage) std::memmove(at + control.length - skip, term.data + skip, term.length - skip);
    return packet;
  });
}

// A failure at a place in the value is thrown with that place (Error.path).
napi_value reportEncodeFailure(const InstanceData& instance, Failure failure, const EncodeEnd& end) {
  if (end.path != nullptr && hasValuePath(failure)) {
    return reportFailureWith(instance, failure, "path", end.path);
  }
  if (failure == Failure::BooleanExpected && end.refusedOption != nullptr) {
    return reportRefusedOption(instance, failure, end.refusedOption);
  }
  return reportFailure(instance, failure);
}

template <Value (*call)(InstanceData&, napi_callback_info, Oversize&, EncodeEnd&)>
napi_value framedCallback(napi_env env, napi_callback_info info) {
  InstanceData& instance = instanceOf(env);
  Oversize oversize;
  EncodeEnd end;
  const Value result = call(instance, info, oversize, end);
  if (result.failure == Failure::FrameTooLarge) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "Term too large for packet %.0f: %" PRIu64 " bytes, the most a %.0f-byte header allows is %" PRIu64,
                  oversize.packet, oversize.needed, oversize.packet, oversize.most);
    return reportFailure(instance, result.failure, message);
  }
  if (failed(result.failure)) return reportEncodeFailure(instance, result.failure, end);
  return result.value;
}

}  // namespace

napi_value encodeCallback(napi_env env, napi_callback_info info) {
  InstanceData& instance = instanceOf(env);
  EncodeEnd end;
  const Value result = encodeCall(instance, info, end);
  if (failed(result.failure)) return reportEncodeFailure(instance, result.failure, end);
  return result.value;
}

napi_value encodeIntoCallback(napi_env env, napi_callback_info info) {
  InstanceData& instance = instanceOf(env);
  Shortfall shortfall;
  EncodeEnd end;
  const Value result = encodeIntoCall(instance, info, shortfall, end);
  if (result.failure == Failure::TargetTooSmall) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "The term needs %" PRIu64 " bytes; the target has %" PRIu64 " from offset %.0f",
                  shortfall.needed, shortfall.room, shortfall.offset);
    return reportFailure(instance, result.failure, message);
  }
  if (failed(result.failure)) return reportEncodeFailure(instance, result.failure, end);
  return result.value;
}

napi_value encodeFramedCallback(napi_env env, napi_callback_info info) {
  return framedCallback<encodeFramedCall>(env, info);
}

napi_value encodePacketCallback(napi_env env, napi_callback_info info) {
  return framedCallback<encodePacketCall>(env, info);
}

}  // namespace vantrel
