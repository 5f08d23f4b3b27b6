// JavaScript value -> term bytes through the walk helper: one JavaScript
// call reads the whole value onto the tape, then the module writes every
// byte from it.
#include <cmath>
#include <cstring>

#include "core/byte_order.h"
#include "core/scratch_stack.h"
#include "core/utf16.h"
#include "host/helpers.h"
#include "host/js.h"
#include "writer/encode.h"
#include "writer/failure_path.h"
#include "writer/terms.h"

namespace vantrel {
namespace {

// Writes what the walk put on the tape. The tape is the helpers' word, and
// every count, index and length on it is checked before it is used: a
// malformed tape makes wrong bytes at worst, or fails the call, and never
// reads or writes outside the tape's arrays, the text or the output.
class TapeWriter {
 public:
  TapeWriter(Encoder& encoder, const char16_t* text, uint64_t textUnits)
      : encoder_(encoder),
        writer_(encoder.writer),
        instance_(encoder.instance),
        numbers_(encoder.instance.tapeArrays[tape::NumbersArray]),
        lengths_(encoder.instance.tapeArrays[tape::LengthsArray]),
        text_(text),
        textUnits_(textUnits),
        funStarts_(*encoder.writer.allocator) {}

  // Room for every code but those written by the host-facing encoders
  // (slow(), which make their own) is reserved once: none writes more than
  // kMaxNumberBytes besides the UTF-8 of its text. Then the bytes are
  // stored without further checks.
  Failure run() {
    const TapeArray& codes = instance_.tapeArrays[tape::CodesArray];
    const uint32_t count = instance_.tapeHeader[tape::Codes];
    if (count > codes.capacity) return kMalformed;
    uint64_t bound = kMaxNumberBytes * uint64_t{count} + maxUtf8Length(textUnits_);
    CHECK(reserve(writer_, bound));
    uint8_t* base = writer_.bytes() + writer_.length;
    uint8_t* p = base;
    for (uint32_t c = 0; c < count; ++c) {
      const uint8_t code = codes.data[c];
      uint8_t* end = nullptr;
      if (!isSlow(code)) {
        // The output so far, for a fun's size field.
        offset_ = writer_.length + static_cast<uint64_t>(p - base);
        end = TRY(step(code, p));
      }
      if (end == nullptr) {  // a code that makes its own room (or a number that needs more)
        writer_.length += static_cast<uint64_t>(p - base);
        bound -= static_cast<uint64_t>(p - base);
        CHECK(slow(code));
        CHECK(reserve(writer_, bound));
        base = p = writer_.bytes() + writer_.length;
        continue;
      }
      p = end;
    }
    writer_.length += static_cast<uint64_t>(p - base);
    return funStarts_.size() == 0 ? Failure::None : kMalformed;
  }

  // How much of the numbers and lengths the run read.
  uint32_t numbersUsed() const { return n_; }
  uint32_t lengthsUsed() const { return l_; }

 private:
  static constexpr Failure kMalformed = Failure::GenericFailure;

  static bool isSlow(uint8_t code) {
    switch (code) {
      case tape::BigInt: case tape::LongString: case tape::Binary: case tape::Words:
      case tape::BitString: case tape::Uniq: case tape::NumberRun: case tape::Pid:
      case tape::Port: case tape::BigPort: case tape::Reference: case tape::ExportFun:
        return true;
      default:
        return false;
    }
  }

  Failure slow(uint8_t code) {
    switch (code) {
      case tape::Number: return encodeNumber(encoder_, TRY(nextNumber()));  // (see step)
      case tape::BigInt: return encodeBigint(encoder_, TRY(nextOf(Helper::Bigints, bigints_, b_)));
      case tape::LongString:
        return encodeString(encoder_, TRY(nextOf(Helper::Strings, strings_, s_)));
      case tape::Binary: return encodeBinary(encoder_, TRY(nextOf(Helper::Buffers, buffers_, u_)));
      case tape::Uniq: return appendUniq(encoder_, TRY(nextOf(Helper::Buffers, buffers_, u_)));
      case tape::Words: {
        const uint32_t k = TRY(nextLength());
        for (uint32_t i = 0; i < k; ++i) CHECK(appendU32(writer_, TRY(nextWord())));
        return Failure::None;
      }
      case tape::Pid: return nextPid();
      case tape::Port:
      case tape::BigPort: return nextPort(code == tape::BigPort);
      case tape::Reference: return nextReference();
      case tape::ExportFun: return nextExport();
      case tape::BitString: return nextBitString();
      case tape::NumberRun: return nextNumberRun();
      default: return kMalformed;
    }
  }

