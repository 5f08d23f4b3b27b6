#pragma once

#include <cstdint>

namespace vantrel {

// A boolean option: absent (undefined), false or true. Only true changes
// behaviour.
enum class OptionalBool : uint8_t { Absent, False, True };

inline bool isTrue(OptionalBool b) { return b == OptionalBool::True; }

}  // namespace vantrel
