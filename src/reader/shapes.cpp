#include "reader/shapes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/helpers.h"
#include "host/js.h"

namespace vantrel {
namespace {

constexpr size_t kMaxSerialised = ShapeCache::kMaxKeys * (KeyEntry::kMaxLength + 1);

// The key sequence as bytes: each key its length, then its Latin-1 text.
size_t serialise(const KeyEntry* const* keys, size_t count, uint8_t* out) {
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) {
    out[size++] = keys[i]->length;
    std::memcpy(out + size, keys[i]->text, keys[i]->length);
    size += keys[i]->length;
  }
  return size;
}

// From the keys' own text hashes, so a lookup never rereads the texts.
uint64_t hashOf(const KeyEntry* const* keys, size_t count) {
  uint64_t hash = 0x9e3779b97f4a7c15ull ^ count;
  for (size_t i = 0; i < count; ++i) {
    hash ^= (uint64_t{keys[i]->hash} << 8) | keys[i]->length;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 29;
  }
  return hash;
}

// Whether `serialised` (see serialise) spells exactly these keys.
bool sameKeys(const HeapBlock& serialised, const KeyEntry* const* keys, size_t count) {
  const uint8_t* p = serialised.data();
  const uint8_t* end = p + serialised.size();
  for (size_t i = 0; i < count; ++i) {
    const size_t length = keys[i]->length;
    if (static_cast<size_t>(end - p) < 1 + length || *p != length ||
        std::memcmp(p + 1, keys[i]->text, length) != 0) {
      return false;
    }
    p += 1 + length;
  }
  return p == end;
}

bool isPlainNameByte(uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
         b == '_' || b == '$';
}

// Writes a builder's source: `(function (a0, a1, ...) { 'use strict';
// return `, then what the caller puts.
struct SourceText {
  char* p;
  void put(const char* text) {
    const size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    p += n;
  }
  void put(char c) { *p++ = c; }
  void arg(size_t i) {
    put('a');
    if (i >= 10) put(static_cast<char>('0' + i / 10));
    put(static_cast<char>('0' + i % 10));
  }
  void head(size_t parameters) {
    put("(function (");
    for (size_t i = 0; i < parameters; ++i) {
      if (i != 0) put(',');
      arg(i);
    }
    put(") { 'use strict'; return ");
  }
};

// Source of `(function (a0, a1, ...) { return {"k0": a0, ...}; })`. Every
// key byte outside [A-Za-z0-9_$] is written as a \u00XX escape, so no key
// can end the string literal or say anything but its own text. "__proto__"
// is a computed key: written plainly it would set the prototype.
size_t buildSource(const KeyEntry* const* keys, size_t count, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  SourceText text{out};
  text.head(count);
  text.put('{');
  for (size_t i = 0; i < count; ++i) {
    const KeyEntry& key = *keys[i];
    const bool proto = key.length == 9 && std::memcmp(key.text, "__proto__", 9) == 0;
    if (proto) text.put('[');
    text.put('"');
    for (size_t j = 0; j < key.length; ++j) {
      const uint8_t b = key.text[j];
      if (isPlainNameByte(b)) {
        text.put(static_cast<char>(b));
      } else {
        text.put("\\u00");
        text.put(kHex[b >> 4]);
        text.put(kHex[b & 15]);
      }
    }
    text.put('"');
    if (proto) text.put(']');
    text.put(':');
    text.arg(i);
    text.put(',');
  }
  text.put("}; })");
  return static_cast<size_t>(text.p - out);
}

// Upper bound of buildSource's output.
constexpr size_t kMaxSource = 64 + ShapeCache::kMaxKeys * (4 + 6 * KeyEntry::kMaxLength + 12);

Result<napi_ref> compileOrFail(const InstanceData& instance, const char* source, size_t length) {
  napi_value text =
      TRY(js::createStringLatin1(instance, reinterpret_cast<const uint8_t*>(source), length));
  napi_value function = TRY(js::runScript(instance, text));
  return js::createReference(instance, function);
}

// Compiles a builder from its source; nullptr, and nothing pending, when the
// host refuses (the caller deep in its stack, say). With strict helpers any
// other refusal is the call's failure, its exception left pending.
Result<napi_ref> compileSource(const InstanceData& instance, const char* source, size_t length) {
  const Result<napi_ref> ref = compileOrFail(instance, source, length);
  if (!failed(ref.failure)) return ref.value;
  if (instance.helperMode == static_cast<uint8_t>(HelperMode::Strict)) {
    bool pending = false;
    CHECK(js::status(napi_is_exception_pending(instance.env, &pending)));
    if (!pending || !TRY(pendingStackOverflow(instance.env))) return ref.failure;
  }
  js::clearException(instance.env);
  return static_cast<napi_ref>(nullptr);
}

Result<napi_ref> compile(const InstanceData& instance, const KeyEntry* const* keys,
                         size_t count) {
  char source[kMaxSource];
  const size_t length = buildSource(keys, count, source);
  return compileSource(instance, source, length);
}

// Source of `(function (a0, ...) { return [a0, [a1, a2], ...]; })` for a
// pattern (see ArrayPatterns).
size_t buildArraySource(uint64_t signature, char* out) {
  const uint32_t outer = signature & 15;
  uint32_t values = 0;
  for (uint32_t i = 0; i < outer; ++i) values += std::max<uint32_t>(1, (signature >> (4 + 4 * i)) & 15);
  SourceText text{out};
  text.head(values);
  text.put('[');
  uint32_t arg = 0;
  for (uint32_t i = 0; i < outer; ++i) {
    if (i != 0) text.put(',');
    const uint32_t inner = (signature >> (4 + 4 * i)) & 15;
    if (inner == 0) {
      text.arg(arg++);
      continue;
    }
    text.put('[');
    for (uint32_t j = 0; j < inner; ++j) {
      if (j != 0) text.put(',');
      text.arg(arg++);
    }
    text.put(']');
  }
  text.put("]; })");
  return static_cast<size_t>(text.p - out);
}

// Upper bound of buildArraySource's output: its fixed text (42 bytes), then
// each of at most kMaxOuter * kMaxInner values named twice (a parameter and
// an element, up to three characters and a comma each), and the brackets and
// commas of the inner arrays.
constexpr size_t kMaxArraySource =
    64 + 2 * 4 * ArrayPatterns::kMaxOuter * ArrayPatterns::kMaxInner + 3 * ArrayPatterns::kMaxOuter;
static_assert(ArrayPatterns::kMaxOuter * ArrayPatterns::kMaxInner <= 100,
              "buildArraySource names parameters with at most two digits");

uint64_t slotHash(uint64_t signature) {
  uint64_t h = signature * 0xff51afd7ed558ccdull;
  return h ^ (h >> 29);
}

}  // namespace

