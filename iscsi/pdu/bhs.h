// The 48-byte basic header segment every iSCSI PDU starts with, read and written through
// named fields. The same bytes mean different fields in different PDUs (byte 20 is the
// Target Transfer Tag of a Data-Out and the Expected Data Transfer Length of a SCSI
// Command), so there is one accessor per meaning, each named as RFC 7143 names the field.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "iscsi/big_endian.h"
#include "iscsi/pdu/iscsi_codes.h"

namespace vandelor::iscsi {

inline constexpr std::size_t kBhsLength = 48;
inline constexpr std::uint32_t kReservedTag = 0xFFFFFFFFu;
// The largest data segment the 24-bit DataSegmentLength field can carry.
inline constexpr std::uint32_t kMaxDataSegment = 0xFFFFFF;
inline constexpr std::size_t kIsidLength = 6;
inline constexpr std::size_t kHeaderCdbLength = 16;

using Isid = std::array<std::uint8_t, kIsidLength>;

struct Bhs {
  std::array<std::uint8_t, kBhsLength> bytes{};

  // Starts a PDU: clears the header and sets the opcode and flags.
  void Reset(std::uint8_t opcode, std::uint8_t flag_byte) {
    bytes.fill(0);
    bytes[kOpcodeAt] = opcode;
    bytes[kFlagsAt] = flag_byte;
  }

  // Byte 0: the I bit and the opcode.
  std::uint8_t opcode() const { return bytes[kOpcodeAt] & kOpcodeMask; }
  bool immediate() const { return (bytes[kOpcodeAt] & kImmediateBit) != 0; }
  void set_opcode(std::uint8_t v) {
    bytes[kOpcodeAt] = static_cast<std::uint8_t>((bytes[kOpcodeAt] & ~kOpcodeMask) | v);
  }
  void set_immediate(bool on) { SetBit(kOpcodeAt, kImmediateBit, on); }

  // Byte 1: the flags; the names of the bits are in flag::.
  std::uint8_t flags() const { return bytes[kFlagsAt]; }
  void set_flags(std::uint8_t v) { bytes[kFlagsAt] = v; }
  bool has_flag(std::uint8_t bit) const { return (bytes[kFlagsAt] & bit) != 0; }
  void set_flag(std::uint8_t bit, bool on) { SetBit(kFlagsAt, bit, on); }
  bool final() const { return has_flag(flag::kFinal); }
  void set_final(bool on) { set_flag(flag::kFinal, on); }
  std::uint8_t residual_flags() const { return bytes[kFlagsAt] & flag::kResidualMask; }
  // Task Management Function Request.
  std::uint8_t tmf_function() const { return bytes[kFlagsAt] & flag::kFunctionMask; }
  void set_tmf_function(std::uint8_t v) {
    bytes[kFlagsAt] = static_cast<std::uint8_t>(flag::kFinal | v);
  }
  // Logout Request.
  std::uint8_t logout_reason() const { return bytes[kFlagsAt] & flag::kFunctionMask; }
  void set_logout_reason(std::uint8_t v) {
    bytes[kFlagsAt] = static_cast<std::uint8_t>(flag::kFinal | v);
  }
  // Login Request and Response: T, C, CSG and NSG.
  bool transit() const { return has_flag(flag::kTransit); }
  bool continue_text() const { return has_flag(flag::kContinue); }
  LoginStage csg() const { return static_cast<LoginStage>((bytes[kFlagsAt] >> 2) & 3); }
  LoginStage nsg() const { return static_cast<LoginStage>(bytes[kFlagsAt] & 3); }
  void set_login_stages(bool transit, LoginStage csg, LoginStage nsg) {
    bytes[kFlagsAt] =
        static_cast<std::uint8_t>((transit ? flag::kTransit : 0) | static_cast<int>(csg) << 2 |
                                  (transit ? static_cast<int>(nsg) : 0));
  }

