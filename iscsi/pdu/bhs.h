// The 48-byte basic header segment every iSCSI PDU starts with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "iscsi/big_endian.h"

namespace vandelor::iscsi {

inline constexpr std::size_t kBhsLength = 48;
inline constexpr std::uint32_t kReservedTag = 0xFFFFFFFFu;
// The largest data segment the 24-bit DataSegmentLength field can carry.
inline constexpr std::uint32_t kMaxDataSegment = 0xFFFFFF;

// The basic header segment; fields are read and written in place, big-endian.
struct Bhs {
  std::array<std::uint8_t, kBhsLength> bytes{};

  std::uint8_t opcode() const { return bytes[0] & 0x3F; }
  bool immediate() const { return (bytes[0] & 0x40) != 0; }
  bool final_bit() const { return (bytes[1] & 0x80) != 0; }
  std::uint8_t flags() const { return bytes[1]; }
  std::uint32_t ahs_length() const { return std::uint32_t{bytes[4]} * 4; }
  std::uint32_t data_length() const { return GetBe24(&bytes[5]); }
  std::uint64_t lun_field() const { return GetBe64(&bytes[8]); }
  std::uint32_t itt() const { return GetBe32(&bytes[16]); }
  std::uint32_t u32(std::size_t offset) const { return GetBe32(&bytes[offset]); }
  std::uint16_t u16(std::size_t offset) const { return GetBe16(&bytes[offset]); }

  // Starts a target PDU: clears the header and sets the opcode and flags.
  void Reset(std::uint8_t opcode, std::uint8_t flag_byte) {
    bytes.fill(0);
    bytes[0] = opcode;
    bytes[1] = flag_byte;
  }
  void set_data_length(std::uint32_t n) { PutBe24(&bytes[5], n); }
  void set_lun_field(std::uint64_t v) { PutBe64(&bytes[8], v); }
  void set_itt(std::uint32_t v) { PutBe32(&bytes[16], v); }
  void set_u32(std::size_t offset, std::uint32_t v) { PutBe32(&bytes[offset], v); }
  void set_u16(std::size_t offset, std::uint16_t v) { PutBe16(&bytes[offset], v); }
};

}  // namespace vandelor::iscsi