bool ArrayPatterns::ready() {
  if (slots_.size() != 0) return true;
  Result<HeapBlock> slots = allocWordBlock(*heap_, kSlots * sizeof(Slot));
  if (failed(slots.failure)) return false;
  slots_ = std::move(slots.value);
  auto* all = reinterpret_cast<Slot*>(slots_.data());
  for (size_t i = 0; i < kSlots; ++i) new (&all[i]) Slot{0, nullptr, 0, 0, 0};
  return true;
}

Result<napi_value> ArrayPatterns::builderFor(const InstanceData& instance, uint64_t signature,
                                             uint64_t call, uint32_t& compiles) {
  static constexpr napi_value kNone = nullptr;
  if (instance.helperMode == static_cast<uint8_t>(HelperMode::Off) || !ready()) return kNone;
  Slot& slot = reinterpret_cast<Slot*>(slots_.data())[slotHash(signature) & (kSlots - 1)];
  if (slot.signature != signature) {
    // Another pattern holds the slot: it gives way once missed more often
    // than it was used.
    if (slot.builder != nullptr && slot.uses > 0) {
      --slot.uses;
      return kNone;
    }
    if (slot.builder != nullptr) napi_delete_reference(instance.env, slot.builder);
    slot = Slot{signature, nullptr, 1, 0, 0};
    return kNone;
  }
  if (slot.uses < UINT32_MAX) ++slot.uses;
  if (slot.builder == nullptr) {
    if (call < slot.retryCall || compiles == 0) return kNone;
    --compiles;
    char source[kMaxArraySource];
    const size_t length = buildArraySource(signature, source);
    slot.builder = TRY(compileSource(instance, source, length));
    if (slot.builder == nullptr) {
      slot.retryCall = call + (uint64_t{1} << (slot.failures < 20 ? slot.failures : 20));
      ++slot.failures;
      return kNone;
    }
  }
  const Result<napi_value> function = js::referenceValue(instance, slot.builder);
  return failed(function.failure) ? kNone : function.value;
}

void ArrayPatterns::release(napi_env env) {
  if (slots_.size() == 0) return;
  auto* all = reinterpret_cast<Slot*>(slots_.data());
  for (size_t i = 0; i < kSlots; ++i) {
    if (all[i].builder != nullptr) napi_delete_reference(env, all[i].builder);
  }
  slots_.reset();
}

bool ShapeCache::ready() {
  if (table_.size() != 0) return true;
  Result<HeapBlock> table = allocWordBlock(*heap_, kSets * kWays * sizeof(Shape));
  Result<HeapBlock> candidates = allocWordBlock(*heap_, kCandidates * sizeof(Candidate));
  if (failed(table.failure) || failed(candidates.failure)) return false;
  table_ = std::move(table.value);
  candidates_ = std::move(candidates.value);
  auto* shapes = reinterpret_cast<Shape*>(table_.data());
  for (size_t i = 0; i < kSets * kWays; ++i) new (&shapes[i]) Shape{0, nullptr, {}, 0, 0, 0};
  std::memset(candidates_.data(), 0, candidates_.size());
  return true;
}

