// CRC32C (Castagnoli), the digest iSCSI puts after headers and data segments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vandelor::iscsi {

// Continues a digest over more bytes: start with kCrc32cInit, finish with Crc32cFinish.
inline constexpr std::uint32_t kCrc32cInit = 0xFFFFFFFFu;
std::uint32_t Crc32cUpdate(std::uint32_t state, const void* data, std::size_t length);
inline std::uint32_t Crc32cFinish(std::uint32_t state) {
  return ~state;
}

inline std::uint32_t Crc32c(const void* data, std::size_t length) {
  return Crc32cFinish(Crc32cUpdate(kCrc32cInit, data, length));
}

}  // namespace vandelor::iscsi
