// decode(input, options): one complete term, version byte first.
#include "addon/entry_points.h"

#include <cstring>

#include "core/heap.h"
#include "core/output.h"
#include "host/errors.h"
#include "host/js.h"
#include "host/options.h"
#include "reader/decode.h"
#include "reader/scratch.h"
#include "reader/shapes.h"

namespace vantrel {
namespace {

// Turns one call's arguments into a JavaScript value. The options and the bytes are checked first,
// then a Reader is set up over the caller's memory or, for exact decoding, over a private copy.
// Both routes meet in decodeWithScratch, which lends the Reader its working storage, and
// decodeWhole, which insists that one term fills the input. Failures travel back as Value results,
// and decodeCallback alone reports them to JavaScript.
constexpr char kBigintsAsStrings[] = "bigintsAsStrings";
constexpr char kExact[] = "exact";

Value decodeWithScratch(InstanceData& instance, Reader& reader);
Value decodeWhole(Reader& reader);
Value decodeExact(InstanceData& instance, napi_value value, js::BufferView input,
                  OptionalBool bigintsAsStrings);

// Dividing first detects a product that would wrap. With a ratio of 1000, a length of 5 gives
// 5000, while any length above UINT64_MAX / 1000 saturates at UINT64_MAX.
uint64_t budgetFor(uint64_t inputLength) {
  return inputLength > UINT64_MAX / kMaxInflateRatio ? UINT64_MAX : inputLength * kMaxInflateRatio;
}

Value decodeCall(InstanceData& instance, napi_callback_info info) {
  const js::CallArgs args = TRY(js::getTwoArgs(instance, info));
  // Options are read before the input is looked at.
  const OptionalBool bigintsAsStrings =
      TRY(readOption(instance, args.second, kBigintsAsStrings,
                     sizeof kBigintsAsStrings - 1, OptionalBool::False));
  const OptionalBool exact =
      TRY(readOption(instance, args.second, kExact, sizeof kExact - 1, OptionalBool::False));
  // The pointer is fetched after the options because reading a property can run a getter, which
  // could detach or resize the memory behind an earlier pointer.
  const js::BufferView input = TRY(js::getBufferInfo(instance, args.first));
  if (input.data == nullptr || input.length == 0) {
    return Failure::BufferIsEmpty;
  }
  if (input.data[0] != kFormatVersion) return Failure::WrongFormatVersion;
  if (isTrue(exact)) return decodeExact(instance, args.first, input, bigintsAsStrings);
  if (instance.shapes != nullptr) instance.shapes->startCall();
  Reader reader;
  reader.bytes = input.data;
  reader.length = input.length;
  // Byte 0 is the version, already checked. An input of that byte alone gets this far, with
  // position equal to length.
  reader.position = 1;
  reader.instance = &instance;
  reader.allocator = instance.heap;
  reader.bigintsAsStrings = bigintsAsStrings;
  reader.stackFloor = instance.stackFloor;
  reader.input = InputView{args.first, input.data, input.length};
  reader.inflateBudget = budgetFor(input.length);
  return decodeWithScratch(instance, reader);
}

// The exact mapping makes term values through JavaScript at every turn, so
// it reads a copy of the input, which no JavaScript can reach.
Value decodeExact(InstanceData& instance, napi_value value, js::BufferView input,
                  OptionalBool bigintsAsStrings) {
  // The block belongs to this frame, so it outlives the whole decode that reads from it.
  HeapBlock copy = TRY(allocBlock(*instance.heap, input.length));
  std::memcpy(copy.data(), input.data, input.length);
  if (instance.shapes != nullptr) instance.shapes->startCall();
  Reader reader;
  reader.bytes = copy.data();
  reader.length = input.length;
  reader.position = 1;
  reader.instance = &instance;
  reader.allocator = instance.heap;
  reader.bigintsAsStrings = bigintsAsStrings;
  reader.exact = true;
  reader.stackFloor = instance.stackFloor;
  // Left empty because reader.bytes points into the copy, not into the caller's buffer.
  reader.input = InputView{nullptr, nullptr, 0};
  static_cast<void>(value);
  reader.inflateBudget = budgetFor(input.length);
  return decodeWithScratch(instance, reader);
}

// The term, with the environment's kept scratch when no other decode holds it.
Value decodeWithScratch(InstanceData& instance, Reader& reader) {
  // A decode started while another runs must not reset the kept scratch under it, so it uses a
  // local one.
  if (instance.decodeBusy || instance.decodeScratch == nullptr) {
    DecodeScratch scratch(*instance.heap);
    reader.scratch = &scratch;
    Value value = decodeWhole(reader);
    scratch.release(instance.env);
    return value;
  }
  DecodeScratch& kept = *instance.decodeScratch;
  kept.reset();
  reader.scratch = &kept;
  instance.decodeBusy = true;
  Value value = decodeWhole(reader);
  // Reached on failure too, since decodeWhole returns failures as values; a flag left set would
  // send every later decode to a local scratch.
  instance.decodeBusy = false;
  kept.release(instance.env);
  kept.trim();
  return value;
}

Value decodeWhole(Reader& reader) {
  napi_value value = TRY(decodeTerm(reader));
  // If a term ends at position 5 of a 6-byte input, the call fails and the decoded value is
  // dropped.
  if (reader.position != reader.length) {
    return Failure::ItemsLeftover;
  }
  return value;
}

}  // namespace

// Every allocation a decode could not make is reported as "Out of memory";
// encode reports its own as "OutOfMemory".
napi_value decodeCallback(napi_env env, napi_callback_info info) {
  InstanceData& instance = instanceOf(env);
  const Value result = decodeCall(instance, info);
  if (result.failure == Failure::OutOfMemory) {
    return reportFailure(instance, Failure::DecodeOutOfMemory);
  }
  if (failed(result.failure)) return reportFailure(instance, result.failure);
  return result.value;
}

}  // namespace vantrel
