#include "reader/shapes.h"

#include <cstring>
#include <new>

#include "addon/js.h"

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

// Source of `(function (a0, a1, ...) { return {"k0": a0, ...}; })`. Every
// key byte outside [A-Za-z0-9_$] is written as a \u00XX escape, so no key
// can end the string literal or say anything but its own text. "__proto__"
// is a computed key: written plainly it would set the prototype.
size_t buildSource(const KeyEntry* const* keys, size_t count, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* p = out;
  auto put = [&p](const char* text) {
    const size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    p += n;
  };
  auto putArg = [&](size_t i) {
    *p++ = 'a';
    if (i >= 10) *p++ = static_cast<char>('0' + i / 10);
    *p++ = static_cast<char>('0' + i % 10);
  };
  put("(function (");
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) *p++ = ',';
    putArg(i);
  }
  put(") { 'use strict'; return {");
  for (size_t i = 0; i < count; ++i) {
    const KeyEntry& key = *keys[i];
    const bool proto = key.length == 9 && std::memcmp(key.text, "__proto__", 9) == 0;
    if (proto) *p++ = '[';
    *p++ = '"';
    for (size_t j = 0; j < key.length; ++j) {
      const uint8_t b = key.text[j];
      if (isPlainNameByte(b)) {
        *p++ = static_cast<char>(b);
      } else {
        put("\\u00");
        *p++ = kHex[b >> 4];
        *p++ = kHex[b & 15];
      }
    }
    *p++ = '"';
    if (proto) *p++ = ']';
    *p++ = ':';
    putArg(i);
    *p++ = ',';
  }
  put("}; })");
  return static_cast<size_t>(p - out);
}

// Upper bound of buildSource's output.
constexpr size_t kMaxSource = 64 + ShapeCache::kMaxKeys * (4 + 6 * KeyEntry::kMaxLength + 12);

// Compiles the builder; nullptr (and no pending exception) when the host
// refuses, for instance because code generation is switched off.
napi_ref compile(const InstanceData& instance, const KeyEntry* const* keys, size_t count) {
  char source[kMaxSource];
  const size_t length = buildSource(keys, count, source);
  napi_value text;
  napi_value function;
  napi_ref ref = nullptr;
  if (napi_create_string_latin1(instance.env, source, length, &text) != napi_ok ||
      napi_run_script(instance.env, text, &function) != napi_ok ||
      napi_create_reference(instance.env, function, 1, &ref) != napi_ok) {
    napi_value ignored;
    bool pending = false;
    if (napi_is_exception_pending(instance.env, &pending) == napi_ok && pending) {
      static_cast<void>(napi_get_and_clear_last_exception(instance.env, &ignored));
    }
    return nullptr;
  }
  return ref;
}

}  // namespace

ShapeCache::Shape* ShapeCache::findOrAdd(uint64_t hash, const KeyEntry* const* keys,
                                         size_t count) {
  if (table_.size() == 0) {
    Result<HeapBlock> taken = allocWordBlock(*heap_, kSlots * sizeof(Shape));
    if (failed(taken.failure)) return nullptr;
    table_ = std::move(taken.value);
    for (size_t i = 0; i < kSlots; ++i) new (&slots()[i]) Shape{0, nullptr, {}, 0, false};
  }
  const size_t mask = kSlots - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Shape& shape = slots()[i];
    if (shape.keys.size() == 0) {  // a free slot: key sequences are never empty
      if (used_ == kMaxShapes) return nullptr;
      uint8_t serialised[kMaxSerialised];
      const size_t size = serialise(keys, count, serialised);
      Result<HeapBlock> copy = allocBlock(*heap_, size);
      if (failed(copy.failure)) return nullptr;
      std::memcpy(copy.value.data(), serialised, size);
      shape.hash = hash;
      shape.keys = std::move(copy.value);
      ++used_;
      return &shape;
    }
    if (shape.hash == hash && sameKeys(shape.keys, keys, count)) {
      return &shape;
    }
  }
}

napi_value ShapeCache::constructorFor(const InstanceData& instance,
                                      const KeyEntry* const* keys, size_t count) {
  if (count == 0 || count > kMaxKeys) return nullptr;
  Shape* shape = findOrAdd(hashOf(keys, count), keys, count);
  if (shape == nullptr || shape->unusable) return nullptr;
  if (shape->constructor == nullptr) {
    if (++shape->seen < kSightingsBeforeBuild) return nullptr;
    shape->constructor = compile(instance, keys, count);
    if (shape->constructor == nullptr) {
      shape->unusable = true;
      return nullptr;
    }
  }
  napi_value function = nullptr;
  if (napi_get_reference_value(instance.env, shape->constructor, &function) != napi_ok) {
    return nullptr;
  }
  return function;
}

void ShapeCache::release(napi_env env) {
  if (table_.size() == 0) return;
  for (size_t i = 0; i < kSlots; ++i) {
    Shape& shape = slots()[i];
    if (shape.constructor != nullptr) napi_delete_reference(env, shape.constructor);
    shape.~Shape();
  }
  table_.reset();
}

}  // namespace vantrel
