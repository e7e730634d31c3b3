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

// Bits of the second header byte; which ones a PDU has depends on its opcode.
namespace flag {
inline constexpr std::uint8_t kFinal = 0x80;
// SCSI Command.
inline constexpr std::uint8_t kRead = 0x40;
inline constexpr std::uint8_t kWrite = 0x20;
// Data-In and SCSI Response: residual overflow and underflow.
inline constexpr std::uint8_t kResidualOverflow = 0x04;
inline constexpr std::uint8_t kResidualUnderflow = 0x02;
inline constexpr std::uint8_t kResidualMask = kResidualOverflow | kResidualUnderflow;
// Data-In: the status rides in this PDU.
inline constexpr std::uint8_t kStatus = 0x01;
// Login and Text: transit to the next stage, and text continued in the next PDU.
inline constexpr std::uint8_t kTransit = 0x80;
inline constexpr std::uint8_t kContinue = 0x40;
// Task Management and Logout carry their function or reason in the low seven bits.
inline constexpr std::uint8_t kFunctionMask = 0x7F;
}  // namespace flag

// The first header byte: the immediate-delivery bit beside the opcode.
inline constexpr std::uint8_t kImmediateBit = 0x40;
inline constexpr std::uint8_t kOpcodeMask = 0x3F;

// Login stages (CSG and NSG).
enum class LoginStage : std::uint8_t {
  kSecurity = 0,
  kOperational = 1,
  kReserved = 2,
  kFullFeature = 3,
};

// Login response status: class and, within it, detail.
namespace login_status {
inline constexpr std::uint8_t kSuccess = 0x00;
inline constexpr std::uint8_t kInitiatorError = 0x02;
// Details of the initiator error class.
inline constexpr std::uint8_t kMiscellaneous = 0x00;
inline constexpr std::uint8_t kAuthenticationFailure = 0x01;
inline constexpr std::uint8_t kAuthorizationFailure = 0x02;
inline constexpr std::uint8_t kNotFound = 0x03;
inline constexpr std::uint8_t kUnsupportedVersion = 0x05;
inline constexpr std::uint8_t kMissingParameter = 0x07;
inline constexpr std::uint8_t kSessionDoesNotExist = 0x0A;
inline constexpr std::uint8_t kTargetError = 0x03;
// Details of the target error class.
inline constexpr std::uint8_t kServiceUnavailable = 0x01;
inline constexpr std::uint8_t kOutOfResources = 0x02;
}  // namespace login_status

// Reasons carried by a Reject PDU.
namespace reject {
inline constexpr std::uint8_t kDataDigestError = 0x02;
inline constexpr std::uint8_t kSnackReject = 0x03;
inline constexpr std::uint8_t kProtocolError = 0x04;
inline constexpr std::uint8_t kCommandNotSupported = 0x05;
inline constexpr std::uint8_t kImmediateCommandReject = 0x06;
inline constexpr std::uint8_t kInvalidPduField = 0x09;
// "Long op reject": no resources to carry an operation over further PDUs.
inline constexpr std::uint8_t kLongOperationReject = 0x0A;
}  // namespace reject

// Task management functions and responses.
namespace tmf {
inline constexpr std::uint8_t kAbortTask = 1;
inline constexpr std::uint8_t kAbortTaskSet = 2;
inline constexpr std::uint8_t kClearAca = 3;
inline constexpr std::uint8_t kClearTaskSet = 4;
inline constexpr std::uint8_t kLogicalUnitReset = 5;
inline constexpr std::uint8_t kTargetWarmReset = 6;
inline constexpr std::uint8_t kTargetColdReset = 7;
inline constexpr std::uint8_t kTaskReassign = 8;

inline constexpr std::uint8_t kFunctionComplete = 0;
inline constexpr std::uint8_t kTaskDoesNotExist = 1;
inline constexpr std::uint8_t kLunDoesNotExist = 2;
inline constexpr std::uint8_t kTaskStillAllegiant = 3;
inline constexpr std::uint8_t kReassignmentNotSupported = 4;
inline constexpr std::uint8_t kFunctionNotSupported = 5;
inline constexpr std::uint8_t kAuthorizationFailed = 6;
inline constexpr std::uint8_t kFunctionRejected = 255;
}  // namespace tmf

// Logout reasons and responses.
namespace logout {
inline constexpr std::uint8_t kCloseSession = 0;
inline constexpr std::uint8_t kCloseConnection = 1;
inline constexpr std::uint8_t kRemoveForRecovery = 2;

inline constexpr std::uint8_t kClosed = 0;
inline constexpr std::uint8_t kCidNotFound = 1;
inline constexpr std::uint8_t kRecoveryNotSupported = 2;
}  // namespace logout

}  // namespace vandelor::iscsi
