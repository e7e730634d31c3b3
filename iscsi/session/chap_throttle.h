// How fast CHAP answers are checked: the brake on guessing the secret. Socket-free: times come
// in, and the caller does the waiting.
//
// Each answer to the target's challenge is an attempt, counted as failed when it is admitted
// (and taken back once it proves right), so answers sent side by side on many connections are
// counted before any of them is checked. Two records keep the pace:
//  - the peer's address: after a few failures, each further answer waits for its turn, the
//    turns spaced by a delay that doubles with every failure up to a cap;
//  - the CHAP name: failures from addresses still in their free attempts add up here, so an
//    attacker going round many addresses meets the same doubling delay for the name. An
//    address from which the name logged in correctly lately passes this record by: others'
//    guessing never delays the allowed initiator's own hosts.
// An answer whose turn is further away than max_wait is refused without being checked, so no
// key has more than a few answers waiting, whatever the number of connections. Records are
// forgotten after a quiet period, and their number is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vandelor::iscsi {

class ChapThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;

  struct Pace {
    int free_failures;  // failures before anything waits
    Ms first_delay;     // the spacing after them, doubling per failure
    Ms max_delay;
  };
  struct Rules {
    Pace address{3, Ms(500), Ms(8000)};
    // Wider than an address's: one address guessing at its pace leaves room for the allowed
    // initiator on another, and only many addresses together fill it.
    Pace name{6, Ms(250), Ms(2000)};
    Ms max_wait{8000};
    Ms forget_after{60000};          // a record with no failure for this long is dropped
    Ms remember_success{3600000};    // how long an address stays known for its name
    std::size_t max_records = 4096;  // per table; the stalest go first
  };

  struct Admission {
    bool check = false;    // false: refuse unchecked, too many answers wait already
    Clock::time_point at;  // when the answer may be checked
    bool counted_name = false;
  };

  ChapThrottle() = default;
  explicit ChapThrottle(Rules rules) : rules_(rules) {}

  // An answer from `address` under CHAP name `name` arrives at `now`.
  Admission Admit(const std::string& address, const std::string& name, Clock::time_point now);
  // The admitted answer was right: its failure is taken back and the address is known for the
  // name from now on.
  void Passed(const std::string& address, const std::string& name, const Admission& admission,
              Clock::time_point now);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last{};       // the last failure counted
    Clock::time_point next_free{};  // the next answer's turn
  };
  using Table = std::unordered_map<std::string, Record>;
  Record& Find(Table& table, const std::string& key, Clock::time_point now);
  void MakeRoom(Table& table, Clock::time_point now);
  static Ms Delay(const Pace& pace, int failures);
  bool Known(const std::string& pair, Clock::time_point now);

  Rules rules_;
  std::mutex mutex_;
  Table addresses_;
  Table names_;
  std::unordered_map<std::string, Clock::time_point> known_;  // "address name" -> last success
};

}  // namespace vandelor::iscsi
