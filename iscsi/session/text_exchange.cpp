#include "iscsi/session/text_exchange.h"

#include <utility>

namespace vandelor::iscsi {

TextStep TextExchange::Receive(const Bhs& request, std::span<const std::uint8_t> data) {
  if (request.ttt() == kReservedTag) {
    // A new request: whatever sequence was under way, on this or another task tag, is over.
    Reset();
  } else if (!open_ || request.ttt() != ttt_ || request.itt() != itt_) {
    return Reject(reject::kInvalidPduField,
                  "a Text request continuing a sequence the target does not have open");
  }
  if (request.continue_text() && request.final()) {
    return Reject(reject::kProtocolError, "a Text request with both the C and the F bit");
  }
  itt_ = request.itt();
  request_final_ = request.final();
  if (answer_.pending()) {
    // The initiator asks for the rest of a long answer with an empty request.
    if (!data.empty() || request.continue_text()) {
      return Reject(reject::kProtocolError,
                    "text in a Text request while the target's answer was still coming");
    }
    return {TextStep::Kind::kNextPart, 0, {}};
  }
  if (data.size() > kMaxTextRequest - joined_.size()) {
    return Reject(reject::kLongOperationReject,
                  "a Text request longer than " + std::to_string(kMaxTextRequest) + " bytes");
  }
  joined_.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (request.continue_text()) return {TextStep::Kind::kAcknowledge, 0, {}};
  return {TextStep::Kind::kAnswer, 0, {}};
}

std::string TextExchange::TakeRequest() {
  std::string text;
  text.swap(joined_);
  return text;
}

TextPart TextExchange::NextPart(std::uint32_t limit) {
  TextPart part;
  part.text = answer_.Next(limit, part.more);
  // The sequence ends when the initiator asked to end it and all of the answer is out.
  part.final = request_final_ && !part.more;
  if (part.final) {
    Reset();
    return part;
  }
  if (!open_) {
    open_ = true;
    ttt_ = next_ttt_++;
    if (next_ttt_ == kReservedTag) next_ttt_ = 1;
  }
  part.ttt = ttt_;
  return part;
}

TextStep TextExchange::Reject(std::uint8_t reason, std::string why) {
  Reset();
  return {TextStep::Kind::kReject, reason, std::move(why)};
}

void TextExchange::Reset() {
  open_ = false;
  ttt_ = kReservedTag;
  std::string().swap(joined_);
  answer_.Clear();
}

}  // namespace vandelor::iscsi
