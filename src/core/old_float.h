// The 31-byte text field of FLOAT_EXT, read without the C library's strtod so
// the process locale never changes the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantrel {

constexpr size_t kOldFloatFieldSize = 31;

// field points at exactly kOldFloatFieldSize bytes. Returns no value when the text is not a float.
std::optional<double> parseOldFloat(const uint8_t* field);

}  // namespace vantrel
