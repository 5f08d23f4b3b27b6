// The format's tag bytes, shared by the reader and the writer, and by the
// JavaScript: at build time cmake/numbers.cmake reads every
// `constexpr uint8_t NAME = number;` of vantrel::tag from here, so keep
// them in that form.
#pragma once

#include <cstdint>

namespace vantrel::tag {

// Every term begins with this byte.
constexpr uint8_t VERSION_MAGIC = 131;
// The kinds of distribution packets (only the JavaScript node reads them).
constexpr uint8_t DIST_HEADER = 68;
constexpr uint8_t DIST_FRAG_HEADER = 69;
constexpr uint8_t DIST_FRAG_CONT = 70;
constexpr uint8_t PASS_THROUGH = 112;

// Term tags.
constexpr uint8_t NEW_FLOAT_EXT = 70;
constexpr uint8_t BIT_BINARY_EXT = 77;
constexpr uint8_t COMPRESSED = 80;
constexpr uint8_t ATOM_CACHE_REF = 82;
constexpr uint8_t NEW_PID_EXT = 88;
constexpr uint8_t NEW_PORT_EXT = 89;
constexpr uint8_t NEWER_REFERENCE_EXT = 90;
constexpr uint8_t SMALL_INTEGER_EXT = 97;
constexpr uint8_t INTEGER_EXT = 98;
// Carries the 31-byte text field that parseOldFloat reads, whereas NEW_FLOAT_EXT carries eight
// big-endian IEEE 754 bytes.
constexpr uint8_t FLOAT_EXT = 99;
// Latin-1 names, as with SMALL_ATOM_EXT; the two UTF8 atom tags need a different decoding.
constexpr uint8_t ATOM_EXT = 100;
constexpr uint8_t REFERENCE_EXT = 101;
constexpr uint8_t PORT_EXT = 102;
constexpr uint8_t PID_EXT = 103;
constexpr uint8_t SMALL_TUPLE_EXT = 104;
constexpr uint8_t LARGE_TUPLE_EXT = 105;
constexpr uint8_t NIL_EXT = 106;
// A list of integers from 0 to 255, one byte each, not text. Its count has 16 bits, so longer
// lists need LIST_EXT.
constexpr uint8_t STRING_EXT = 107;
constexpr uint8_t LIST_EXT = 108;
constexpr uint8_t BINARY_EXT = 109;
constexpr uint8_t SMALL_BIG_EXT = 110;
constexpr uint8_t LARGE_BIG_EXT = 111;
constexpr uint8_t NEW_FUN_EXT = 112;
constexpr uint8_t EXPORT_EXT = 113;
constexpr uint8_t NEW_REFERENCE_EXT = 114;
constexpr uint8_t SMALL_ATOM_EXT = 115;
constexpr uint8_t MAP_EXT = 116;
constexpr uint8_t FUN_EXT = 117;
constexpr uint8_t ATOM_UTF8_EXT = 118;
constexpr uint8_t SMALL_ATOM_UTF8_EXT = 119;
constexpr uint8_t V4_PORT_EXT = 120;

}  // namespace vantrel::tag

namespace vantrel {

constexpr uint8_t kFormatVersion = tag::VERSION_MAGIC;

}  // namespace vantrel
