// The answer to a SCSI command as PDUs: the data-in cut to the initiator's segment and burst
// lengths, the residual counts, and the status, folded into the last Data-In when it is good
// and has no sense data, or else in a SCSI Response of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "iscsi/pdu/bhs.h"
#include "iscsi/scsi/lun.h"

namespace vandelor::iscsi {

struct Residual {
  std::uint8_t flag = 0;  // flag::kResidualOverflow, flag::kResidualUnderflow or none
  std::uint32_t count = 0;
};
// What the initiator expected against what the command would have moved.
Residual ResidualOf(std::uint32_t expected, std::uint32_t wanted);

// A finished command, as the writer needs it.
struct CommandOutcome {
  std::uint32_t itt = 0;
  std::uint32_t expected_length = 0;
  bool read = false;
  const ScsiResponse* response = nullptr;
  std::span<const std::uint8_t> data_in;
  std::uint32_t exp_data_sn = 0;  // for a write: the number of R2Ts it took
};

// One PDU of the answer: the header without its sequence counters, and its data.
struct ResponsePdu {
  Bhs bhs;
  std::span<const std::uint8_t> data;
  bool has_status = false;  // carries StatSN (and takes the next one)
  bool more = false;        // another PDU of this answer follows
};

class ResponseWriter {
 public:
  // `segment` is the initiator's MaxRecvDataSegmentLength, `burst` its MaxBurstLength.
  ResponseWriter(const CommandOutcome& outcome, std::uint32_t segment, std::uint32_t burst);
  // The next PDU of the answer; false when all are out.
  bool Next(ResponsePdu& pdu);

 private:
  void DataIn(ResponsePdu& pdu);
  void Response(ResponsePdu& pdu);

  CommandOutcome outcome_;
  std::uint32_t segment_;
  std::uint32_t burst_;
  std::uint32_t to_send_;  // bytes of data-in
  Residual residual_;
  bool status_in_data_;
  std::uint32_t offset_ = 0;
  std::uint32_t burst_used_ = 0;
  std::uint32_t data_sn_ = 0;
  bool done_ = false;
  std::array<std::uint8_t, 2 + 32> sense_{};  // SenseLength and the sense data
};

}  // namespace vandelor::iscsi
