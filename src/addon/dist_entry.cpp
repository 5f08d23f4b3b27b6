// The node's decode of a distribution message's term (not public):
// decodeDistributionTerm(body, offset, refs, last) reads the term at
// `offset` of a packet body, no version byte before it, in the exact
// mapping, each ATOM_CACHE_REF the atom `refs` holds at its index, and gives
// [value, end], `end` the offset after the term (the value alone when
// `last`). `refs` packs the header's atoms in its order, each a 16-bit
// length and its UTF-8 text. The term's end is found first, so that only
// its own bytes are copied, unless `last` says it ends the body (a
// message's term: a term before its end fails).
#include <cstdint>
#include <cstring>
#include <new>

#include "addon/decode_call.h"
#include "addon/entry_points.h"
#include "core/byte_order.h"
#include "core/heap.h"
#include "core/utf8.h"
#include "host/js.h"
#include "reader/plain_walk.h"
#include "reader/reader.h"
#include "reader/text.h"

namespace vantrel {
namespace {

constexpr uint16_t kMaxAtomCharacters = 255;

Result<uint64_t> readOffset(const InstanceData& instance, napi_value value, uint64_t bodyLength) {
  if (TRY(js::typeOf(instance, value)) != napi_number) return Failure::NumberExpected;
  const double offset = TRY(js::getValueDouble(instance, value));
  // Written so that NaN fails too.
  if (!(offset >= 0 && offset < static_cast<double>(bodyLength)) ||
      offset != static_cast<double>(static_cast<uint64_t>(offset))) {
    return Failure::OffsetOutOfRange;
  }
  return static_cast<uint64_t>(offset);
}

// UTF-8 of at most 255 characters; most atoms are ASCII, checked at once.
bool isAtomText(const uint8_t* text, uint16_t length) {
  if (isAscii(text, length)) return length <= kMaxAtomCharacters;
  return isValidUtf8(text, length) && utf8Characters(text, length) <= kMaxAtomCharacters;
}

// The references packed in `bytes` (a copy): the header already checked
// them, but they came from JavaScript, so they are checked again.
Failure unpackRefs(const uint8_t* bytes, uint64_t length, AtomCacheRefs& refs) {
  Cursor cursor;
  cursor.bytes = bytes;
  cursor.length = length;
  while (cursor.remaining() > 0) {
    if (refs.count == AtomCacheRefs::kMaxRefs) return Failure::AtomCacheEntry;
    const Result<uint16_t> size = readU16(cursor);
    if (failed(size.failure)) return Failure::AtomCacheEntry;
    const Result<const uint8_t*> text = readBytes(cursor, size.value);
    if (failed(text.failure) || !isAtomText(text.value, size.value)) return Failure::AtomCacheEntry;
    refs.text[refs.count] = text.value;
    refs.length[refs.count] = size.value;
    ++refs.count;
  }
  return Failure::None;
}

Result<napi_value> pairOf(const InstanceData& instance, napi_value value, uint64_t end) {
  napi_value pair = TRY(js::createArrayWithLength(instance, 2));
  CHECK(js::status(napi_set_element(instance.env, pair, 0, value)));
  napi_value endValue = TRY(js::createDouble(instance, static_cast<double>(end)));
  CHECK(js::status(napi_set_element(instance.env, pair, 1, endValue)));
  return pair;
}

// Whether the term must end the body (a message's term): then it is not
// looked for first. Absent is false.
Result<bool> lastTermFlag(const InstanceData& instance, napi_value value) {
  const napi_valuetype type = TRY(js::typeOf(instance, value));
  if (type == napi_undefined) return false;
  if (type != napi_boolean) return Failure::BooleanExpected;
  return js::getValueBool(instance, value);
}

// The end of the term at `offset` of the body, found in place: no values
// are made, so no JavaScript runs while the body's memory is read. (A
// reader of bytes alone: compressed terms are refused, so nothing inflates.)
Result<uint64_t> termEnd(const InstanceData& instance, const js::BufferView& body, uint64_t offset,
                         const AtomCacheRefs& refs, uint64_t& at) {
  Reader skipper;
  skipper.bytes = body.data + offset;
  skipper.length = body.length - offset;
  skipper.allocator = instance.heap;
  skipper.refuseCompressed = true;
  skipper.exact = true;
  skipper.atomCache = &refs;
  const Failure failure = plain::walk(skipper, nullptr);
  at = offset + skipper.position;
  if (failed(failure)) return failure;
  return skipper.position;
}

// A copy of the packed references in `block`, unpacked into `refs`.
Failure unpackCopy(const InstanceData& instance, const js::BufferView& packed, HeapBlock& block,
                   AtomCacheRefs& refs) {
  block = TRY(allocBlock(*instance.heap, packed.length));
  if (packed.length > 0) std::memcpy(block.data(), packed.data, packed.length);
  refs.count = 0;
  return unpackRefs(block.data(), packed.length, refs);
}

bool sameBytes(const KeptAtomCache& kept, const js::BufferView& packed) {
  return kept.length == packed.length &&
         (packed.length == 0 || std::memcmp(kept.packed.data(), packed.data, packed.length) == 0);
}

// The references a call reads through: the kept ones, unpacked again only
// when the header's bytes differ, or (while another call holds those: one
// started from JavaScript a decode ran) a copy of the call's own.
class CallRefs {
 public:
  CallRefs() = default;
  CallRefs(const CallRefs&) = delete;
  CallRefs& operator=(const CallRefs&) = delete;
  ~CallRefs() {
    if (kept_ != nullptr) kept_->busy = false;
  }

