// One initiator connection: login, then the full feature phase, on a thread of its own.
// With MaxConnections=1 a session is exactly one connection. The protocol's decisions are
// in session/, the wire format in pdu/; this is the loop that joins them to the socket, the
// session table and the device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iscsi/command_path.h"
#include "iscsi/console.h"
#include "iscsi/metrics.h"
#include "iscsi/pdu/bhs.h"
#include "iscsi/pdu/pdu_stream.h"
#include "iscsi/scsi/lun.h"
#include "iscsi/session/chap_throttle.h"
#include "iscsi/session/command_window.h"
#include "iscsi/session/discovery.h"
#include "iscsi/session/idle_ping.h"
#include "iscsi/session/login.h"
#include "iscsi/session/negotiation.h"
#include "iscsi/session/session_table.h"
#include "iscsi/session/task_management.h"
#include "iscsi/session/text_exchange.h"
#include "iscsi/session/write_memory.h"
#include "iscsi/session/write_task.h"
#include "iscsi/settings.h"
#include "iscsi/targets.h"

namespace vandelor::iscsi {

// How long a peer may keep a connection without getting anywhere.
struct Timeouts {
  std::chrono::milliseconds login{30000};            // the whole login, first byte to last
  std::chrono::milliseconds discovery_idle{300000};  // between PDUs of a discovery session
  // A logged-in session quiet this long gets a NOP-In ping, and is closed when nothing comes
  // back within the deadline: an initiator that vanished holds no session.
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds ping_deadline{30000};
  // A PDU begun (its first byte read) must be whole within this, in every phase: no ping
  // reaches a peer in the middle of a PDU, so it gets as long as a ping's answer would.
  std::chrono::milliseconds pdu{30000};
  // A peer that takes none of what is sent for this long (counted from the last byte it took)
  // is gone or will not read; its connection ends.
  std::chrono::milliseconds send{60000};
};

// Why a connection ended, for its last console line.
struct ConnectionEnd {
  PduStream::Ending ending = PduStream::Ending::kNone;
  int error = 0;              // the errno of PduStream::Ending::kFailed
  bool logged_in = false;     // the login had completed
  bool discovery = false;     // a discovery session
  std::string peer;           // address:port
  std::string initiator;      // the initiator's name, when it gave one
  std::uint16_t session = 0;  // TSIH of a normal session
  const Timeouts* timeouts = nullptr;
};
struct EndLine {
  std::string text;
  int level = kErrorsOnly;
  // The kind of line, when a peer could cause it again and again.
  std::optional<Repeated> repeated = Repeated::kPeerError;
};
// The console line for it, or nothing when there is nothing to tell: the connection ended for
// a reason told already, or a peer gave a login up.
std::optional<EndLine> DescribeEnd(const ConnectionEnd& end);

struct TargetContext {
  // The targets, hosts and LUNs in force; a connection takes them when it begins.
  const TargetRegistry& registry;
  Console& console;
  SessionTable& sessions;
  TargetLimits limits;
  Timeouts timeouts{};
  // The budget for write data; nullptr: writes are not counted.
  WriteMemory* write_memory = nullptr;
  // The pace of CHAP answers, shared by all connections; nullptr: not paced.
  ChapThrottle* chap_throttle = nullptr;
  // What is counted for Prometheus; nullptr: nothing.
  Metrics* metrics = nullptr;
};

class Connection final : public SessionMember, private CommandLink {
 public:
  // `address`: the listening address the peer connected to.
  Connection(int fd, std::string peer, TargetContext& context, ListenAddress address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection until it ends; closes the socket.
  void Run();
  // From another thread: no more reading (graceful) or no more anything (drop).
  void StopReading() override;
  void Drop() override;
  // Logged in as an allowed initiator in a normal session; from any thread.
  bool proven() const { return proven_.load(std::memory_order_relaxed); }

 private:
  // Reading: false ends the connection (a digest error is logged, and a data digest error
  // answered with a Reject, first).
  PduStream::Result ReadHeader();
  bool ReadData(std::uint8_t* dest) override;
  bool ReadData() { return ReadData(nullptr); }
  // Reads and drops the data segment of request_ when no handler took it.
  bool DropData();

  // Sends a reply once request_ is read whole.
  bool Send(Bhs& bhs, std::span<const std::uint8_t> data = {}, bool more = false);
  bool SendPdu(Bhs& bhs, std::span<const std::uint8_t> data, bool more) override {
    return Send(bhs, data, more);
  }
  bool Flush() override { return stream_.Flush(); }
  bool Reject(std::uint8_t reason, const std::string& why) override {
    return SendReject(reason, why);
  }
  // StatSN (taking the next one when `status`), ExpCmdSN and MaxCmdSN.
  void Stamp(Bhs& bhs, bool status) override;
  void StampWindow(Bhs& bhs) override;
  // `why`, when given, goes into the console line.
  bool SendReject(std::uint8_t reason, const std::string& why = {});
  // Gives back the memory of writes that ended, and opens window slots as far as the memory
  // holds (never past the window's size, less the commands in it).
  void OpenWindow();

  // Holds each answer to the CHAP challenge to the throttle's pace. The wait is on this
  // connection's own thread and holds nothing the connection did not hold already: a login
  // not yet proven stays the first to be closed when room is needed, and a Drop or the peer
  // leaving ends the wait at once.
  class ChapPacing final : public ChapGate {
   public:
    explicit ChapPacing(Connection& connection) : connection_(connection) {}
    bool Admit(const std::string& chap_name) override;
    void Passed() override;
    // The wait for the answer's turn ended because the peer left or the target is stopping.
    bool cut_short() const { return cut_short_; }

   private:
    Connection& connection_;
    bool cut_short_ = false;
    std::string address_;
    std::string name_;
    ChapThrottle::Admission admission_;
  };
  // The peer's address as the throttle knows it. IPv6 whole, not by its /64: every host of a
  // LAN shares one, and one guesser there would slow them all; a guesser rotating through its
  // addresses meets the CHAP name's own pace.
  std::string PeerAddress() const;
  // Waits until `until`; false when the connection is stopped or the peer left first.
  bool WaitUntil(std::chrono::steady_clock::time_point until);

  // Login phase; true when the full feature phase begins.
  bool Login();
  bool AnswerLogin(const LoginReply& reply);
  // Takes the initiator port over (ending older sessions of it) and the session's share of
  // the write memory; the refusal when it cannot.
  std::optional<LoginReply> StartSession();

  // Full feature phase; false ends the connection.
  bool Serve();
  // Waits for the next PDU of a normal session, pinging the initiator when it is quiet; false
  // when it answered no ping in time.
  bool WaitForPdu(IdlePing& ping);
  bool Dispatch();
  void SayWhyEnded(bool logged_in);
  bool AcceptCmdSn();
  bool OnScsiCommand();
  void ReleaseIdleBuffers();
  bool OnNopOut();
  bool OnText();
  // The answer to a whole Text request's keys.
  std::string AnswerText(const std::vector<KeyValue>& keys);
  // The targets SendTargets may name to this initiator.
  std::vector<PortalInfo> VisibleTargets() const;
  bool OnTaskManagement();
  // False ends the connection.
  bool CarryOut(const TmfDecision& decision, std::uint64_t lun);
  bool OnLogout();
  std::string LocalAddress() const;

  int fd_;
  std::string peer_;
  TargetContext& ctx_;
  ListenAddress address_;
  std::shared_ptr<const Served> served_;  // as it was when the connection began
  // A normal session's LUNs and its host's sessions, once logged in.
  std::shared_ptr<LunMap> luns_;
  std::shared_ptr<HostSessions> host_sessions_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> proven_{false};
  PduStream stream_;
  Bhs request_;  // the PDU being handled

  ChapPacing chap_pacing_{*this};
  LoginNegotiation login_;
  TextExchange text_;
  SessionParams params_;
  std::uint16_t tsih_ = 0;
  NexusId nexus_ = 0;
  bool nexus_open_ = false;
  bool answered_refused_ = false;  // a refused initiator's discovery session got its answer

  std::uint32_t stat_sn_ = 0;
  CommandWindow window_;
  bool window_ready_ = false;  // the session's memory is settled: the window may open
  std::unique_ptr<SessionMemory> memory_;
  // After the memory it counts with. The destructor closes it first of all: the commands in
  // flight end before anything they use goes.
  CommandPath path_;
};

}  // namespace vandelor::iscsi
