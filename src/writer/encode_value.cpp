// JavaScript value -> term bytes, value by value: every element, key and
// property read through its own host call. The writer produces a small
// fixed subset of the format: atoms for undefined/null/booleans, integers,
// floats and big integers for numbers, binaries for strings, proper lists
// for arrays and maps for every other object, and the terms of the term
// values.
//
// A container is a frame on a stack the encoder owns, not a recursive call:
// its head is written when it is reached, then its children one at a time
// (each read only once everything before it is written), then its end. So
// an exact encode goes as deep as its memory allows without the machine's
// stack, and the order of every read is the walk's (host/helpers.js).
#include <cmath>

#include "core/byte_order.h"
#include "core/scratch_stack.h"
#include "host/js.h"
#include "host/terms.h"
#include "writer/encode.h"
#include "writer/failure_path.h"
#include "writer/terms.h"

namespace vantrel {
namespace {

// The description of a term value (terms.js's describe): [kind, ...fields],
// or nullptr for a value of no kind of its own, or when the environment
// has no term values.
Result<napi_value> describe(Encoder& encoder, napi_value value) {
  const InstanceData& instance = encoder.instance;
  const Result<napi_value> maker = fetchTermMaker(instance, TermMaker::Describe);
  // This one failure means that there are no term values to recognise, so it is tested before
  // TRY(maker) below, which would end the encode with it. Other failures do pass through that TRY.
  if (maker.failure == Failure::TermsUnavailable) return static_cast<napi_value>(nullptr);
  napi_value argv[2] = {value, TRY(js::getBoolean(instance, encoder.exact))};
  napi_value out;
  CHECK(js::status(napi_call_function(instance.env, instance.nullValue, TRY(maker), 2, argv, &out)));
  if (TRY(js::typeOf(instance, out)) != napi_object) return static_cast<napi_value>(nullptr);
  return out;
}

// Field i of a description, as a 32-bit word.
Result<uint32_t> wordAt(const InstanceData& instance, napi_value fields, uint32_t i) {
  const double d = TRY(js::getValueDouble(instance, TRY(js::getElement(instance, fields, i))));
  // Written as a negated range test so that NaN is refused too, and placed before the cast, which
  // is undefined for a double out of range. The round trip then refuses fractions: 2.5 becomes 2,
  // which differs.
  if (!(d >= 0 && d <= 4294967295.0) || static_cast<double>(static_cast<uint32_t>(d)) != d) {
    return Failure::InvalidArg;
  }
  return static_cast<uint32_t>(d);
}

// Field i of a description must be a whole number.
Failure checkWholeAt(const InstanceData& instance, napi_value fields, uint32_t i) {
  napi_value field = TRY(js::getElement(instance, fields, i));
  if (TRY(js::typeOf(instance, field)) != napi_number) return Failure::InvalidArg;
  const double d = TRY(js::getValueDouble(instance, field));
  return std::isfinite(d) && std::trunc(d) == d ? Failure::None : Failure::InvalidArg;
}

// Field i of a description, an atom's name, written as the atom.
Failure atomNameAt(Encoder& encoder, napi_value fields, uint32_t i) {
  napi_value name = TRY(js::getElement(encoder.instance, fields, i));
  if (TRY(js::typeOf(encoder.instance, name)) != napi_string) return Failure::InvalidArg;
  return encodeAtomName(encoder, name);
}

// The kind of a term value (terms.js's kindOf), TermKind::None for others.
Result<TermKind> kindOf(Encoder& encoder, napi_value value) {
  const InstanceData& instance = encoder.instance;
  napi_value maker = TRY(fetchTermMaker(instance, TermMaker::KindOf));
  napi_value out;
  CHECK(js::status(napi_call_function(instance.env, instance.nullValue, maker, 1, &value, &out)));
  const double kind = TRY(js::getValueDouble(instance, out));
  return kind >= 1 && kind <= static_cast<double>(TermKind::Float) ? static_cast<TermKind>(kind)
                                                                    : TermKind::None;
}

// Writes fields from `from` up to but not including `to` as raw big-endian words without tags; 2,
// 5 writes fields 2, 3 and 4.
Failure appendWords(Encoder& encoder, napi_value fields, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    CHECK(appendU32(encoder.writer, TRY(wordAt(encoder.instance, fields, i))));
  }
  return Failure::None;
}

// A head put into `head` (writer/terms.h), up to `end`, appended.
Failure appendHead(Writer& writer, const uint8_t* head, const uint8_t* end) {
  return appendBytes(writer, head, static_cast<uint64_t>(end - head));
}

// The atom named by field i of a term value's fields, appended when asked.
struct FieldAtom {
  Encoder& encoder;
  napi_value fields;
  uint32_t index;
  Failure operator()() const { return atomNameAt(encoder, fields, index); }
};

Failure encodePort(Encoder& encoder, napi_value fields) {
  const InstanceData& instance = encoder.instance;
  napi_value id = TRY(js::getElement(instance, fields, 2));
  uint64_t wide = 0;
  if (TRY(js::typeOf(instance, id)) == napi_bigint) {
    bool lossless = false;
    CHECK(js::status(napi_get_value_bigint_uint64(instance.env, id, &wide, &lossless)));
    if (!lossless) return Failure::InvalidArg;
  } else {
    const double d = TRY(js::getValueDouble(instance, id));
    if (!(d >= 0 && d <= 9007199254740991.0) || std::trunc(d) != d) return Failure::InvalidArg;
    wide = static_cast<uint64_t>(d);
  }
  const uint32_t creation = TRY(wordAt(instance, fields, 3));
  return writePort(encoder.writer, FieldAtom{encoder, fields, 1}, wide, creation);
}

// Creation, then the ids, from field 2 on.
Failure encodeReference(Encoder& encoder, napi_value fields, uint32_t count) {
  uint32_t words[kMaxReferenceWords];
  const uint32_t creation = TRY(wordAt(encoder.instance, fields, 2));
  const auto wordCount = static_cast<uint16_t>(count - 3);
  for (uint16_t i = 0; i < wordCount; ++i) words[i] = TRY(wordAt(encoder.instance, fields, 3 + i));
  return writeReference(encoder.writer, FieldAtom{encoder, fields, 1}, creation, words, wordCount);
}

// Expects three fields, checked by encodeTerm: the data at 1 and the bit count at 2.
Failure encodeBitString(Encoder& encoder, napi_value fields) {
  const InstanceData& instance = encoder.instance;
  napi_value data = TRY(js::getElement(instance, fields, 1));
  const double bits = TRY(js::getValueDouble(instance, TRY(js::getElement(instance, fields, 2))));
  return encodeBitBinary(encoder, data, bits);
}

// A term value that holds no values, as its term, from its description.
Failure encodeLeafTerm(Encoder& encoder, TermKind kind, napi_value fields, uint32_t count) {
  const InstanceData& instance = encoder.instance;
  Writer& writer = encoder.writer;
  auto atomField = [&](uint32_t i) -> Failure {
    if (i >= count) return Failure::InvalidArg;
    return atomNameAt(encoder, fields, i);
  };
  switch (kind) {
    case TermKind::Atom: return atomField(1);
    case TermKind::Pid: {
      if (count != 5) return Failure::InvalidArg;
      const uint32_t id = TRY(wordAt(instance, fields, 2));
      const uint32_t serial = TRY(wordAt(instance, fields, 3));
      return writePid(writer, FieldAtom{encoder, fields, 1}, id, serial, TRY(wordAt(instance, fields, 4)));
    }
    case TermKind::Port:
      if (count != 4) return Failure::InvalidArg;
      return encodePort(encoder, fields);
    case TermKind::Reference:
      if (count < 3 || count > 3 + kMaxReferenceWords) return Failure::InvalidArg;
      return encodeReference(encoder, fields, count);
    case TermKind::ExportFun: {
      if (count != 4) return Failure::InvalidArg;
      const uint32_t arity = TRY(wordAt(instance, fields, 3));
      if (arity > 255) return Failure::InvalidArg;
      return writeExport(writer, FieldAtom{encoder, fields, 1}, FieldAtom{encoder, fields, 2},
                         static_cast<uint8_t>(arity));
    }
    case TermKind::BitString:
      if (count != 3) return Failure::InvalidArg;
      return encodeBitString(encoder, fields);
    case TermKind::Float: {
      if (count != 2) return Failure::InvalidArg;
      napi_value value = TRY(js::getElement(instance, fields, 1));
      if (TRY(js::typeOf(instance, value)) != napi_number) return Failure::InvalidArg;
      const double d = TRY(js::getValueDouble(instance, value));
      CHECK(reserve(writer, kMaxNumberBytes));
      writer.length += static_cast<uint64_t>(putFloat(writer.bytes() + writer.length, d) -
                                             (writer.bytes() + writer.length));
      return Failure::None;
    }
    default: return Failure::InvalidArg;
  }
}

// The containers, by how their children are read.
enum class FrameKind : uint8_t {
  List,          // an array: its elements, then NIL_EXT
  Tuple,         // a Tuple: its elements
  ObjectMap,     // each own key (array indices as numbers), then its value
  AtomKeyed,     // exact mode: each own key, written as an atom, then its value
  MapFields,     // exact mode, a Map: the keys and values of its description
  ImproperList,  // the items of its description, then its tail
  LocalFun,      // its description from oldIndex on (oldUniq, pid, free values), then its size
};

struct Frame {
  FrameKind kind = FrameKind::List;
  bool onPath = false;
  napi_value container = nullptr;
  napi_value source = nullptr;  // its keys, or a term value's description
  uint64_t next = 0;            // the next child's position
  uint64_t end = 0;             // where the children end
  uint64_t sizeField = 0;       // a fun's size field in the output
};

// One value, its containers' frames stacked as the walk's recursion and
// frames stack them: a value at depth budget - 1 or deeper is refused in the
// default mapping; in the exact one a container there goes on the path
// (terms.js), which tells a cycle from a deep value.
class ValueWalk {
 public:
  ValueWalk(Encoder& encoder, uint16_t budget)
      : encoder_(encoder),
        instance_(encoder.instance),
        writer_(encoder.writer),
        frames_(*encoder.writer.allocator),
        budget_(budget) {}