  // Byte 2: the response of SCSI, Task Management and Logout responses, the reason of a
  // Reject; Version-max of a login.
  std::uint8_t response() const { return bytes[kResponseAt]; }
  void set_response(std::uint8_t v) { bytes[kResponseAt] = v; }
  std::uint8_t reject_reason() const { return bytes[kResponseAt]; }
  void set_reject_reason(std::uint8_t v) { bytes[kResponseAt] = v; }
  std::uint8_t version_max() const { return bytes[kResponseAt]; }
  // Byte 3: the SCSI status of a SCSI Response or a Data-In; Version-min of a Login
  // Request (Version-active of its response).
  std::uint8_t status() const { return bytes[kStatusAt]; }
  void set_status(std::uint8_t v) { bytes[kStatusAt] = v; }
  std::uint8_t version_min() const { return bytes[kStatusAt]; }
  void set_version_min(std::uint8_t v) { bytes[kStatusAt] = v; }

  // Bytes 4 to 7: the lengths of what follows the header. The AHS length is given in
  // bytes here; the field counts 4-byte words.
  std::uint32_t total_ahs_length() const { return std::uint32_t{bytes[kAhsLengthAt]} * 4; }
  void set_total_ahs_length(std::uint32_t n) {
    bytes[kAhsLengthAt] = static_cast<std::uint8_t>(n / 4);
  }
  std::uint32_t data_segment_length() const { return GetBe24(&bytes[kDataLengthAt]); }
  // A longer segment must be refused before it gets here: the field would keep its low bits.
  void set_data_segment_length(std::uint32_t n) {
    assert(n <= kMaxDataSegment);
    PutBe24(&bytes[kDataLengthAt], n);
  }

  // Bytes 8 to 15: the LUN field, or in a login the ISID and the TSIH.
  std::uint64_t lun() const { return GetBe64(&bytes[kLunAt]); }
  void set_lun(std::uint64_t v) { PutBe64(&bytes[kLunAt], v); }
  Isid isid() const {
    Isid v;
    for (std::size_t i = 0; i < kIsidLength; ++i) v[i] = bytes[kLunAt + i];
    return v;
  }
  void set_isid(const Isid& v) {
    for (std::size_t i = 0; i < kIsidLength; ++i) bytes[kLunAt + i] = v[i];
  }
  std::uint16_t tsih() const { return GetBe16(&bytes[kTsihAt]); }
  void set_tsih(std::uint16_t v) { PutBe16(&bytes[kTsihAt], v); }

  // Bytes 16 to 19.
  std::uint32_t itt() const { return GetBe32(&bytes[kIttAt]); }
  void set_itt(std::uint32_t v) { PutBe32(&bytes[kIttAt], v); }

  // Bytes 20 to 23.
  std::uint32_t ttt() const { return GetBe32(&bytes[kWord20]); }
  void set_ttt(std::uint32_t v) { PutBe32(&bytes[kWord20], v); }
  std::uint32_t expected_data_transfer_length() const { return GetBe32(&bytes[kWord20]); }
  void set_expected_data_transfer_length(std::uint32_t v) { PutBe32(&bytes[kWord20], v); }
  std::uint32_t referenced_task_tag() const { return GetBe32(&bytes[kWord20]); }
  void set_referenced_task_tag(std::uint32_t v) { PutBe32(&bytes[kWord20], v); }
  std::uint16_t cid() const { return GetBe16(&bytes[kWord20]); }
  void set_cid(std::uint16_t v) { PutBe16(&bytes[kWord20], v); }

  // Bytes 24 to 35: the sequence numbers. CmdSN and ExpStatSN travel from the initiator,
  // StatSN, ExpCmdSN and MaxCmdSN from the target.
  std::uint32_t cmd_sn() const { return GetBe32(&bytes[kWord24]); }
  void set_cmd_sn(std::uint32_t v) { PutBe32(&bytes[kWord24], v); }
  std::uint32_t stat_sn() const { return GetBe32(&bytes[kWord24]); }
  void set_stat_sn(std::uint32_t v) { PutBe32(&bytes[kWord24], v); }
  std::uint32_t exp_stat_sn() const { return GetBe32(&bytes[kWord28]); }
  void set_exp_stat_sn(std::uint32_t v) { PutBe32(&bytes[kWord28], v); }
  std::uint32_t exp_cmd_sn() const { return GetBe32(&bytes[kWord28]); }
  void set_exp_cmd_sn(std::uint32_t v) { PutBe32(&bytes[kWord28], v); }
  std::uint32_t max_cmd_sn() const { return GetBe32(&bytes[kWord32]); }
  void set_max_cmd_sn(std::uint32_t v) { PutBe32(&bytes[kWord32], v); }
  // Task Management: the CmdSN of the task to abort.
  std::uint32_t ref_cmd_sn() const { return GetBe32(&bytes[kWord32]); }
  void set_ref_cmd_sn(std::uint32_t v) { PutBe32(&bytes[kWord32], v); }

