// The numbers RFC 7143 gives names to: opcodes, flags, status codes and reasons.
#pragma once

#include <cstdint>

namespace vandelor::iscsi {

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

}  // namespace vandelor::iscsi
