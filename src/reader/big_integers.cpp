// SMALL_BIG_EXT and LARGE_BIG_EXT. The digit bytes (least significant
// first) are laid out as 64-bit words for the host, which builds the BigInt
// and, when asked, its decimal text; the module does no arithmetic.
#include <bit>

#include "core/heap.h"
#include "host/js.h"
#include "reader/decode.h"
#include "reader/heads.h"

namespace vantrel {
namespace {

static_assert(std::endian::native == std::endian::little,
              "digit bytes are copied as little-endian words");

}  // namespace

Value bigIntegerOf(Reader& reader, const heads::Big& big) {
  const uint8_t sign = big.sign;
  const uint8_t* digits = big.digits.data;
  const uint32_t digitCount = big.digits.length;
  reader.heapWeight += digitCount;
  const InstanceData& instance = *reader.instance;
  const size_t wordCount = digitCount / 8 + 1;
  HeapBlock words = TRY(allocWordBlock(*reader.allocator, 8 * wordCount));
  std::memset(words.data(), 0, words.size());
  if (digitCount != 0) std::memcpy(words.data(), digits, digitCount);
  napi_value bigint = TRY(js::createBigintWords(
      instance, sign != 0 ? 1 : 0, wordCount, reinterpret_cast<const uint64_t*>(words.data())));
  if (isTrue(reader.bigintsAsStrings)) return js::coerceToString(instance, bigint);
  return bigint;
}

Value decodeSmallBig(Reader& reader) { return bigIntegerOf(reader, TRY(heads::smallBig(reader))); }
Value decodeLargeBig(Reader& reader) { return bigIntegerOf(reader, TRY(heads::largeBig(reader))); }

}  // namespace vantrel