  Failure run(napi_value root) {
    CHECK(visit(root));
    while (frames_.size() != 0) {
      Frame& top = *frames_.at(frames_.size() - 1);
      if (top.next == top.end) {
        CHECK(close(top));
        frames_.popTo(frames_.size() - 1);
        continue;
      }
      CHECK(visit(TRY(nextChild(top))));
    }
    return Failure::None;
  }

  // The steps to the value the walk stopped at: each frame's last child.
  Result<napi_value> pathToFailure() {
    PathText path(instance_);
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& frame = *frames_.at(i);
      if (frame.next == 0) break;
      const uint64_t at = frame.next - 1;
      if (frame.kind == FrameKind::List || frame.kind == FrameKind::Tuple) {
        CHECK(path.index(static_cast<uint32_t>(at)));
      } else if (frame.kind == FrameKind::ObjectMap) {
        napi_value key = TRY(js::getElement(instance_, frame.source, static_cast<uint32_t>(at / 2)));
        CHECK(path.key(TRY(js::coerceToString(instance_, key))));  // an index is a number here
      } else if (frame.kind == FrameKind::AtomKeyed) {
        CHECK(path.key(TRY(js::getElement(instance_, frame.source, static_cast<uint32_t>(at)))));
      } else if (frame.kind == FrameKind::ImproperList && at + 1 != frame.end) {
        CHECK(path.index(static_cast<uint32_t>(at - 2)));
      } else {
        break;  // a Map, an improper tail, a fun: the path ends at the container
      }
    }
    return path.text();
  }

