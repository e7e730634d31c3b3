// The iSCSI PDU as it travels: the 48-byte basic header segment, additional header segments,
// padding and digests, and the 8-byte LUN field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iscsi/big_endian.h"

namespace vandelor::iscsi {

inline constexpr std::size_t kBhsLength = 48;
inline constexpr std::uint32_t kReservedTag = 0xFFFFFFFFu;
// The largest data segment the 24-bit DataSegmentLength field can carry.
inline constexpr std::uint32_t kMaxDataSegment = 0xFFFFFF;

namespace op {
// Initiator to target.
inline constexpr std::uint8_t kNopOut = 0x00;
inline constexpr std::uint8_t kScsiCommand = 0x01;
inline constexpr std::uint8_t kTaskManagement = 0x02;
inline constexpr std::uint8_t kLogin = 0x03;
inline constexpr std::uint8_t kText = 0x04;
inline constexpr std::uint8_t kDataOut = 0x05;
inline constexpr std::uint8_t kLogout = 0x06;
inline constexpr std::uint8_t kSnack = 0x10;
// Target to initiator.
inline constexpr std::uint8_t kNopIn = 0x20;
inline constexpr std::uint8_t kScsiResponse = 0x21;
inline constexpr std::uint8_t kTaskManagementResponse = 0x22;
inline constexpr std::uint8_t kLoginResponse = 0x23;
inline constexpr std::uint8_t kTextResponse = 0x24;
inline constexpr std::uint8_t kDataIn = 0x25;
inline constexpr std::uint8_t kLogoutResponse = 0x26;
inline constexpr std::uint8_t kR2t = 0x31;
inline constexpr std::uint8_t kAsyncMessage = 0x32;
inline constexpr std::uint8_t kReject = 0x3F;
}  // namespace op

// Reasons carried by a Reject PDU.
namespace reject {
inline constexpr std::uint8_t kDataDigestError = 0x02;
inline constexpr std::uint8_t kSnackReject = 0x03;
inline constexpr std::uint8_t kProtocolError = 0x04;
inline constexpr std::uint8_t kCommandNotSupported = 0x05;
inline constexpr std::uint8_t kImmediateCommandReject = 0x06;
inline constexpr std::uint8_t kInvalidPduField = 0x09;
}  // namespace reject

// Bytes of padding that bring a segment of `length` bytes to a multiple of four.
inline constexpr std::uint32_t PadLength(std::uint32_t length) {
  return (4 - length % 4) % 4;
}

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

// The LUN number an 8-byte LUN field addresses, for single-level peripheral (00b) and flat
// (01b) addressing; nullopt for other methods or a non-zero second level.
std::optional<std::uint64_t> DecodeLun(std::uint64_t field);
// The field a target uses for a LUN number: peripheral addressing below 256, flat above.
std::uint64_t EncodeLun(std::uint64_t lun);

// The CDB of a SCSI Command PDU: the 16 bytes of the header followed by the extended CDB
// additional header segment (type 1) when present. Returns false when the AHS area is
// malformed (a segment running past its end, or an extended CDB AHS given twice).
bool AssembleCdb(const Bhs& bhs, std::span<const std::uint8_t> ahs, std::vector<std::uint8_t>& cdb);

// One line describing a header, for the most detailed console output.
std::string DescribeBhs(const Bhs& bhs);

}  // namespace vandelor::iscsi
