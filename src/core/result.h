// Result<T>: a value or a Failure. TRY unwraps a Result or returns its
// failure from the enclosing function; CHECK does the same for a plain
// Failure. Dropping either is a compile error ([[nodiscard]]).
#pragma once

#include <utility>

#include "core/failure.h"

namespace vantrel {

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Failure failure = Failure::None;

  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit by design
  Result(Failure f) : failure(f) {}     // NOLINT: implicit by design
};

}  // namespace vantrel

#define VANTREL_CAT2(a, b) a##b
#define VANTREL_CAT(a, b) VANTREL_CAT2(a, b)

// Yields the value of a Result, or returns its failure. Each use gets a
// name of its own, so TRY may stand inside TRY.
#define TRY(expr) VANTREL_TRY_NAMED(expr, VANTREL_CAT(result_, __COUNTER__))
#define VANTREL_TRY_NAMED(expr, name)                            \
  __extension__({                                                \
    auto name = (expr);                                          \
    if (name.failure != ::vantrel::Failure::None) return name.failure; \
    std::move(name.value);                                       \
  })

// Returns the failure of an expression that yields a Failure.
#define CHECK(expr)                                                 \
  do {                                                              \
    ::vantrel::Failure VANTREL_CAT(failure_, __LINE__) = (expr);    \
    if (VANTREL_CAT(failure_, __LINE__) != ::vantrel::Failure::None) \
      return VANTREL_CAT(failure_, __LINE__);                       \
  } while (0)
