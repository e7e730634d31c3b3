#include "iscsi/session/idle_ping.h"

#include <algorithm>

namespace vandelor::iscsi {

void IdlePing::Heard(Clock::time_point now) {
  last_heard_ = now;
  pinged_.reset();
}

IdlePing::Due IdlePing::Next(Clock::time_point now) const {
  const auto until = [now](Clock::time_point t) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(t - now),
                    std::chrono::milliseconds{0});
  };
  if (pinged_) {
    const auto left = until(*pinged_ + deadline_);
    if (left.count() == 0) return {Action::kDrop, {}};
    return {Action::kWait, left};
  }
  const auto left = until(last_heard_ + interval_);
  if (left.count() == 0) return {Action::kPing, {}};
  return {Action::kWait, left};
}

std::uint32_t IdlePing::Pinged(Clock::time_point now) {
  pinged_ = now;
  const std::uint32_t tag = next_tag_++;
  if (next_tag_ == 0xFFFFFFFFu) next_tag_ = 1;
  return tag;
}

}  // namespace vandelor::iscsi
