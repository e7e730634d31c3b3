#include "iscsi/session/response_writer.h"

#include <algorithm>
#include <cstring>

#include "iscsi/pdu/iscsi_codes.h"

namespace vandelor::iscsi {

Residual ResidualOf(std::uint32_t expected, std::uint32_t wanted) {
  if (wanted > expected) return {flag::kResidualOverflow, wanted - expected};
  if (wanted < expected) return {flag::kResidualUnderflow, expected - wanted};
  return {};
}

ResponseWriter::ResponseWriter(const CommandOutcome& outcome, std::uint32_t segment,
                               std::uint32_t burst)
    : outcome_(outcome), segment_(segment), burst_(burst) {
  const ScsiResponse& r = *outcome.response;
  to_send_ = outcome.read ? static_cast<std::uint32_t>(std::min<std::size_t>(
                                outcome.data_in.size(), outcome.expected_length))
                          : 0;
  residual_ = ResidualOf(outcome.expected_length, std::max(r.wanted_length, to_send_));
  status_in_data_ = r.sense_length == 0 &&
                    (r.status == ScsiStatus::kGood || r.status == ScsiStatus::kConditionMet);
}

bool ResponseWriter::Next(ResponsePdu& pdu) {
  if (done_) return false;
  if (offset_ < to_send_) {
    DataIn(pdu);
    done_ = offset_ == to_send_ && status_in_data_;
  } else {
    Response(pdu);
    done_ = true;
  }
  return true;
}

void ResponseWriter::DataIn(ResponsePdu& pdu) {
  const std::uint32_t n = std::min({segment_, to_send_ - offset_, burst_ - burst_used_});
  const bool last = offset_ + n == to_send_;
  const bool end_of_burst = last || burst_used_ + n == burst_;
  Bhs& d = pdu.bhs;
  d.Reset(op::kDataIn, end_of_burst ? flag::kFinal : 0);
  d.set_itt(outcome_.itt);
  d.set_ttt(kReservedTag);
  pdu.has_status = last && status_in_data_;
  if (pdu.has_status) {
    d.set_flag(flag::kStatus, true);
    d.set_flag(residual_.flag, residual_.flag != 0);
    d.set_status(static_cast<std::uint8_t>(outcome_.response->status));
    d.set_residual_count(residual_.count);
  }
  d.set_data_sn(data_sn_++);
  d.set_buffer_offset(offset_);
  pdu.data = outcome_.data_in.subspan(offset_, n);
  pdu.more = !last;
  offset_ += n;
  burst_used_ = end_of_burst ? 0 : burst_used_ + n;
}

void ResponseWriter::Response(ResponsePdu& pdu) {
  const ScsiResponse& response = *outcome_.response;
  Bhs& r = pdu.bhs;
  r.Reset(op::kScsiResponse, static_cast<std::uint8_t>(flag::kFinal | residual_.flag));
  r.set_status(static_cast<std::uint8_t>(response.status));
  r.set_itt(outcome_.itt);
  r.set_exp_data_sn(to_send_ > 0 ? data_sn_ : outcome_.exp_data_sn);
  r.set_residual_count(residual_.count);
  pdu.has_status = true;
  pdu.more = false;
  pdu.data = {};
  if (response.sense_length > 0) {
    const std::uint8_t n = std::min<std::uint8_t>(response.sense_length, 32);
    PutBe16(sense_.data(), n);
    std::memcpy(sense_.data() + 2, response.sense.data(), n);
    pdu.data = std::span<const std::uint8_t>(sense_.data(), 2u + n);
  }
}

}  // namespace vandelor::iscsi
