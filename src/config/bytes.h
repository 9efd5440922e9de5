#pragma once
// Byte order of binary files and network packets. Values are assembled byte by byte,
// so they read the same on any host and from any alignment.
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

namespace nimbrel {
namespace bytes_detail {

template <std::size_t N>
struct UintOf;
template <>
struct UintOf<2> { using type = std::uint16_t; };
template <>
struct UintOf<4> { using type = std::uint32_t; };
template <>
struct UintOf<8> { using type = std::uint64_t; };

template <class T>
concept Word = (std::integral<T> || std::floating_point<T>) && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <class T>
using Bits = typename UintOf<sizeof(T)>::type;

}  // namespace bytes_detail

// The value of type T whose bytes start at p, least significant first.
template <bytes_detail::Word T>
T loadLE(const void* p) {
  if constexpr (std::endian::native == std::endian::little) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  }
  const auto* b = static_cast<const unsigned char*>(p);
  bytes_detail::Bits<T> v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<bytes_detail::Bits<T>>((v << 8) | b[i]);
  return std::bit_cast<T>(v);
}

// The value of type T whose bytes start at p, most significant first.
template <bytes_detail::Word T>
T loadBE(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  bytes_detail::Bits<T> v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<bytes_detail::Bits<T>>((v << 8) | b[i]);
  return std::bit_cast<T>(v);
}

template <bytes_detail::Word T>
void storeLE(void* p, T value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &value, sizeof(T));
    return;
  }
  auto* b = static_cast<unsigned char*>(p);
  const auto v = std::bit_cast<bytes_detail::Bits<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

template <bytes_detail::Word T>
void storeBE(void* p, T value) {
  auto* b = static_cast<unsigned char*>(p);
  const auto v = std::bit_cast<bytes_detail::Bits<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>((v >> (8 * (sizeof(T) - 1 - i))) & 0xFF);
}

template <bytes_detail::Word T>
void appendLE(std::string& out, T value) {
  char b[sizeof(T)];
  storeLE(b, value);
  out.append(b, sizeof(T));
}

template <bytes_detail::Word T>
void appendBE(std::string& out, T value) {
  char b[sizeof(T)];
  storeBE(b, value);
  out.append(b, sizeof(T));
}

// A whole array little-endian at p; one copy on a little-endian host, where rows of
// an epoch vector file are written at disk speed.
template <bytes_detail::Word T>
void storeLE(void* p, std::span<const T> values) {
  auto* b = static_cast<char*>(p);
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(b, values.data(), sizeof(T) * values.size());
  } else {
    for (T v : values) {
      storeLE(b, v);
      b += sizeof(T);
    }
  }
}

template <bytes_detail::Word T>
void appendLE(std::string& out, std::span<const T> values) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T) * values.size());
  storeLE(out.data() + at, values);
}

}  // namespace nimbrel
