// The memory that holds write data between its arrival and its write to the image: one budget
// for the whole target, kept by flow control (the command window, R2Ts) rather than by
// failing commands.
//
// Each normal session reserves, at login, room for one whole command and for the unsolicited
// data of one command-window slot. Its oldest write always fits in that reservation, so a
// session makes progress whatever the others hold. Everything else it lets the initiator send
// (more window slots, unsolicited data of its other writes, R2Ts for them) it borrows from the
// shared part of the budget, and it asks for nothing it could not borrow: such R2Ts wait until
// memory comes back, and the window stays narrow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vandelor::iscsi {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;
// 256 MiB: with a 4 MiB command, about thirty sessions at once each keep a reservation, and
// one or a few busy sessions get a full command window of large writes from the shared half,
// while a peer that sends commands and withholds their data pins no more than this.
inline constexpr std::size_t kDefaultWriteMemory = 256 * kMiB;
// Enough for one session's reservation in the half kept for reservations.
inline constexpr std::size_t kMinWriteMemory = 16 * kMiB;

// The whole target's budget; shared by every connection's thread.
class WriteMemory {
 public:
  explicit WriteMemory(std::size_t budget) : budget_(budget) {}
  WriteMemory(const WriteMemory&) = delete;
  WriteMemory& operator=(const WriteMemory&) = delete;

  std::size_t budget() const { return budget_; }
  // Half the budget is for reservations and half is shared, so sessions that borrow all they
  // may never keep a new session from its reservation.
  std::size_t reservable() const { return budget_ / 2; }
  std::size_t shared() const { return budget_ - reservable(); }

  // False when the reservations already made leave no room for this one.
  bool Reserve(std::size_t bytes);
  void Unreserve(std::size_t bytes);
  // Changes what one session borrows from `from` to `to` bytes. A session borrows at most a
  // quarter of the shared part, so a few that pin data leave some for the rest. False (and
  // nothing changes) when there is no room; giving back always succeeds. Buffers kept only to
  // be reused (`spare`) may leave no less than half the shared part free.
  bool Borrow(std::size_t from, std::size_t to, bool spare = false);

  // What is taken now, for tests and the console.
  std::size_t reserved() const;
  std::size_t borrowed() const;

 private:
  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::size_t reserved_ = 0;
  std::size_t borrowed_ = 0;
};

// One session's account with the budget; used by its connection's thread only.
class SessionMemory {
 public:
  explicit SessionMemory(WriteMemory& memory) : memory_(memory) {}
  ~SessionMemory() { Close(); }
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // Takes the session's reservation: one whole command of `command_bytes`, and the unsolicited
  // data of one slot, `slot_bytes`. False when the budget has no room for another session.
  bool Open(std::size_t command_bytes, std::size_t slot_bytes);
  void Close();
  bool open() const { return reserved_ != 0; }
  // What one open window slot may bring unasked.
  std::size_t slot_bytes() const { return slot_bytes_; }

  // Holds `beyond_oldest` bytes: everything the initiator may send except the oldest write's
  // data, which the reservation holds. What the slot part of the reservation does not cover is
  // borrowed. False (and nothing changes) when that much cannot be borrowed, or when `spare`
  // (what grows is only buffers kept for reuse) and growing would take the shared part past
  // half.
  bool Hold(std::size_t beyond_oldest, bool spare = false);
  std::size_t borrowed() const { return borrowed_; }

 private:
  WriteMemory& memory_;
  std::size_t reserved_ = 0;
  std::size_t slot_bytes_ = 0;
  std::size_t borrowed_ = 0;
};

}  // namespace vandelor::iscsi