  Result<uint8_t*> step(uint8_t code, uint8_t* p) {
    switch (code) {
      case tape::End: return p;
      case tape::Nil: return put(p, kNilAtom, sizeof kNilAtom);
      case tape::True: return put(p, kTrueAtom, sizeof kTrueAtom);
      case tape::False: return put(p, kFalseAtom, sizeof kFalseAtom);
      case tape::Number: {
        const double d = TRY(nextNumber());
        if (!encoder_.exact) return putNumber(p, d);
        uint8_t* end = putExactNumber(p, d);
        // A whole number past 2^53 takes more room than a number is given
        // here: it is read again by slow(), which makes its own.
        if (end == nullptr) --n_;
        return end;
      }
      case tape::Float: return putFloat(p, TRY(nextNumber()));
      case tape::String: {
        const char16_t* text = TRY(nextText(units_));
        return putUtf16(p, text, units_);
      }
      case tape::Atom: {
        const char16_t* text = TRY(nextText(units_));
        uint8_t* end = putAtomUtf16(p, text, units_);
        if (end == nullptr) return Failure::AtomTooLong;
        return end;
      }
      case tape::List: return putListHead(p, TRY(nextLength()));
      case tape::ListEnd: return putNil(p);
      case tape::Map: return putMapHead(p, TRY(nextLength()));
      case tape::Tuple: return putTupleHead(p, TRY(nextLength()));
      case tape::Byte: {
        const uint32_t byte = TRY(nextLength());
        if (byte > 255) return kMalformed;
        *p = static_cast<uint8_t>(byte);
        return p + 1;
      }
      case tape::FunStart: {
        CHECK(funStarts_.push(offset_ + 1));  // the size field, after the tag
        return putFunHead(p);
      }
      case tape::FunEnd: {
        const size_t open = funStarts_.size();
        if (open == 0) return kMalformed;
        const uint64_t start = *funStarts_.at(open - 1);
        funStarts_.popTo(open - 1);
        const uint64_t size = offset_ - start;
        if (size > UINT32_MAX) return kMalformed;
        // The size field is in the output already, maybe before this run.
        storeU32(writer_.bytes() + start, static_cast<uint32_t>(size));
        return p;
      }
      case tape::NestingLimit: return Failure::NestingLimit;
      case tape::OutOfMemory: return Failure::OutOfMemory;
      case tape::InvalidTerm: return Failure::InvalidArg;
      case tape::Symbol: return Failure::Symbol;
      case tape::Function: return Failure::Function;
      case tape::External: return Failure::External;
      default: return kMalformed;
    }
  }

  // The next `units` units of the text, their count the next length.
  Result<const char16_t*> nextText(uint32_t& units) {
    units = TRY(nextLength());
    if (units > textUnits_ - t_) return kMalformed;
    const char16_t* text = text_ + t_;
    t_ += units;
    return text;
  }

  // The next number as a 32-bit word: an integer from 0 to 2^32 - 1.
  Result<uint32_t> nextWord() {
    const double d = TRY(nextNumber());
    if (!(d >= 0 && d <= 4294967295.0) || static_cast<double>(static_cast<uint32_t>(d)) != d) {
      return kMalformed;
    }
    return static_cast<uint32_t>(d);
  }

  // A run of numbers: room for all of them at once, then each stored as a
  // Number code stores it.
  Failure nextNumberRun() {
    const uint32_t k = TRY(nextLength());
    if (k > numbers_.capacity - n_) return kMalformed;
    CHECK(reserve(writer_, kMaxNumberBytes * uint64_t{k}));
    uint8_t* p = writer_.bytes() + writer_.length;
    const uint8_t* next = numbers_.data + 8 * uint64_t{n_};
    n_ += k;
    if (!encoder_.exact) {
      for (uint32_t i = 0; i < k; ++i, next += 8) {
        double d;
        std::memcpy(&d, next, 8);
        p = putNumber(p, d);
      }
      writer_.length = static_cast<uint64_t>(p - writer_.bytes());
      return Failure::None;
    }
    for (uint32_t i = 0; i < k; ++i, next += 8) {
      double d;
      std::memcpy(&d, next, 8);
      uint8_t* end = putExactNumber(p, d);
      if (end == nullptr) {  // a whole number past 2^53: more than kMaxNumberBytes
        writer_.length = static_cast<uint64_t>(p - writer_.bytes());
        CHECK(encodeNumber(encoder_, d));
        CHECK(reserve(writer_, kMaxNumberBytes * uint64_t{k - i - 1}));
        end = writer_.bytes() + writer_.length;
      }
      p = end;
    }
    writer_.length = static_cast<uint64_t>(p - writer_.bytes());
    return Failure::None;
  }