 private:
  // A value one level below the open frames: written, or its frame opened.
  Failure visit(napi_value value) {
    const bool deep = frames_.size() + 1 >= budget_;
    if (deep && !encoder_.exact) return Failure::NestingLimit;
    switch (TRY(js::typeOf(instance_, value))) {
      case napi_undefined:
      case napi_null:
        return appendBytes(writer_, kNilAtom, sizeof kNilAtom);
      case napi_boolean:
        if (TRY(js::getValueBool(instance_, value))) {
          return appendBytes(writer_, kTrueAtom, sizeof kTrueAtom);
        }
        return appendBytes(writer_, kFalseAtom, sizeof kFalseAtom);
      case napi_number:
        return encodeNumber(encoder_, TRY(js::getValueDouble(instance_, value)));
      case napi_string:
        return encodeString(encoder_, value);
      case napi_bigint:
        return encodeBigint(encoder_, value);
      case napi_object:
        return visitObject(value, deep);
      case napi_symbol:
        return Failure::Symbol;
      case napi_function:
        return Failure::Function;
      case napi_external:
        return Failure::External;
    }
    return Failure::GenericFailure;
  }

  Failure visitObject(napi_value value, bool deep) {
    // Term values first: they are new values, so both mappings write them.
    napi_value fields = TRY(describe(encoder_, value));
    if (fields != nullptr) return visitTerm(value, fields, deep);
    if (TRY(js::isArray(instance_, value))) return open(FrameKind::List, value, nullptr, 0, deep);
    if (!encoder_.exact) return open(FrameKind::ObjectMap, value, nullptr, 0, deep);
    if (TRY(isUint8Array(instance_, value))) return encodeBinary(encoder_, value);
    return open(FrameKind::AtomKeyed, value, nullptr, 0, deep);
  }

