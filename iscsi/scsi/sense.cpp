#include "iscsi/scsi/sense.h"

#include <cerrno>

#include "iscsi/big_endian.h"

namespace vandelor::iscsi::scsi {

ScsiResponse CheckCondition(std::uint8_t key, std::uint16_t code) {
  ScsiResponse r;
  SetCheckCondition(r, key, code);
  return r;
}

void SetCheckCondition(ScsiResponse& r, std::uint8_t key, std::uint16_t code) {
  r.status = ScsiStatus::kCheckCondition;
  r.sense.fill(0);
  r.sense[0] = 0x70;
  r.sense[2] = key;
  r.sense[7] = 10;
  r.sense[12] = static_cast<std::uint8_t>(code >> 8);
  r.sense[13] = static_cast<std::uint8_t>(code);
  r.sense_length = 18;
}

void SetSenseInformation(ScsiResponse& r, std::uint32_t information) {
  r.sense[0] |= 0x80;
  PutBe32(&r.sense[3], information);
}

void SetFieldPointer(ScsiResponse& r, bool in_cdb, std::uint16_t byte, int bit) {
  r.sense[15] =
      static_cast<std::uint8_t>(0x80 | (in_cdb ? 0x40 : 0) | (bit >= 0 ? 0x08 | (bit & 7) : 0));
  PutBe16(&r.sense[16], byte);
}

void SetProgress(ScsiResponse& r, std::uint16_t progress) {
  r.sense[15] = 0x80;  // SKSV
  PutBe16(&r.sense[16], progress);
}

void SetInvalidField(ScsiResponse& r, std::uint16_t byte, int bit) {
  SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInCdb);
  SetFieldPointer(r, true, byte, bit);
}

void SetLbaOutOfRange(ScsiResponse& r) {
  SetCheckCondition(r, sense_key::kIllegalRequest, asc::kLbaOutOfRange);
}

// The initiator sent less data than the command needs: nothing is written, so no block ends
// up half old and half undefined.
void SetShortDataOut(ScsiResponse& r) {
  SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInInformationUnit);
}

namespace {

// A backing store reached over the network (a Ceph cluster) fails for a while without anything
// wrong with the data: an operation that outlived its timeout, a client the cluster fenced off
// (another path may still serve), an operation cancelled or refused for now. A MEDIUM ERROR
// would have the initiator give the blocks up as unreadable and the file system above turn
// read-only. ABORTED COMMAND is the key SPC gives for "the device server aborted the command;
// the application client may be able to recover by trying the command again", and the one
// every initiator retries (Linux at once, a few times, then fails the path over to another
// under multipath); NOT READY is retried only for a few codes, differently by each, and may
// want an operator. No unit attention: nothing about the unit changed.
bool AnswerRetryable(ScsiResponse& r, int error) {
  switch (error) {
    case ETIMEDOUT:
      SetCheckCondition(r, sense_key::kAbortedCommand, asc::kTimeoutOnLogicalUnit);
      return true;
    case ESHUTDOWN:  // Ceph's EBLOCKLISTED
    case ECANCELED:
    case EAGAIN:
      SetCheckCondition(r, sense_key::kAbortedCommand, asc::kNoAdditionalSense);
      return true;
    default:
      return false;
  }
}

}  // namespace

void SetWriteFailure(ScsiResponse& r, int error) {
  if (AnswerRetryable(r, error)) return;
  if (error == ENOSPC || error == EDQUOT) {
    SetCheckCondition(r, sense_key::kDataProtect, asc::kSpaceAllocationFailedWriteProtect);
  } else if (error == EROFS || error == EPERM || error == EACCES) {
    // The image became read-only while served (a device set read-only, a file system
    // remounted so): the medium is write-protected, not failing, and an initiator must not
    // retry or mark the disk bad.
    SetCheckCondition(r, sense_key::kDataProtect, asc::kWriteProtected);
  } else {
    SetCheckCondition(r, sense_key::kMediumError, asc::kWriteError);
  }
}

void SetReadFailure(ScsiResponse& r, int error) {
  if (AnswerRetryable(r, error)) return;
  SetCheckCondition(r, sense_key::kMediumError, asc::kUnrecoveredReadError);
}

void SetMiscompare(ScsiResponse& r, std::size_t offset) {
  SetCheckCondition(r, sense_key::kMiscompare, asc::kMiscompareDuringVerify);
  SetSenseInformation(r, static_cast<std::uint32_t>(offset));
}

std::uint8_t SenseKeyOf(const ScsiResponse& r) {
  return r.sense_length > 2 ? static_cast<std::uint8_t>(r.sense[2] & 0x0F) : 0;
}

std::uint16_t SenseCodeOf(const ScsiResponse& r) {
  return r.sense_length > 13 ? static_cast<std::uint16_t>(r.sense[12] << 8 | r.sense[13]) : 0;
}

}  // namespace vandelor::iscsi::scsi