  // An atom named by the next text, appended: a name the walk read from a
  // term value, which the atom of its constructor checked.
  struct TapeAtom {
    Writer* writer_ = nullptr;
    const char16_t* text = nullptr;
    uint32_t units = 0;
    Failure operator()() const {
      Writer& writer = *writer_;
      CHECK(reserve(writer, 3 + maxUtf8Length(units)));
      uint8_t* end = putAtomUtf16(writer.bytes() + writer.length, text, units);
      if (end == nullptr) return Failure::AtomTooLong;
      writer.length = static_cast<uint64_t>(end - writer.bytes());
      return Failure::None;
    }
  };
  Result<TapeAtom> nextAtom() {
    uint32_t units = 0;
    const char16_t* text = TRY(nextText(units));
    return TapeAtom{&writer_, text, units};
  }

  Failure nextPid() {
    const TapeAtom node = TRY(nextAtom());
    const uint32_t id = TRY(nextWord());
    const uint32_t serial = TRY(nextWord());
    return writePid(writer_, node, id, serial, TRY(nextWord()));
  }

  Failure nextPort(bool bigId) {
    uint64_t id = 0;
    if (bigId) {
      napi_value value = TRY(nextOf(Helper::Bigints, bigints_, b_));
      bool lossless = false;
      CHECK(js::status(napi_get_value_bigint_uint64(instance_.env, value, &id, &lossless)));
      if (!lossless) return kMalformed;
    } else {
      const double d = TRY(nextNumber());
      if (!(d >= 0 && d <= 9007199254740991.0) || std::trunc(d) != d) return kMalformed;
      id = static_cast<uint64_t>(d);
    }
    const TapeAtom node = TRY(nextAtom());
    return writePort(writer_, node, id, TRY(nextWord()));
  }

  Failure nextReference() {
    const TapeAtom node = TRY(nextAtom());
    const uint32_t count = TRY(nextLength());
    if (count > kMaxReferenceWords) return kMalformed;
    const uint32_t creation = TRY(nextWord());
    uint32_t words[kMaxReferenceWords];
    for (uint32_t i = 0; i < count; ++i) words[i] = TRY(nextWord());
    return writeReference(writer_, node, creation, words, static_cast<uint16_t>(count));
  }

  Failure nextExport() {
    const TapeAtom module = TRY(nextAtom());
    const TapeAtom function = TRY(nextAtom());
    const uint32_t arity = TRY(nextWord());
    if (arity > 255) return kMalformed;
    return writeExport(writer_, module, function, static_cast<uint8_t>(arity));
  }

  // BIT_BINARY_EXT: the bytes, then how many bits of the last one count.
  Failure nextBitString() {
    napi_value data = TRY(nextOf(Helper::Buffers, buffers_, u_));
    return encodeBitBinary(encoder_, data, TRY(nextNumber()));
  }

  static uint8_t* put(uint8_t* p, const uint8_t* bytes, size_t n) {
    std::memcpy(p, bytes, n);
    return p + n;
  }

  Result<double> nextNumber() {
    if (n_ >= numbers_.capacity) return kMalformed;
    double d;
    std::memcpy(&d, numbers_.data + 8 * n_++, 8);
    return d;
  }

  Result<uint32_t> nextLength() {
    if (l_ >= lengths_.capacity) return kMalformed;
    uint32_t units;
    std::memcpy(&units, lengths_.data + 4 * l_++, 4);
    return units;
  }

  // The next value of one of the walk's containers. Its type is checked by
  // the host call that reads it (bigint_expected, string_expected).
  Result<napi_value> nextOf(Helper which, napi_value& container, uint32_t& index) {
    if (container == nullptr) container = TRY(fetchHelper(instance_, which));
    if (container == nullptr) return kMalformed;
    return js::getElement(instance_, container, index++);
  }

