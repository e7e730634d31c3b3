// When to ping an initiator that has gone quiet (a NOP-In that asks for an answer), and when
// to give up on it: a peer that lost power or its cable sends nothing, not even a close, and
// would hold its session and its connection slot for good. Socket-free: times come in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vandelor::iscsi {

class IdlePing {
 public:
  using Clock = std::chrono::steady_clock;

  // A ping after `interval` without a PDU from the initiator; the connection is given up
  // when nothing comes within `deadline` of the ping.
  IdlePing(std::chrono::milliseconds interval, std::chrono::milliseconds deadline,
           Clock::time_point now)
      : interval_(interval), deadline_(deadline), last_heard_(now) {}

  // A PDU came from the initiator, whatever it was: it is alive.
  void Heard(Clock::time_point now);

  enum class Action { kWait, kPing, kDrop };
  struct Due {
    Action action = Action::kWait;
    std::chrono::milliseconds wait{0};  // with kWait: how long until something is due
  };
  Due Next(Clock::time_point now) const;

  // A ping went out at `now`; returns the target transfer tag it carries (never the reserved
  // 0xFFFFFFFF, which would mean "no answer wanted").
  std::uint32_t Pinged(Clock::time_point now);

  std::chrono::milliseconds deadline() const { return deadline_; }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds deadline_;
  Clock::time_point last_heard_;
  std::optional<Clock::time_point> pinged_;
  std::uint32_t next_tag_ = 1;
};

}  // namespace vandelor::iscsi