  Failure visitTerm(napi_value value, napi_value fields, bool deep) {
    const uint32_t count = TRY(js::getArrayLength(instance_, fields));
    if (count == 0) return Failure::InvalidArg;
    const auto kind = static_cast<TermKind>(TRY(wordAt(instance_, fields, 0)));
    switch (kind) {
      case TermKind::LocalFun: return open(FrameKind::LocalFun, value, fields, count, deep);
      case TermKind::ImproperList: return open(FrameKind::ImproperList, value, fields, count, deep);
      case TermKind::Tuple: return open(FrameKind::Tuple, value, fields, count, deep);
      case TermKind::Map: return open(FrameKind::MapFields, value, fields, count, deep);
      default: return encodeLeafTerm(encoder_, kind, fields, count);
    }
  }

  // Writes a container's head and stacks its frame; a deep one is on the
  // path from then on. (`fields` counts a description's fields.)
  Failure open(FrameKind kind, napi_value container, napi_value source, uint32_t fields,
               bool deep) {
    if (deep) CHECK(preparePath());
    Frame frame;
    frame.kind = kind;
    frame.container = container;
    frame.source = source;
    CHECK(head(frame, fields));
    if (deep) {
      CHECK(enterPath(container));
      frame.onPath = true;
    }
    return frames_.push(frame);
  }

  Failure head(Frame& frame, uint32_t fields) {
    switch (frame.kind) {
      case FrameKind::List: {
        const uint32_t count = TRY(js::getArrayLength(instance_, frame.container));
        frame.end = count;
        return appendHead(writer_, head_, putListHead(head_, count));
      }
      case FrameKind::Tuple: {
        const uint32_t count = TRY(js::getArrayLength(instance_, frame.container));
        frame.end = count;
        return appendHead(writer_, head_, putTupleHead(head_, count));
      }
      case FrameKind::ObjectMap:
      case FrameKind::AtomKeyed: {
        const bool atoms = frame.kind == FrameKind::AtomKeyed;
        frame.source = TRY(js::getAllPropertyNames(
            instance_, frame.container, napi_key_own_only, napi_key_skip_symbols,
            atoms ? napi_key_numbers_to_strings : napi_key_keep_numbers));
        const uint32_t count = TRY(js::getArrayLength(instance_, frame.source));
        frame.end = atoms ? count : 2 * uint64_t{count};  // a key, then its value
        return appendHead(writer_, head_, putMapHead(head_, count));
      }
      case FrameKind::MapFields:
        if (fields % 2 != 1) return Failure::InvalidArg;
        frame.next = 1;
        frame.end = fields;
        return appendHead(writer_, head_, putMapHead(head_, (fields - 1) / 2));
      case FrameKind::ImproperList:
        if (fields < 3) return Failure::InvalidArg;
        frame.next = 2;
        frame.end = uint64_t{fields} + 1;  // and last the tail, field 1
        return appendHead(writer_, head_, putListHead(head_, fields - 2));
      case FrameKind::LocalFun:
        return funHead(frame, fields);
    }
    return Failure::GenericFailure;
  }

  // NEW_FUN_EXT up to its old index; the size is set when it closes. The
  // fields that follow as values are checked here, as the walk checks them.
  Failure funHead(Frame& frame, uint32_t fields) {
    if (fields < 8) return Failure::InvalidArg;
    CHECK(checkWholeAt(instance_, frame.source, 5));  // oldIndex
    CHECK(checkWholeAt(instance_, frame.source, 6));  // oldUniq
    const napi_value pid = TRY(js::getElement(instance_, frame.source, 7));
    if (TRY(kindOf(encoder_, pid)) != TermKind::Pid) return Failure::InvalidArg;
    frame.sizeField = writer_.length + 1;
    CHECK(appendHead(writer_, head_, putFunHead(head_)));
    const uint32_t arity = TRY(wordAt(instance_, frame.source, 2));
    if (arity > 255) return Failure::InvalidArg;
    CHECK(appendU8(writer_, static_cast<uint8_t>(arity)));
    CHECK(appendUniq(encoder_, TRY(js::getElement(instance_, frame.source, 3))));
    CHECK(appendWords(encoder_, frame.source, 4, 5));  // index
    CHECK(appendU32(writer_, fields - 8));             // free terms
    CHECK(atomNameAt(encoder_, frame.source, 1));
    frame.next = 5;  // oldIndex, oldUniq, pid, free values
    frame.end = fields;
    return Failure::None;
  }