  Failure take(InstanceData& instance, const js::BufferView& packed) {
    if (instance.keptAtomCache == nullptr) instance.keptAtomCache.reset(new (std::nothrow) KeptAtomCache);
    KeptAtomCache* kept = instance.keptAtomCache.get();
    if (kept == nullptr || kept->busy) {
      CHECK(unpackCopy(instance, packed, own_, ownRefs_));
      refs_ = &ownRefs_;
      return Failure::None;
    }
    if (!sameBytes(*kept, packed)) {
      kept->length = 0;  // matches no header until unpacked
      const Failure unpacked = unpackCopy(instance, packed, kept->packed, kept->refs);
      if (failed(unpacked)) {
        kept->packed.reset();
        kept->refs.count = 0;
        return unpacked;
      }
      kept->length = packed.length;
    }
    kept->busy = true;
    kept_ = kept;
    refs_ = &kept->refs;
    return Failure::None;
  }
  const AtomCacheRefs* refs() const { return refs_; }

 private:
  KeptAtomCache* kept_ = nullptr;
  const AtomCacheRefs* refs_ = nullptr;
  HeapBlock own_;
  AtomCacheRefs ownRefs_;
};

// `at`: the offset in the body reading had reached when the call ended.
Value decodeDistributionCall(InstanceData& instance, napi_callback_info info, uint64_t& at,
                             const char*& /*refusedOption: it has none*/) {
  const js::FourArgs args = TRY(js::getFourArgs(instance, info));
  const js::BufferView body = TRY(js::getBufferInfo(instance, args.argv[0]));
  const uint64_t offset = TRY(readOffset(instance, args.argv[1], body.length));
  const js::BufferView packed = TRY(js::getBufferInfo(instance, args.argv[2]));
  const bool last = TRY(lastTermFlag(instance, args.argv[3]));
  CallRefs refs;
  CHECK(refs.take(instance, packed));
  // A copy of the term's bytes alone (not the message after a control
  // term), which no JavaScript reaches.
  const uint64_t termLength =
      last ? body.length - offset : TRY(termEnd(instance, body, offset, *refs.refs(), at));
  HeapBlock copy = TRY(allocBlock(*instance.heap, termLength));
  std::memcpy(copy.data(), body.data + offset, termLength);
  Reader reader = exactReader(instance, copy.data(), termLength, true);
  reader.atomCache = refs.refs();
  uint64_t read = 0;
  const Value value = decodeWithScratch(instance, reader, read, true);
  at = offset + read;
  if (failed(value.failure) || last) return value;
  return pairOf(instance, value.value, at);
}

}  // namespace

napi_value decodeDistributionCallback(napi_env env, napi_callback_info info) {
  return runDecode(env, info, decodeDistributionCall);
}

}  // namespace vantrel
