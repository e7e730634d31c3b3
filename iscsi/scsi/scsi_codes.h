// Operation codes and the byte-order helpers the SCSI device is written with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "iscsi/big_endian.h"
#include "iscsi/scsi/lun.h"

namespace vandelor::iscsi::scsi {

// Bytes in one logical block, so a count of blocks times this gives bytes: 8 blocks span 4096
// bytes.
inline constexpr std::uint32_t kBlockSize = 512;

namespace op {
// Each value is the first byte of a CDB, the operation code, so each fits a uint8_t; the 6-, 10-,
// 12- and 16-byte forms of one command have separate codes.
inline constexpr std::uint8_t kTestUnitReady = 0x00;
inline constexpr std::uint8_t kRequestSense = 0x03;
inline constexpr std::uint8_t kRead6 = 0x08;
inline constexpr std::uint8_t kWrite6 = 0x0A;
inline constexpr std::uint8_t kInquiry = 0x12;
inline constexpr std::uint8_t kModeSelect6 = 0x15;
inline constexpr std::uint8_t kReserve6 = 0x16;
inline constexpr std::uint8_t kRelease6 = 0x17;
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
inline constexpr std::uint8_t kReadDefectData10 = 0x37;
inline constexpr std::uint8_t kWriteSame10 = 0x41;
inline constexpr std::uint8_t kUnmap = 0x42;
inline constexpr std::uint8_t kSanitize = 0x48;
inline constexpr std::uint8_t kModeSelect10 = 0x55;
inline constexpr std::uint8_t kReserve10 = 0x56;
inline constexpr std::uint8_t kRelease10 = 0x57;
inline constexpr std::uint8_t kModeSense10 = 0x5A;
inline constexpr std::uint8_t kPersistentReserveIn = 0x5E;
inline constexpr std::uint8_t kPersistentReserveOut = 0x5F;
inline constexpr std::uint8_t kExtendedCopy = 0x83;
inline constexpr std::uint8_t kReceiveCopyResults = 0x84;
inline constexpr std::uint8_t kRead16 = 0x88;
inline constexpr std::uint8_t kCompareAndWrite = 0x89;
inline constexpr std::uint8_t kWrite16 = 0x8A;
inline constexpr std::uint8_t kOrWrite16 = 0x8B;
inline constexpr std::uint8_t kWriteVerify16 = 0x8E;
inline constexpr std::uint8_t kVerify16 = 0x8F;
inline constexpr std::uint8_t kPrefetch16 = 0x90;
inline constexpr std::uint8_t kSyncCache16 = 0x91;
inline constexpr std::uint8_t kWriteSame16 = 0x93;
inline constexpr std::uint8_t kWriteAtomic16 = 0x9C;
inline constexpr std::uint8_t kServiceActionIn16 = 0x9E;
inline constexpr std::uint8_t kReportLuns = 0xA0;
inline constexpr std::uint8_t kMaintenanceIn = 0xA3;
inline constexpr std::uint8_t kRead12 = 0xA8;
inline constexpr std::uint8_t kWrite12 = 0xAA;
inline constexpr std::uint8_t kWriteVerify12 = 0xAE;
inline constexpr std::uint8_t kVerify12 = 0xAF;
inline constexpr std::uint8_t kReadDefectData12 = 0xB7;

// Service actions.
inline constexpr std::uint16_t kSaReadCapacity16 = 0x10;
// Service action values are wider than one byte and are read only together with the operation code
// they belong to.
inline constexpr std::uint16_t kSaGetLbaStatus = 0x12;
inline constexpr std::uint16_t kSaReportTargetPortGroups = 0x0A;
inline constexpr std::uint16_t kSaReportSupportedOpcodes = 0x0C;
inline constexpr std::uint16_t kSaOverwrite = 0x01;
inline constexpr std::uint16_t kSaBlockErase = 0x02;
inline constexpr std::uint16_t kSaCryptographicErase = 0x03;
inline constexpr std::uint16_t kSaExitFailureMode = 0x1F;
// The same value can stand for different actions: 0x00 here and for copy status, 0x01 for
// overwrite and for receive data. The operation code tells them apart.
inline constexpr std::uint16_t kSaExtendedCopyLid1 = 0x00;
inline constexpr std::uint16_t kSaCopyStatus = 0x00;
inline constexpr std::uint16_t kSaReceiveData = 0x01;
inline constexpr std::uint16_t kSaOperatingParameters = 0x03;
inline constexpr std::uint16_t kSaFailedSegmentDetails = 0x04;
}  // namespace op

// A read, or a write without FUA: the page cache answers it at once. Anything else may wait
// for the disk (a cache flush, a copy, a sanitize) or for other sessions. The command table's
// rows say which (command_table.cpp).
bool ReturnsAtOnce(std::span<const std::uint8_t> cdb);

// The offset is not checked against the span; only its data pointer is used, so the caller must
// ensure at + 2 <= b.size(). For example, bytes 0x12 0x34 at offset 6 give 0x1234.
inline std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return GetBe16(b.data() + at);
}
// Three bytes with the most significant first; the result's top byte is always zero. For example,
// 0x01 0x02 0x03 give 0x00010203.
inline std::uint32_t Get24(std::span<const std::uint8_t> b, std::size_t at) {
  return GetBe24(b.data() + at);
}
inline std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return GetBe32(b.data() + at);
}
// This needs eight readable bytes from at onward.
inline std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
  return GetBe64(b.data() + at);
}
// Takes a 32-bit value so that size arithmetic can be passed without a cast, and keeps only its
// low 16 bits: 0x12345 is written as 0x23 0x45.
inline void Put16(std::uint8_t* p, std::uint32_t v) {
  PutBe16(p, static_cast<std::uint16_t>(v));
}
// Writes through a raw pointer, so the caller must have four bytes of room at p, with the most
// significant byte first.
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  PutBe32(p, v);
}
// Needs eight bytes of room at p, for example an LBA field in a 16-byte CDB or a capacity field.
inline void Put64(std::uint8_t* p, std::uint64_t v) {
  PutBe64(p, v);
}

}  // namespace vandelor::iscsi::scsi
