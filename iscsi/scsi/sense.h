// Sense data: the one place its bytes are built. The device and the transport both answer
// CHECK CONDITION through these, so every sense buffer has the same fixed format (0x70).
#pragma once

#include <cstddef>
#include <cstdint>

#include "iscsi/scsi/lun.h"

namespace vandelor::iscsi::scsi {

namespace sense_key {
inline constexpr std::uint8_t kNoSense = 0x0;
inline constexpr std::uint8_t kNotReady = 0x2;
inline constexpr std::uint8_t kMediumError = 0x3;
inline constexpr std::uint8_t kHardwareError = 0x4;
inline constexpr std::uint8_t kIllegalRequest = 0x5;
inline constexpr std::uint8_t kUnitAttention = 0x6;
inline constexpr std::uint8_t kDataProtect = 0x7;
inline constexpr std::uint8_t kCopyAborted = 0xA;
inline constexpr std::uint8_t kAbortedCommand = 0xB;
inline constexpr std::uint8_t kMiscompare = 0xE;
}  // namespace sense_key

// Additional sense code and qualifier, as one 16-bit value (ASC << 8 | ASCQ).
namespace asc {
inline constexpr std::uint16_t kNoAdditionalSense = 0x0000;
inline constexpr std::uint16_t kOperationInProgress = 0x0016;
inline constexpr std::uint16_t kSanitizeInProgress = 0x041B;
inline constexpr std::uint16_t kUnreachableCopyTarget = 0x0804;
inline constexpr std::uint16_t kWriteError = 0x0C00;
inline constexpr std::uint16_t kThirdPartyDeviceFailure = 0x0D01;
inline constexpr std::uint16_t kIncorrectCopyTargetDeviceType = 0x0D03;
inline constexpr std::uint16_t kInvalidFieldInInformationUnit = 0x0E03;
inline constexpr std::uint16_t kUnrecoveredReadError = 0x1100;
inline constexpr std::uint16_t kParameterListLengthError = 0x1A00;
inline constexpr std::uint16_t kMiscompareDuringVerify = 0x1D00;
inline constexpr std::uint16_t kInvalidCommandOperationCode = 0x2000;
inline constexpr std::uint16_t kLbaOutOfRange = 0x2100;
inline constexpr std::uint16_t kInvalidFieldInCdb = 0x2400;
inline constexpr std::uint16_t kLogicalUnitNotSupported = 0x2500;
inline constexpr std::uint16_t kInvalidFieldInParameterList = 0x2600;
inline constexpr std::uint16_t kInvalidReleaseOfPersistentReservation = 0x2604;
inline constexpr std::uint16_t kTooManyTargetDescriptors = 0x2606;
inline constexpr std::uint16_t kUnsupportedTargetDescriptorType = 0x2607;
inline constexpr std::uint16_t kTooManySegmentDescriptors = 0x2608;
inline constexpr std::uint16_t kUnsupportedSegmentDescriptorType = 0x2609;
inline constexpr std::uint16_t kWriteProtected = 0x2700;
inline constexpr std::uint16_t kSpaceAllocationFailedWriteProtect = 0x2707;
inline constexpr std::uint16_t kPowerOnOrReset = 0x2900;
inline constexpr std::uint16_t kModeParametersChanged = 0x2A01;
inline constexpr std::uint16_t kCapacityDataChanged = 0x2A09;
inline constexpr std::uint16_t kReportedLunsDataChanged = 0x3F0E;
inline constexpr std::uint16_t kSanitizeCommandFailed = 0x3103;
inline constexpr std::uint16_t kReservationsPreempted = 0x2A03;
inline constexpr std::uint16_t kReservationsReleased = 0x2A04;
inline constexpr std::uint16_t kRegistrationsPreempted = 0x2A05;
inline constexpr std::uint16_t kAsymmetricAccessStateChanged = 0x2A06;
inline constexpr std::uint16_t kSavingParametersNotSupported = 0x3900;
inline constexpr std::uint16_t kTimeoutOnLogicalUnit = 0x3E02;
inline constexpr std::uint16_t kDataPhaseError = 0x4B00;
inline constexpr std::uint16_t kInsufficientResources = 0x5503;
inline constexpr std::uint16_t kInsufficientRegistrationResources = 0x5504;
}  // namespace asc

// A CHECK CONDITION response carrying the sense key and additional sense code, e.g.
// CheckCondition(sense_key::kAbortedCommand, asc::kDataPhaseError).
ScsiResponse CheckCondition(std::uint8_t key, std::uint16_t code);

// Fills fixed-format sense data (18 bytes) and sets CHECK CONDITION.
void SetCheckCondition(ScsiResponse& r, std::uint8_t key, std::uint16_t code);
// The INFORMATION field (and its VALID bit), e.g. the offset of a miscompare.
void SetSenseInformation(ScsiResponse& r, std::uint32_t information);
// Sense-key specific field pointer: which CDB byte (and bit, when known) was refused.
void SetFieldPointer(ScsiResponse& r, bool in_cdb, std::uint16_t byte, int bit = -1);
// Sense-key specific progress indication: done out of 65536.
void SetProgress(ScsiResponse& r, std::uint16_t progress);

// The answers the block device gives most often.
void SetInvalidField(ScsiResponse& r, std::uint16_t byte, int bit = -1);
void SetLbaOutOfRange(ScsiResponse& r);
void SetShortDataOut(ScsiResponse& r);
// An image's errno value as the initiator is to hear it: a fault of the medium, a full or
// read-only image, or a backing store out of reach for now (worth trying again).
void SetWriteFailure(ScsiResponse& r, int error);
void SetReadFailure(ScsiResponse& r, int error);
void SetMiscompare(ScsiResponse& r, std::size_t offset);

// What a response's sense data says (0 when it has none).
std::uint8_t SenseKeyOf(const ScsiResponse& r);
std::uint16_t SenseCodeOf(const ScsiResponse& r);

}  // namespace vandelor::iscsi::scsi
