// The exact mapping: every term OTP writes, each to the value that keeps it
// (host/terms.js), so that encoding the value writes the same term back.
// Atoms are atoms (true and false are booleans, nil is null), binaries are
// Buffers, tuples are tuples, integers are numbers (BigInts past 2^53 - 1),
// floats are numbers (Floats when they are whole), maps are objects when
// every key is an atom and Maps otherwise; identifiers, funs, bit strings
// and improper lists have classes of their own.
#include "reader/exact.h"

#include <array>
#include <cmath>
#include <cstring>

#include "core/tags.h"
#include "core/utf8.h"
#include "host/helpers.h"
#include "host/js.h"
#include "host/terms.h"
#include "reader/array_builder.h"
#include "reader/calls.h"
#include "reader/heads.h"
#include "reader/maps.h"
#include "reader/scratch.h"
#include "reader/text.h"

namespace vantrel {
namespace {

// Small binaries are copied into shared blocks of this size, the last kept
// between calls; larger ones get a block each (as Node pools its small
// Buffers).
constexpr size_t kPoolBlock = 8192;
constexpr size_t kPooledBelow = kPoolBlock / 2;
// PooledBinary is given a pooled binary's offset and length as one number.
static_assert(kPooledBelow == 4096 && kPoolBlock * kPooledBelow <= UINT32_MAX);
constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;

Result<napi_value> makerFor(Reader& reader, TermMaker which) {
  napi_value& slot = reader.scratch->makers[static_cast<size_t>(which)];
  if (slot != nullptr) return slot;
  napi_value maker = TRY(fetchTermMaker(*reader.instance, which));
  if (reader.scopeDepth == 0) slot = maker;
  return maker;
}

// A term value from its maker. The makers take every built-in they use
// when they are made, and the input of an exact decode is a copy, so
// nothing here can move it. A maker the host cannot enter for want of
// stack (the call was made from deep JavaScript recursion) means the term
// nests deeper than this mapping can follow here.
}  // namespace

Result<napi_value> makeTerm(Reader& reader, TermMaker which, size_t argc, const napi_value* argv) {
  napi_value maker = TRY(makerFor(reader, which));
  napi_value out;
  const napi_env env = reader.instance->env;
  const napi_status status =
      napi_call_function(env, reader.instance->nullValue, maker, argc, argv, &out);
  if (status == napi_pending_exception && TRY(pendingStackOverflow(env))) {
    js::clearException(env);
    return Failure::NestingLimit;
  }
  CHECK(js::status(status));
  return out;
}

namespace {

Result<napi_value> make(Reader& reader, TermMaker which, size_t argc, const napi_value* argv) {
  return makeTerm(reader, which, argc, argv);
}

Result<napi_value> number(Reader& reader, double d) { return js::createDouble(*reader.instance, d); }

Result<napi_value> uint32Value(Reader& reader, uint32_t v) {
  return js::createUint32(*reader.instance, v);
}

// An atom's name as a string.
Result<napi_value> atomName(Reader& reader, const AtomText& atom) {
  return createText(*reader.instance, atom.text, atom.length, atom.kind);
}

// The atom itself, whatever its name; one per distinct text per call.
Result<napi_value> atomObject(Reader& reader, const AtomText& atom) {
  TextKind kind = atom.kind;
  if (kind == TextKind::Utf8 && isAscii(atom.text, atom.length)) kind = TextKind::Latin1;
  KeyCache& cache = reader.scratch->atoms;
  KeyEntry* entry = nullptr;
  if (atom.length <= KeyCache::kMaxKeyLength) {
    const uint32_t hash = KeyCache::hashOf(atom.text, atom.length);
    entry = cache.find(atom.text, atom.length, kind, hash);
    if (entry != nullptr) {
      napi_value cached = TRY(cachedValue(reader, *entry));
      if (cached != nullptr) return cached;
    } else {
      entry = cache.insert(atom.text, atom.length, kind, hash);
    }
  }
  napi_value name = TRY(atomName(reader, atom));
  napi_value value = TRY(make(reader, TermMaker::Atom, 1, &name));
  if (entry != nullptr) CHECK(cacheValue(reader, *entry, value));
  return value;
}

bool sameText(const AtomText& atom, const char* word) {
  const size_t n = std::strlen(word);
  return atom.length == n && std::memcmp(atom.text, word, n) == 0;
}

// An atom as a value: true and false are booleans, nil is null.
Result<napi_value> atomTerm(Reader& reader, const AtomText& atom) {
  if (atom.length <= 5) {
    if (sameText(atom, "true")) return js::getBoolean(*reader.instance, true);
    if (sameText(atom, "false")) return js::getBoolean(*reader.instance, false);
    if (sameText(atom, "nil")) return reader.instance->nullValue;
  }
  return atomObject(reader, atom);
}

// A fresh block of `size` bytes, as an ArrayBuffer.
Result<napi_value> newBlock(Reader& reader, size_t size, uint8_t*& data) {
  void* memory = nullptr;
  napi_value block;
  CHECK(js::status(napi_create_arraybuffer(reader.instance->env, size, &memory, &block)));
  data = static_cast<uint8_t*>(memory);
  return block;
}

// Whether a block still holds the memory it held when taken, and so the
// bytes written into it. Its Buffers reach user code, which can transfer it
// away (and the memory then goes with the new owner, which may free it):
// once detached, a block never holds memory again.
Result<bool> stillHolds(const Reader& reader, napi_value block, const uint8_t* data, size_t size) {
  void* now = nullptr;
  size_t length = 0;
  CHECK(js::status(napi_get_arraybuffer_info(reader.instance->env, block, &now, &length)));
  return now != nullptr && now == data && length == size;
}

// The kept block, when it still has room for `length` bytes and holds its
// memory. A decode started inside another never takes it: the other one may
// be filling it.
Result<bool> resumeKeptBlock(Reader& reader, BinaryPool& pool, size_t length) {
  const InstanceData& instance = *reader.instance;
  if (reader.nested || instance.binaryBlock == nullptr ||
      instance.binaryBlockSize - instance.binaryBlockUsed < length) {
    return false;
  }
  napi_value block = TRY(js::referenceValue(instance, instance.binaryBlock));
  void* data = nullptr;
  size_t size = 0;
  CHECK(js::status(napi_get_arraybuffer_info(instance.env, block, &data, &size)));
  if (data == nullptr || size != instance.binaryBlockSize) return false;
  pool = BinaryPool{block, static_cast<uint8_t*>(data), instance.binaryBlockUsed, size,
                    reader.scopeDepth, !instance.binaryBlockPinned};
  return true;
}

// Room for `length` more bytes in a block of the call's: the kept one, or a
// new one, kept in its place (by the outermost decode only).
Failure refillPool(Reader& reader, BinaryPool& pool, size_t length) {
  if (pool.block == nullptr && TRY(resumeKeptBlock(reader, pool, length))) return Failure::None;
  InstanceData& instance = *reader.instance;
  uint8_t* data = nullptr;
  napi_value block = TRY(newBlock(reader, kPoolBlock, data));
  pool = BinaryPool{block, data, 0, kPoolBlock, reader.scopeDepth, true};
  if (reader.nested) return Failure::None;
  const napi_ref kept = TRY(js::createReference(instance, block));
  if (instance.binaryBlock != nullptr) napi_delete_reference(instance.env, instance.binaryBlock);
  instance.binaryBlock = kept;
  instance.binaryBlockSize = kPoolBlock;
  instance.binaryBlockUsed = 0;
  instance.binaryBlockPinned = false;
  return Failure::None;
}

// The call's block is pinned. An outermost decode's block is always the
// kept one.
void markPinned(Reader& reader, BinaryPool& pool) {
  pool.fresh = false;
  if (!reader.nested) reader.instance->binaryBlockPinned = true;
}

// The call's block with room for `length` bytes, its memory looked up again
// now: every maker is JavaScript, and though none runs user code once the
// module is loaded, one made under globals tampered with before may.
Failure poolRoom(Reader& reader, BinaryPool& pool, size_t length) {
  if (pool.block != nullptr &&
      (pool.size - pool.used < length || !TRY(stillHolds(reader, pool.block, pool.data, pool.size)))) {
    pool = BinaryPool{};
  }
  if (pool.block == nullptr) CHECK(refillPool(reader, pool, length));
  return Failure::None;
}

// Readies a block for its first Buffer (terms.js: Buffer.from reads the
// block's byteLength).
Failure pinBlock(Reader& reader, napi_value block) {
  static_cast<void>(TRY(make(reader, TermMaker::PinBlock, 1, &block)));
  return Failure::None;
}

// A Buffer holding a copy of `length` bytes, in a block of its own.
Result<napi_value> ownBinary(Reader& reader, const uint8_t* bytes, size_t length) {
  napi_value argv[3];
  uint8_t* data = nullptr;
  argv[0] = TRY(newBlock(reader, length, data));
  std::memcpy(data, bytes, length);
  CHECK(pinBlock(reader, argv[0]));
  argv[1] = TRY(uint32Value(reader, 0));
  argv[2] = TRY(uint32Value(reader, static_cast<uint32_t>(length)));
  return make(reader, TermMaker::Binary, 3, argv);
}

// The place array (InstanceData::binaryPlace), made when first needed;
// its value kept for the call as the makers are.
Result<napi_value> binaryPlace(Reader& reader) {
  napi_value& kept = reader.scratch->binaryPlace;
  if (kept != nullptr) return kept;
  InstanceData& instance = *reader.instance;
  napi_value place;
  if (instance.binaryPlaceRef == nullptr) {
    uint8_t* data = nullptr;
    napi_value block = TRY(newBlock(reader, sizeof(uint32_t), data));
    CHECK(js::status(napi_create_typedarray(instance.env, napi_uint32_array, 1, block, 0, &place)));
    instance.binaryPlaceRef = TRY(js::createReference(instance, place));
    instance.binaryPlace = reinterpret_cast<uint32_t*>(data);
  } else {
    place = TRY(js::referenceValue(instance, instance.binaryPlaceRef));
  }
  if (reader.scopeDepth == 0) kept = place;
  return place;
}

// The same in the call's pooled block, its offset and length handed over
// as one number in the place array (no number to make for every small
// binary).
Result<napi_value> pooledBinary(Reader& reader, const uint8_t* bytes, size_t length) {
  BinaryPool& pool = reader.scratch->pool;
  CHECK(poolRoom(reader, pool, length));
  while (pool.fresh) {  // (pinning is JavaScript: the block is looked up again after it)
    CHECK(pinBlock(reader, pool.block));
    markPinned(reader, pool);
    CHECK(poolRoom(reader, pool, length));
  }
  napi_value argv[2] = {pool.block, TRY(binaryPlace(reader))};
  if (length != 0) std::memcpy(pool.data + pool.used, bytes, length);
  *reader.instance->binaryPlace = static_cast<uint32_t>(pool.used * kPooledBelow + length);
  pool.used += length;
  if (!reader.nested) reader.instance->binaryBlockUsed = pool.used;
  return make(reader, TermMaker::PooledBinary, 2, argv);
}

Result<napi_value> binaryOf(Reader& reader, const uint8_t* bytes, size_t length) {
  return length >= kPooledBelow ? ownBinary(reader, bytes, length) : pooledBinary(reader, bytes, length);
}

// A float: a number, or a Float when it is whole (JavaScript would read
// 10.0 as the integer 10 otherwise).
Result<napi_value> floatTerm(Reader& reader, double d) {
  if (std::isfinite(d) && std::trunc(d) == d) {
    napi_value value = TRY(number(reader, d));
    return make(reader, TermMaker::Float, 1, &value);
  }
  return number(reader, d);
}

using heads::Widths;

template <bool wordCreation>
Value decodePid(Reader& reader) {
  const heads::Pid pid = TRY(heads::pid<wordCreation>(reader, Widths::Any));
  napi_value argv[4];
  argv[0] = TRY(atomObject(reader, pid.node));
  argv[1] = TRY(uint32Value(reader, pid.id));
  argv[2] = TRY(uint32Value(reader, pid.serial));
  argv[3] = TRY(uint32Value(reader, pid.creation));
  return make(reader, TermMaker::Pid, 4, argv);
}

// PORT_EXT and NEW_PORT_EXT: a 32-bit id; V4_PORT_EXT: a 64-bit one.
template <bool wordCreation, bool wideId>
Value decodePort(Reader& reader) {
  const heads::Port port = TRY((heads::port<wordCreation, wideId>(reader, Widths::Any)));
  napi_value argv[3];
  argv[0] = TRY(atomObject(reader, port.node));
  if (port.id <= kMaxSafeInteger) {
    argv[1] = TRY(number(reader, static_cast<double>(port.id)));
  } else {
    argv[1] = TRY(js::createBigintWords(*reader.instance, 0, 1, &port.id));
  }
  argv[2] = TRY(uint32Value(reader, port.creation));
  return make(reader, TermMaker::Port, 3, argv);
}

// Every form: node, creation, then the words.
Value referenceOf(Reader& reader, const heads::Reference& ref) {
  napi_value argv[2 + heads::kMaxReferenceWords];
  argv[0] = TRY(atomObject(reader, ref.node));
  argv[1] = TRY(uint32Value(reader, ref.creation));
  for (uint16_t i = 0; i < ref.count; ++i) argv[2 + i] = TRY(uint32Value(reader, ref.words[i]));
  return make(reader, TermMaker::Reference, 2 + size_t{ref.count}, argv);
}

Value decodeReference(Reader& reader) {
  return referenceOf(reader, TRY(heads::oldReference(reader, Widths::Any)));
}

template <bool newer>
Value decodeNewReference(Reader& reader) {
  return referenceOf(reader, TRY(heads::reference<newer>(reader, Widths::Any)));
}

Value decodeExport(Reader& reader) {
  const heads::Export fun = TRY(heads::exportFun(reader));
  napi_value argv[3];
  argv[0] = TRY(atomObject(reader, fun.module));
  argv[1] = TRY(atomObject(reader, fun.function));
  argv[2] = TRY(uint32Value(reader, fun.arity));
  return make(reader, TermMaker::ExportFun, 3, argv);
}

// A whole last byte makes a binary; no bytes at all, an empty one.
Value decodeBitBinary(Reader& reader) {
  const heads::BitBinary bits = TRY(heads::bitBinary(reader));
  napi_value argv[2];
  argv[0] = TRY(binaryOf(reader, bits.bytes.data, bits.bytes.length));
  if (bits.bytes.length == 0 || bits.bits == 8) return argv[0];
  argv[1] = TRY(number(reader, 8.0 * (bits.bytes.length - 1) + bits.bits));
  return make(reader, TermMaker::BitString, 2, argv);
}

Value decodeBinary(Reader& reader) {
  const heads::Bytes binary = TRY(heads::binary(reader));
  reader.heapWeight += binary.length;
  return binaryOf(reader, binary.data, binary.length);
}

template <uint8_t tagByte>
Value decodeAtom(Reader& reader) {
  return atomTerm(reader, TRY(readAtomText(reader, tagByte)));
}

Value decodeNewFloat(Reader& reader) { return floatTerm(reader, TRY(heads::newFloat(reader))); }
Value decodeOldFloat(Reader& reader) { return floatTerm(reader, TRY(heads::oldFloat(reader))); }

// Integers that fit a double exactly are numbers; larger ones BigInts. Zero
// digits on top (Erlang writes none, but reads them) add nothing.
Value bigTerm(Reader& reader, const heads::Big& big) {
  uint32_t used = big.digits.length;
  while (used > 7 && big.digits.data[used - 1] == 0) --used;
  if (used > 7) return bigIntegerOf(reader, big);
  uint64_t magnitude = 0;
  for (uint32_t i = used; i > 0; --i) magnitude = (magnitude << 8) | big.digits.data[i - 1];
  if (magnitude > kMaxSafeInteger) return bigIntegerOf(reader, big);
  const double value = static_cast<double>(magnitude);
  return number(reader, big.sign != 0 && magnitude != 0 ? -value : value);
}

Value decodeSmallBig(Reader& reader) { return bigTerm(reader, TRY(heads::smallBig(reader))); }
Value decodeLargeBig(Reader& reader) { return bigTerm(reader, TRY(heads::largeBig(reader))); }

// The key of a pair whose key is an atom, as a value: from its cached text,
// or (an atom too long to cache, hence no reserved word) from its name.
Result<napi_value> atomKeyValue(Reader& reader, const MapPair& pair) {
  if (pair.entry == nullptr) return make(reader, TermMaker::Atom, 1, &pair.name);
  const AtomText atom{pair.entry->text, pair.entry->length, pair.entry->kind};
  return atomTerm(reader, atom);
}

// A Map of the pairs, a chunk of them per maker call.
Value mapOfPairs(Reader& reader, const MapPair* pairs, size_t count) {
  ScratchStack<napi_value>& stack = reader.scratch->values;
  napi_value map = nullptr;
  for (size_t done = 0; done < count || map == nullptr; done += kChunk) {
    const size_t n = count - done < kChunk ? count - done : kChunk;
    const StackFrame<napi_value> frame(stack);
    if (map != nullptr) CHECK(stack.push(map));
    for (size_t i = done; i < done + n; ++i) {
      CHECK(stack.push(pairs[i].valueKey ? pairs[i].name : TRY(atomKeyValue(reader, pairs[i]))));
      CHECK(stack.push(pairs[i].value));
    }
    if (map == nullptr) {
      map = TRY(make(reader, TermMaker::Map, frame.count(), frame.items()));
    } else {
      static_cast<void>(TRY(make(reader, TermMaker::MapAppend, frame.count(), frame.items())));
    }
  }
  return map;
}

Result<napi_value> atomPropertyKey(Reader& reader, napi_value atom) {
  if (TRY(js::typeOf(*reader.instance, atom)) != napi_object) {
    return js::coerceToString(*reader.instance, atom);  // "true", "false", "null"
  }
  napi_value name = TRY(js::createPropertyKeyUtf8(*reader.instance, "name", 4));
  return js::getProperty(*reader.instance, atom, name);  // an own, frozen data property
}


template <Failure refusal>
Value refuse(Reader& reader) {
  return refusedField(reader, 1, refusal);
}

// The terms that open no container (the walk, reader/exact_walk.cpp, opens
// the others).
constexpr std::array<TagHandler, 256> makeTable() {
  std::array<TagHandler, 256> t{};
  for (auto& slot : t) slot = refuse<Failure::UnknownTag>;
  auto set = [&t](uint8_t tagByte, TagHandler h) { t[tagByte] = h; };
  set(tag::DIST_HEADER, refuse<Failure::DistributionHeader>);
  set(tag::DIST_FRAG_HEADER, refuse<Failure::DistributionHeader>);
  set(tag::ATOM_CACHE_REF, decodeAtom<tag::ATOM_CACHE_REF>);
  set(tag::NEW_FLOAT_EXT, decodeNewFloat);
  set(tag::FLOAT_EXT, decodeOldFloat);
  set(tag::BIT_BINARY_EXT, decodeBitBinary);
  set(tag::NEW_PID_EXT, decodePid<true>);
  set(tag::PID_EXT, decodePid<false>);
  set(tag::NEW_PORT_EXT, decodePort<true, false>);
  set(tag::PORT_EXT, decodePort<false, false>);
  set(tag::V4_PORT_EXT, decodePort<true, true>);
  set(tag::NEWER_REFERENCE_EXT, decodeNewReference<true>);
  set(tag::NEW_REFERENCE_EXT, decodeNewReference<false>);
  set(tag::REFERENCE_EXT, decodeReference);
  set(tag::SMALL_INTEGER_EXT, decodeSmallInteger);
  set(tag::INTEGER_EXT, decodeInteger);
  set(tag::ATOM_EXT, decodeAtom<tag::ATOM_EXT>);
  set(tag::SMALL_ATOM_EXT, decodeAtom<tag::SMALL_ATOM_EXT>);
  set(tag::ATOM_UTF8_EXT, decodeAtom<tag::ATOM_UTF8_EXT>);
  set(tag::SMALL_ATOM_UTF8_EXT, decodeAtom<tag::SMALL_ATOM_UTF8_EXT>);
  set(tag::NIL_EXT, decodeNil);
  set(tag::STRING_EXT, decodeString);
  set(tag::BINARY_EXT, decodeBinary);
  set(tag::SMALL_BIG_EXT, decodeSmallBig);
  set(tag::LARGE_BIG_EXT, decodeLargeBig);
  set(tag::EXPORT_EXT, decodeExport);
  return t;
}

}  // namespace

constexpr std::array<TagHandler, 256> kExactLeafHandlers = makeTable();

// NEW_FUN_EXT's fields, made in the order they are read.
Result<heads::Fun> readFunHeader(Reader& reader) {
  const heads::Fun fun = TRY(heads::fun(reader));
  ScratchStack<napi_value>& stack = reader.scratch->values;
  CHECK(stack.push(TRY(atomObject(reader, fun.module))));
  CHECK(stack.push(TRY(uint32Value(reader, fun.arity))));
  CHECK(stack.push(TRY(binaryOf(reader, fun.uniq, 16))));
  CHECK(stack.push(TRY(uint32Value(reader, fun.index))));
  for (const char* tags : heads::kFunFieldTags) {  // OldIndex, OldUniq, Pid
    CHECK(expectTagIn(reader, tags));
    CHECK(stack.push(TRY(decodeTerm(reader))));
  }
  return fun;
}

// A key that is not an atom: a binary of valid UTF-8 is its string, so a
// Map can be looked up by it (encode writes strings as such binaries);
// every other key is its value.
Result<napi_value> binaryKey(Reader& reader) {
  const heads::Bytes key = TRY(heads::binary(reader));
  reader.heapWeight += 2 * uint64_t{key.length};
  if (isValidUtf8(key.data, key.length)) {
    return createText(*reader.instance, key.data, key.length, TextKind::Utf8);
  }
  return binaryOf(reader, key.data, key.length);
}

Result<MapPair> atomKey(Reader& reader, uint8_t tagByte) {
  const AtomText atom = TRY(readAtomText(reader, tagByte));
  const MapPair pair = TRY(textKey(reader, atom.text, atom.length, atom.kind));
  // Past 255 bytes (so uncached: the key is its name) the name may have
  // more characters than an atom can: the maker refuses it then, as it
  // refuses any other such atom.
  static_assert(KeyCache::kMaxKeyLength < 256);
  if (atom.length > 255) static_cast<void>(TRY(make(reader, TermMaker::Atom, 1, &pair.name)));
  return pair;
}

// Whether a key not written as an atom (one inside a compressed term, which
// only this reader takes) is an atom all the same: true, false, null or an
// Atom. Its property key then is its name.
Result<bool> isAtomValue(Reader& reader, napi_value key) {
  const napi_valuetype type = TRY(js::typeOf(*reader.instance, key));
  if (type == napi_boolean || type == napi_null) return true;
  if (type != napi_object) return false;
  napi_value kind = TRY(make(reader, TermMaker::KindOf, 1, &key));
  return TRY(js::getValueDouble(*reader.instance, kind)) == static_cast<double>(TermKind::Atom);
}

Value mapFromPairs(Reader& reader, MapPair* pairs, size_t count, bool atomKeys) {
  if (!atomKeys) return mapOfPairs(reader, pairs, count);
  for (size_t i = 0; i < count; ++i) {
    if (!pairs[i].valueKey) continue;
    pairs[i].name = TRY(atomPropertyKey(reader, pairs[i].name));
    pairs[i].valueKey = false;
  }
  return objectFromPairs(reader, pairs, count);
}

Failure fetchTermMakers(Reader& reader) {
  for (size_t i = 0; i < kTermMakerCount; ++i) {
    static_cast<void>(TRY(makerFor(reader, static_cast<TermMaker>(i))));
  }
  static_cast<void>(TRY(binaryPlace(reader)));
  return Failure::None;
}


}  // namespace vantrel