  // The next child, read now; an atom key is written before its value.
  Result<napi_value> nextChild(Frame& frame) {
    const uint64_t at = frame.next++;
    const auto index = static_cast<uint32_t>(at);
    switch (frame.kind) {
      case FrameKind::List:
      case FrameKind::Tuple:
        return js::getElement(instance_, frame.container, index);
      case FrameKind::ObjectMap: {
        napi_value key = TRY(js::getElement(instance_, frame.source, static_cast<uint32_t>(at / 2)));
        if (at % 2 == 0) return key;
        return js::getProperty(instance_, frame.container, key);
      }
      case FrameKind::AtomKeyed: {
        napi_value key = TRY(js::getElement(instance_, frame.source, index));
        CHECK(encodeAtomName(encoder_, key));
        return js::getProperty(instance_, frame.container, key);
      }
      case FrameKind::ImproperList:
        return js::getElement(instance_, frame.source, at + 1 == frame.end ? 1 : index);
      case FrameKind::MapFields:
      case FrameKind::LocalFun:
        return js::getElement(instance_, frame.source, index);
    }
    return Failure::GenericFailure;
  }

  Failure close(const Frame& frame) {
    if (frame.onPath) CHECK(callPath(leave_, frame.container).failure);
    switch (frame.kind) {
      case FrameKind::List:
        return appendHead(writer_, head_, putNil(head_));
      case FrameKind::LocalFun: {
        const uint64_t size = writer_.length - frame.sizeField;
        if (size > UINT32_MAX) return Failure::InvalidArg;
        storeU32(writer_.bytes() + frame.sizeField, static_cast<uint32_t>(size));
        return Failure::None;
      }
      default:
        return Failure::None;
    }
  }

  // The path of this call, made when a container first goes on it; without
  // term values there is none, and the old limit stands.
  Failure preparePath() {
    if (path_ != nullptr) return Failure::None;
    const Result<napi_value> make = fetchTermMaker(instance_, TermMaker::NewPath);
    if (make.failure == Failure::TermsUnavailable) return Failure::NestingLimit;
    enter_ = TRY(fetchTermMaker(instance_, TermMaker::EnterPath));
    leave_ = TRY(fetchTermMaker(instance_, TermMaker::LeavePath));
    napi_value path;
    CHECK(js::status(
        napi_call_function(instance_.env, instance_.nullValue, TRY(make), 0, nullptr, &path)));
    path_ = path;
    return Failure::None;
  }

  Failure enterPath(napi_value container) {
    const double entry = TRY(js::getValueDouble(instance_, TRY(callPath(enter_, container))));
    if (entry == static_cast<double>(PathEntry::Ok)) return Failure::None;
    if (entry == static_cast<double>(PathEntry::Heap)) return Failure::OutOfMemory;
    return Failure::NestingLimit;
  }

  Result<napi_value> callPath(napi_value fn, napi_value container) {
    napi_value argv[2] = {path_, container};
    napi_value out;
    CHECK(js::status(napi_call_function(instance_.env, instance_.nullValue, fn, 2, argv, &out)));
    return out;
  }

  Encoder& encoder_;
  const InstanceData& instance_;
  Writer& writer_;
  uint8_t head_[kMaxHeadBytes];  // a container's head, as writer/terms.h puts it
  ScratchStack<Frame> frames_;
  const uint16_t budget_;
  napi_value path_ = nullptr;
  napi_value enter_ = nullptr;
  napi_value leave_ = nullptr;
};

}  // namespace

Failure encodeValue(Encoder& encoder, napi_value value, uint16_t budget) {
  ValueWalk walk(encoder, budget);
  const Failure failure = walk.run(value);
  if (hasValuePath(failure)) {
    const Result<napi_value> path = walk.pathToFailure();
    if (!failed(path.failure)) encoder.failurePath = path.value;
  }
  return failure;
}

}  // namespace vantrel