void ShapeCache::decay() {
  sightings_ = 0;
  auto* shapes = reinterpret_cast<Shape*>(table_.data());
  for (size_t i = 0; i < kSets * kWays; ++i) shapes[i].uses /= 2;
  auto* candidates = reinterpret_cast<Candidate*>(candidates_.data());
  for (size_t i = 0; i < kCandidates; ++i) candidates[i].seen /= 2;
}

ShapeCache::Shape* ShapeCache::find(uint64_t hash, const KeyEntry* const* keys,
                                    size_t count) const {
  Shape* ways = set(hash);
  for (size_t w = 0; w < kWays; ++w) {
    Shape& shape = ways[w];
    if (shape.keys.size() != 0 && shape.hash == hash && sameKeys(shape.keys, keys, count)) {
      return &shape;
    }
  }
  return nullptr;
}

// A way of the sequence's set: a free one, else the least used one if the
// sequence has been seen more often (its builder is dropped); nullptr when
// the sequence must wait.
ShapeCache::Shape* ShapeCache::admit(napi_env env, uint64_t hash, uint32_t seen,
                                     const KeyEntry* const* keys, size_t count) {
  Shape* ways = set(hash);
  Shape* victim = &ways[0];
  for (size_t w = 0; w < kWays; ++w) {
    if (ways[w].keys.size() == 0) {
      victim = &ways[w];
      break;
    }
    if (ways[w].uses < victim->uses) victim = &ways[w];
  }
  if (victim->keys.size() != 0 && seen <= victim->uses) return nullptr;
  uint8_t serialised[kMaxSerialised];
  const size_t size = serialise(keys, count, serialised);
  Result<HeapBlock> copy = allocBlock(*heap_, size);
  if (failed(copy.failure)) return nullptr;
  std::memcpy(copy.value.data(), serialised, size);
  if (victim->constructor != nullptr) napi_delete_reference(env, victim->constructor);
  victim->hash = hash;
  victim->constructor = nullptr;
  victim->keys = std::move(copy.value);
  victim->uses = seen;
  victim->failures = 0;
  victim->retryCall = 0;
  return victim;
}

// The shape's builder, compiled now if it has none and the call may still
// compile. A compile the host refuses (the caller deep in its JavaScript
// stack, or code generation switched off) is tried again in the next call,
// then after twice as many calls each time it fails again.
Result<napi_value> ShapeCache::builderOf(const InstanceData& instance, Shape& shape,
                                         const KeyEntry* const* keys, size_t count,
                                         uint32_t& compiles) {
  static constexpr napi_value kNone = nullptr;
  if (shape.uses < UINT32_MAX) ++shape.uses;
  if (shape.constructor == nullptr) {
    if (calls_ < shape.retryCall || compiles == 0) return kNone;
    --compiles;
    shape.constructor = TRY(compile(instance, keys, count));
    if (shape.constructor == nullptr) {
      shape.retryCall = calls_ + (uint64_t{1} << (shape.failures < 20 ? shape.failures : 20));
      ++shape.failures;
      return kNone;
    }
  }
  const Result<napi_value> function = js::referenceValue(instance, shape.constructor);
  return failed(function.failure) ? kNone : function.value;
}

Result<napi_value> ShapeCache::constructorFor(const InstanceData& instance,
                                              const KeyEntry* const* keys, size_t count,
                                              uint32_t& compiles) {
  static constexpr napi_value kNone = nullptr;
  if (count == 0 || count > kMaxKeys ||
      instance.helperMode == static_cast<uint8_t>(HelperMode::Off) || !ready()) {
    return kNone;
  }
  if (++sightings_ >= kDecayPeriod) decay();
  const uint64_t hash = hashOf(keys, count);
  Shape* shape = find(hash, keys, count);
  if (shape == nullptr) {
    Candidate& seen = candidate(hash);
    if (seen.hash != hash) seen = Candidate{hash, 0};
    if (seen.seen < UINT32_MAX) ++seen.seen;
    if (seen.seen < 2 || compiles == 0) return kNone;
    shape = admit(instance.env, hash, seen.seen, keys, count);
    if (shape == nullptr) return kNone;
    seen = Candidate{0, 0};
  }
  return builderOf(instance, *shape, keys, count, compiles);
}

void ShapeCache::release(napi_env env) {
  arrays_.release(env);
  if (table_.size() == 0) return;
  auto* shapes = reinterpret_cast<Shape*>(table_.data());
  for (size_t i = 0; i < kSets * kWays; ++i) {
    if (shapes[i].constructor != nullptr) napi_delete_reference(env, shapes[i].constructor);
    shapes[i].~Shape();
  }
  table_.reset();
  candidates_.reset();
}

}  // namespace vantrel
