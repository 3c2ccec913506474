// Multi-byte integers of the XM file and 16-bit sample values are stored
// little-endian. These read and write them at any address, whatever the
// machine's byte order. Standard headers only: every folder may use it.
#pragma once

#include <cstdint>

namespace le {
constexpr uint16_t U16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
constexpr uint32_t U32At(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
constexpr void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
// A 16-bit offset-binary sample value as a signed one (-32768 to 32767).
constexpr int S16At(const uint8_t* p) { return U16At(p) - 32768; }
}  // namespace le