  // SCSI Command: bytes 32 to 47 hold the CDB.
  std::span<const std::uint8_t> cdb() const { return {&bytes[kWord32], kHeaderCdbLength}; }
  void set_cdb(std::span<const std::uint8_t> cdb) {
    for (std::size_t i = 0; i < kHeaderCdbLength; ++i) {
      bytes[kWord32 + i] = i < cdb.size() ? cdb[i] : 0;
    }
  }

  // Bytes 36 to 39.
  std::uint32_t data_sn() const { return GetBe32(&bytes[kWord36]); }
  void set_data_sn(std::uint32_t v) { PutBe32(&bytes[kWord36], v); }
  std::uint32_t r2t_sn() const { return GetBe32(&bytes[kWord36]); }
  void set_r2t_sn(std::uint32_t v) { PutBe32(&bytes[kWord36], v); }
  std::uint32_t exp_data_sn() const { return GetBe32(&bytes[kWord36]); }
  void set_exp_data_sn(std::uint32_t v) { PutBe32(&bytes[kWord36], v); }
  // Login Response.
  std::uint8_t status_class() const { return bytes[kWord36]; }
  std::uint8_t status_detail() const { return bytes[kWord36 + 1]; }
  void set_login_status(std::uint8_t status_class, std::uint8_t detail) {
    bytes[kWord36] = status_class;
    bytes[kWord36 + 1] = detail;
  }

  // Bytes 40 to 47.
  std::uint32_t buffer_offset() const { return GetBe32(&bytes[kWord40]); }
  void set_buffer_offset(std::uint32_t v) { PutBe32(&bytes[kWord40], v); }
  // Logout Response.
  std::uint16_t time2wait() const { return GetBe16(&bytes[kWord40]); }
  void set_time2wait(std::uint16_t v) { PutBe16(&bytes[kWord40], v); }
  std::uint16_t time2retain() const { return GetBe16(&bytes[kWord40 + 2]); }
  void set_time2retain(std::uint16_t v) { PutBe16(&bytes[kWord40 + 2], v); }
  std::uint32_t residual_count() const { return GetBe32(&bytes[kWord44]); }
  void set_residual_count(std::uint32_t v) { PutBe32(&bytes[kWord44], v); }
  std::uint32_t desired_data_transfer_length() const { return GetBe32(&bytes[kWord44]); }
  void set_desired_data_transfer_length(std::uint32_t v) { PutBe32(&bytes[kWord44], v); }

  // The header as twelve 32-bit words, for a dump that shows every field of every PDU.
  std::uint32_t word(std::size_t index) const { return GetBe32(&bytes[index * 4]); }

 private:
  static constexpr std::size_t kOpcodeAt = 0;
  static constexpr std::size_t kFlagsAt = 1;
  static constexpr std::size_t kResponseAt = 2;
  static constexpr std::size_t kStatusAt = 3;
  static constexpr std::size_t kAhsLengthAt = 4;
  static constexpr std::size_t kDataLengthAt = 5;
  static constexpr std::size_t kLunAt = 8;
  static constexpr std::size_t kTsihAt = 14;
  static constexpr std::size_t kIttAt = 16;
  static constexpr std::size_t kWord20 = 20;
  static constexpr std::size_t kWord24 = 24;
  static constexpr std::size_t kWord28 = 28;
  static constexpr std::size_t kWord32 = 32;
  static constexpr std::size_t kWord36 = 36;
  static constexpr std::size_t kWord40 = 40;
  static constexpr std::size_t kWord44 = 44;

  void SetBit(std::size_t at, std::uint8_t bit, bool on) {
    bytes[at] = static_cast<std::uint8_t>(on ? bytes[at] | bit : bytes[at] & ~bit);
  }
};

}  // namespace vandelor::iscsi
