/*
 * Builds a failure path as UTF-16 units and makes one host string of them at the end. Steps must
 * arrive root first, since each is appended as it comes and nothing is reordered. A step is
 * counted before it is written, so one past the limit adds no text.
 */
#include "writer/failure_path.h"

#include <cstdio>

#include "host/js.h"

namespace vantrel {
namespace {

bool isIdentifierStart(char16_t u) {
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '$';
}

bool isIdentifier(const char16_t* units, size_t count) {
  if (count == 0 || !isIdentifierStart(units[0])) return false;
  for (size_t i = 1; i < count; ++i) {
    if (!isIdentifierStart(units[i]) && !(units[i] >= '0' && units[i] <= '9')) return false;
  }
  return true;
}

}  // namespace

bool hasValuePath(Failure failure) {
  switch (failure) {
    case Failure::Symbol:
    case Failure::Function:
    case Failure::External:
    case Failure::NestingLimit: return true;
    default: return false;
  }
}

// Step 65536 still passes and step 65537 fails; encodeByWalk then returns the encode's own failure
// without a path.
Failure PathText::counted() {
  return ++steps_ > kMaxPathSteps ? Failure::NestingLimit : Failure::None;
}

Failure PathText::append(const char* ascii) {
  for (; *ascii != '\0'; ++ascii) CHECK(units_.push(static_cast<char16_t>(*ascii)));
  return Failure::None;
}

Failure PathText::index(uint32_t i) {
  CHECK(counted());
  // The longest index, [4294967295], takes 12 characters and the terminator.
  char digits[16];
  std::snprintf(digits, sizeof digits, "[%u]", i);
  return append(digits);
}

Failure PathText::key(napi_value key) {
  CHECK(counted());
  size_t count = 0;
  CHECK(js::status(napi_get_value_string_utf16(instance_.env, key, nullptr, 0, &count)));
  // Drops the previous key's units; the extra unit below holds the host's terminator.
  key_.popTo(0);
  char16_t* units = TRY(key_.extend(count + 1));
  size_t copied = 0;
  CHECK(js::status(napi_get_value_string_utf16(instance_.env, key, units, count + 1, &copied)));
  if (copied != count) return Failure::GenericFailure;
  if (isIdentifier(units, count)) {
    CHECK(append("."));
    for (size_t i = 0; i < count; ++i) CHECK(units_.push(units[i]));
    return Failure::None;
  }
  // The empty key also lands here and gives [""], while a"b gives ["a\"b"].
  CHECK(append("[\""));
  for (size_t i = 0; i < count; ++i) {
    if (units[i] == '"' || units[i] == '\\') CHECK(units_.push(u'\\'));
    CHECK(units_.push(units[i]));
  }
  return append("\"]");
}

Result<napi_value> PathText::text() const {
  // With no steps, the failure is at the root value.
  if (units_.size() == 0) return js::createStringUtf16(instance_, u"", 0);
  return js::createStringUtf16(instance_, units_.at(0), units_.size());
}

}  // namespace vantrel
