// The target's sessions: every live connection, and which one holds each initiator port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vandelor::iscsi {

// A connection as the table sees it: something that can be told to stop.
class SessionMember {
 public:
  // No more reading (graceful) or no more anything (drop); from any thread.
  virtual void StopReading() = 0;
  virtual void Drop() = 0;

 protected:
  ~SessionMember() = default;
};

// Every live connection, and the normal sessions by initiator port (name and ISID).
class SessionTable {
 public:
  void Add(SessionMember* c);
  void Remove(SessionMember* c);
  // Makes `c` the session of `port` in one step: from then on `c` holds the port, and every
  // older connection that claimed it is ended and waited for, so the device sees their nexus
  // leave before the new one arrives, and no two of them ever serve at once. Of logins racing
  // for one port the last to claim it wins; the others are ended. Returns the TSIH (the one
  // given, or a new one for 0), or nullopt when a later login took the port over meanwhile or
  // an older connection did not end within `limit`: the login must then fail.
  std::optional<std::uint16_t> Claim(SessionMember* c, const std::string& port, std::uint16_t tsih,
                                     std::chrono::milliseconds limit);
  bool HasSession(const std::string& port, std::uint16_t tsih);
  // Stops reading on every connection; what they answered is still sent.
  void StopAll();
  // Ends every connection at once except `keep` (a target cold reset).
  void DropAllExcept(const SessionMember* keep);
  // Waits until no connection is left.
  void WaitEmpty();
  // The same, for at most `limit`; true when none is left.
  bool WaitEmptyFor(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<SessionMember*> all_;
  struct Session {
    SessionMember* connection = nullptr;
    std::uint16_t tsih = 0;
  };
  std::map<std::string, Session> by_port_;
  // Every connection that claimed a port and has not left yet, the holder included.
  std::map<std::string, std::vector<SessionMember*>> claimants_;
  std::uint16_t next_tsih_ = 1;
};

}  // namespace vandelor::iscsi
