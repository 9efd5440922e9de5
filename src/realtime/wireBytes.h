/*
 * Moves 16-bit and 32-bit integers and floats in and out of byte buffers by shifting, so neither
 * the host's byte order nor the pointer's alignment matters; floats travel as their 32-bit
 * pattern.
 */
#pragma once
// Big-endian words of the live protocol, assembled byte by byte.
#include <bit>
#include <cstdint>

namespace nimbrel::wire {

inline std::uint16_t loadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | std::uint16_t{p[1]});
}
inline std::uint32_t loadU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline float loadF32(const std::uint8_t* p) { return std::bit_cast<float>(loadU32(p)); }

inline void storeU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void storeU32(std::uint8_t* p, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0: 0x01020304 becomes 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void storeF32(std::uint8_t* p, float v) { storeU32(p, std::bit_cast<std::uint32_t>(v)); }

}  // namespace nimbrel::wire
