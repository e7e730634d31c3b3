// Operation codes, sense codes and the byte-order helpers the SCSI device is written with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "iscsi/big_endian.h"
#include "iscsi/scsi/lun.h"

namespace vandelor::iscsi::scsi {

inline constexpr std::uint32_t kBlockSize = 512;

namespace op {
inline constexpr std::uint8_t kTestUnitReady = 0x00;
inline constexpr std::uint8_t kRequestSense = 0x03;
inline constexpr std::uint8_t kRead6 = 0x08;
inline constexpr std::uint8_t kWrite6 = 0x0A;
inline constexpr std::uint8_t kInquiry = 0x12;
inline constexpr std::uint8_t kModeSense6 = 0x1A;
inline constexpr std::uint8_t kStartStopUnit = 0x1B;
inline constexpr std::uint8_t kPreventAllow = 0x1E;
inline constexpr std::uint8_t kReadCapacity10 = 0x25;
inline constexpr std::uint8_t kRead10 = 0x28;
inline constexpr std::uint8_t kWrite10 = 0x2A;
inline constexpr std::uint8_t kWriteVerify10 = 0x2E;
inline constexpr std::uint8_t kVerify10 = 0x2F;
inline constexpr std::uint8_t kPrefetch10 = 0x34;
inline constexpr std::uint8_t kSyncCache10 = 0x35;
inline constexpr std::uint8_t kWriteSame10 = 0x41;
inline constexpr std::uint8_t kUnmap = 0x42;
inline constexpr std::uint8_t kModeSense10 = 0x5A;
inline constexpr std::uint8_t kRead16 = 0x88;
inline constexpr std::uint8_t kCompareAndWrite = 0x89;
inline constexpr std::uint8_t kWrite16 = 0x8A;
inline constexpr std::uint8_t kWriteVerify16 = 0x8E;
inline constexpr std::uint8_t kVerify16 = 0x8F;
inline constexpr std::uint8_t kPrefetch16 = 0x90;
inline constexpr std::uint8_t kSyncCache16 = 0x91;
inline constexpr std::uint8_t kWriteSame16 = 0x93;
inline constexpr std::uint8_t kServiceActionIn16 = 0x9E;
inline constexpr std::uint8_t kReportLuns = 0xA0;
inline constexpr std::uint8_t kMaintenanceIn = 0xA3;
inline constexpr std::uint8_t kRead12 = 0xA8;
inline constexpr std::uint8_t kWrite12 = 0xAA;
inline constexpr std::uint8_t kWriteVerify12 = 0xAE;
inline constexpr std::uint8_t kVerify12 = 0xAF;

// Service actions.
inline constexpr std::uint16_t kSaReadCapacity16 = 0x10;
inline constexpr std::uint16_t kSaGetLbaStatus = 0x12;
inline constexpr std::uint16_t kSaReportSupportedOpcodes = 0x0C;
}  // namespace op

namespace sense_key {
inline constexpr std::uint8_t kNoSense = 0x0;
inline constexpr std::uint8_t kNotReady = 0x2;
inline constexpr std::uint8_t kMediumError = 0x3;
inline constexpr std::uint8_t kHardwareError = 0x4;
inline constexpr std::uint8_t kIllegalRequest = 0x5;
inline constexpr std::uint8_t kUnitAttention = 0x6;
inline constexpr std::uint8_t kDataProtect = 0x7;
inline constexpr std::uint8_t kAbortedCommand = 0xB;
inline constexpr std::uint8_t kMiscompare = 0xE;
}  // namespace sense_key

// Additional sense code and qualifier, as one 16-bit value (ASC << 8 | ASCQ).
namespace asc {
inline constexpr std::uint16_t kNoAdditionalSense = 0x0000;
inline constexpr std::uint16_t kWriteError = 0x0C00;
inline constexpr std::uint16_t kInvalidFieldInInformationUnit = 0x0E03;
inline constexpr std::uint16_t kUnrecoveredReadError = 0x1100;
inline constexpr std::uint16_t kParameterListLengthError = 0x1A00;
inline constexpr std::uint16_t kMiscompareDuringVerify = 0x1D00;
inline constexpr std::uint16_t kInvalidCommandOperationCode = 0x2000;
inline constexpr std::uint16_t kLbaOutOfRange = 0x2100;
inline constexpr std::uint16_t kInvalidFieldInCdb = 0x2400;
inline constexpr std::uint16_t kLogicalUnitNotSupported = 0x2500;
inline constexpr std::uint16_t kInvalidFieldInParameterList = 0x2600;
inline constexpr std::uint16_t kSpaceAllocationFailedWriteProtect = 0x2707;
inline constexpr std::uint16_t kPowerOnOrReset = 0x2900;
inline constexpr std::uint16_t kSavingParametersNotSupported = 0x3900;
}  // namespace asc

inline std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return GetBe16(b.data() + at);
}
inline std::uint32_t Get24(std::span<const std::uint8_t> b, std::size_t at) {
  return GetBe24(b.data() + at);
}
inline std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return GetBe32(b.data() + at);
}
inline std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
  return GetBe64(b.data() + at);
}
inline void Put16(std::uint8_t* p, std::uint32_t v) {
  PutBe16(p, static_cast<std::uint16_t>(v));
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  PutBe32(p, v);
}
inline void Put64(std::uint8_t* p, std::uint64_t v) {
  PutBe64(p, v);
}

// Fills fixed-format sense data (18 bytes) and sets CHECK CONDITION.
inline void SetCheckCondition(ScsiResponse& r, std::uint8_t key, std::uint16_t code) {
  r.status = ScsiStatus::kCheckCondition;
  r.sense.fill(0);
  r.sense[0] = 0x70;
  r.sense[2] = key;
  r.sense[7] = 10;
  r.sense[12] = static_cast<std::uint8_t>(code >> 8);
  r.sense[13] = static_cast<std::uint8_t>(code);
  r.sense_length = 18;
}

// The INFORMATION field (and its VALID bit), e.g. the offset of a miscompare.
inline void SetSenseInformation(ScsiResponse& r, std::uint32_t information) {
  r.sense[0] |= 0x80;
  Put32(&r.sense[3], information);
}

// Sense-key specific field pointer: which CDB byte (and bit, when known) was refused.
inline void SetFieldPointer(ScsiResponse& r, bool in_cdb, std::uint16_t byte, int bit = -1) {
  r.sense[15] =
      static_cast<std::uint8_t>(0x80 | (in_cdb ? 0x40 : 0) | (bit >= 0 ? 0x08 | (bit & 7) : 0));
  Put16(&r.sense[16], byte);
}

}  // namespace vandelor::iscsi::scsi