  Encoder& encoder_;
  Writer& writer_;
  const InstanceData& instance_;
  const TapeArray& numbers_;
  const TapeArray& lengths_;
  const char16_t* text_;
  const uint64_t textUnits_;
  napi_value bigints_ = nullptr;
  napi_value strings_ = nullptr;
  napi_value buffers_ = nullptr;
  uint64_t t_ = 0;
  uint32_t n_ = 0, l_ = 0, b_ = 0, s_ = 0, u_ = 0;
  uint32_t units_ = 0;
  uint64_t offset_ = 0;
  // Where the size field of each fun still open is; funs nest as deep as
  // values do.
  ScratchStack<uint64_t> funStarts_;
};

}  // namespace

// The steps the walk left (leaf first) as a path, root first. They are the
// walk's own, yet checked as anything JavaScript hands over.
Result<napi_value> walkFailurePath(const InstanceData& instance) {
  const uint32_t steps = instance.tapeHeader[tape::PathSteps];
  napi_value leafFirst = TRY(fetchHelper(instance, Helper::FailurePath));
  if (leafFirst == nullptr || steps > kMaxPathSteps) return Failure::GenericFailure;
  PathText path(instance);
  for (uint32_t i = steps; i-- > 0;) {
    napi_value step = TRY(js::getElement(instance, leafFirst, i));
    const napi_valuetype type = TRY(js::typeOf(instance, step));
    if (type == napi_string) {
      CHECK(path.key(step));
      continue;
    }
    if (type != napi_number) return Failure::GenericFailure;
    const double index = TRY(js::getValueDouble(instance, step));
    if (!(index >= 0 && index <= UINT32_MAX) || static_cast<uint32_t>(index) != index) {
      return Failure::GenericFailure;
    }
    CHECK(path.index(static_cast<uint32_t>(index)));
  }
  return path.text();
}

namespace {

// The walk's text is taken for one encode: none is there when it starts,
// and a block grown past what spares keep is let go when it ends, but
// through a run of large walks (LargeRun).
class WalkTextLease {
 public:
  explicit WalkTextLease(WalkText& text) : text_(text) {
    text_.units = 0;
    text_.open = true;
  }
  WalkTextLease(const WalkTextLease&) = delete;
  WalkTextLease& operator=(const WalkTextLease&) = delete;
  ~WalkTextLease() {
    const bool keep = text_.run.keep(2 * text_.units > EncodeSpares::kMaxKept);
    text_.open = false;
    text_.units = 0;
    if (!keep && text_.block.size() > EncodeSpares::kMaxKept) text_.block.reset();
  }

 private:
  WalkText& text_;
};

// The walk's text as one run of `units` units: the pieces it handed over,
// then its last piece, `text`.
Result<const char16_t*> joinedText(InstanceData& instance, napi_value text, size_t units) {
  WalkText& pieces = instance.walkText;
  if (pieces.units > units) return Failure::GenericFailure;
  CHECK(appendWalkText(instance, text, units - pieces.units));
  if (units == 0) return static_cast<const char16_t*>(nullptr);
  return reinterpret_cast<const char16_t*>(pieces.block.data());
}

}  // namespace

// The whole value is walked by the environment's walk helper in one call;
// the module then writes every byte from the tape. A walk that did not
// start (the caller's JavaScript stack is nearly used up, and the walk
// checks for room first) leaves the value to the value-by-value encoder,
// which needs no JavaScript stack of its own: nothing of it has been read.
Failure encodeByWalk(Encoder& encoder, napi_value value, uint16_t budget) {
  InstanceData& instance = encoder.instance;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const bool roomKnown = instance.walkRoomFrom != 0 && here >= instance.walkRoomFrom;
  napi_value argv[4] = {value, TRY(js::createUint32(instance, budget)),
                        TRY(js::getBoolean(instance, encoder.exact)),
                        TRY(js::getBoolean(instance, roomKnown))};
  napi_value text;
  instance.tapeHeader[tape::Started] = 0;
  const WalkTextLease lease(instance.walkText);
  const napi_status status =
      napi_call_function(instance.env, instance.nullValue, encoder.walk, 4, argv, &text);
  if (instance.tapeHeader[tape::Started] != 0 && !roomKnown &&
      (instance.walkRoomFrom == 0 || here < instance.walkRoomFrom)) {
    instance.walkRoomFrom = here;
  }
  if (instance.tapeHeader[tape::Started] == 0) {
    if (status == napi_pending_exception) {
      napi_value ignored;
      CHECK(js::status(napi_get_and_clear_last_exception(instance.env, &ignored)));
    }
    return encodeValue(encoder, value, budget);
  }
  CHECK(js::status(status));
  const size_t units = instance.tapeHeader[tape::TextUnits];
  if (units > tape::kMaxWalkText) return Failure::GenericFailure;
  const char16_t* units16 = TRY(joinedText(instance, text, units));
  TapeWriter writer(encoder, units16, units);
  const Failure written = writer.run();
  const uint32_t used[tape::kArrays] = {instance.tapeHeader[tape::Codes], writer.numbersUsed(),
                                        writer.lengthsUsed()};
  const Failure shrunk = shrinkTape(instance, used);
  if (!failed(written) && failed(shrunk)) return shrunk;
  if (hasValuePath(written)) {
    const Result<napi_value> path = walkFailurePath(instance);
    if (!failed(path.failure)) encoder.failurePath = path.value;
  }
  return written;
}

}  // namespace vantrel
