// The zlib functions the module uses. They are resolved at load time from
// the Node.js process, which exports them; the library links no zlib.
#pragma once

extern "C" {
unsigned long compressBound(unsigned long sourceLen);
int compress(unsigned char* dest, unsigned long* destLen, const unsigned char* source,
             unsigned long sourceLen);
int uncompress2(unsigned char* dest, unsigned long* destLen, const unsigned char* source,
                unsigned long* sourceLen);
}

namespace vantrel {
constexpr int kZlibOk = 0;  // Z_OK
}  // namespace vantrel
