// One initiator connection: login, then the full feature phase, on a thread of its own.
// With MaxConnections=1 a session is exactly one connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "iscsi/console.h"
#include "iscsi/pdu/codec.h"
#include "iscsi/pdu/pdu_stream.h"
#include "iscsi/scsi/lun.h"
#include "iscsi/session/negotiation.h"
#include "iscsi/session/session_table.h"
#include "iscsi/settings.h"

namespace vandelor::iscsi {

// How long a peer may keep a connection without getting anywhere.
struct Timeouts {
  std::chrono::milliseconds login{30000};            // the whole login, first byte to last
  std::chrono::milliseconds discovery_idle{300000};  // between PDUs of a discovery session
};

struct TargetContext {
  const TargetSettings& settings;
  Lun& lun;
  Console& console;
  SessionTable& sessions;
  TargetLimits limits;
  Timeouts timeouts{};
};

class Connection {
 public:
  Connection(int fd, std::string peer, TargetContext& context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection until it ends; closes the socket.
  void Run();
  // From another thread: no more reading (graceful) or no more anything (drop).
  void StopReading();
  void Drop();

 private:
  struct R2tState {
    std::uint32_t ttt = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t received = 0;
    std::uint32_t next_data_sn = 0;
  };
  // A write waiting for its data.
  struct WriteTask {
    std::uint32_t itt = 0;
    std::uint64_t lun_field = 0;
    std::uint64_t lun = 0;
    std::vector<std::uint8_t> cdb;
    std::uint32_t expected_length = 0;
    bool read = false;
    bool immediate = false;  // outside the command window
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity = 0;
    std::uint32_t received = 0;           // bytes in place, all from offset 0 up
    bool unsolicited_open = false;        // unsolicited Data-Out may still come
    std::uint32_t unsolicited_limit = 0;  // end of the unsolicited part
    std::uint32_t unsolicited_data_sn = 0;
    std::uint32_t next_r2t_offset = 0;  // first byte not yet asked for
    std::uint32_t r2t_sn = 0;
    std::vector<R2tState> r2ts;  // outstanding
  };

  // Reading: false ends the connection (a digest error is logged, and a data digest error
  // answered with a Reject, first).
  bool ReadHeader(Bhs& bhs);
  bool ReadData(const Bhs& bhs, std::uint8_t* dest);
  bool ReadDataToScratch(const Bhs& bhs);
  // Reads and drops the data segment of request_ when no handler took it.
  bool DropData();

  bool Send(Bhs& bhs, const std::uint8_t* data, std::uint32_t length, bool more = false);
  void StampCounters(Bhs& bhs, bool advance_stat_sn);
  // Writes waiting for data that hold a slot of the command window.
  std::uint32_t QueuedTasks() const;
  std::uint32_t MaxCmdSn() const;

  // Login phase; true when the full feature phase begins.
  bool Login();
  // Refuses the login with a console line saying why; always false.
  bool SendLoginFailure(const Bhs& request, std::uint8_t status_class, std::uint8_t detail,
                        const std::string& why);

  // Full feature phase; false ends the connection.
  bool Serve();
  bool OnScsiCommand(const Bhs& bhs);
  bool OnDataOut(const Bhs& bhs);
  bool OnNopOut(const Bhs& bhs);
  bool OnText(const Bhs& bhs);
  bool OnTaskManagement(const Bhs& bhs);
  bool OnLogout(const Bhs& bhs);
  bool SendReject(const Bhs& bhs, std::uint8_t reason);
  // Checks the CmdSN of a command: true when it is to be carried out.
  bool AcceptCmdSn(const Bhs& bhs);
  // Moves ExpCmdSN past CmdSNs whose commands were aborted before they arrived.
  void SkipAbortedCmdSns();

  bool ContinueWrite(WriteTask& task);
  bool SendR2ts(WriteTask& task);
  bool Execute(std::uint32_t itt, std::uint64_t lun_field, std::uint64_t lun,
               std::span<const std::uint8_t> cdb, std::uint32_t expected_length, bool read,
               bool write, std::span<const std::uint8_t> data_out, std::uint32_t r2t_count);
  bool SendStatus(std::uint32_t itt, std::uint32_t expected_length, bool read,
                  const ScsiResponse& response, std::uint32_t exp_data_sn);
  WriteTask* FindTask(std::uint32_t itt);
  std::unique_ptr<WriteTask> TakeTask(std::uint32_t itt);
  void Recycle(std::unique_ptr<WriteTask> task);
  void FinishTask(std::uint32_t itt);
  std::string SendTargetsReply(const std::string& which) const;

  int fd_;
  std::string peer_;
  TargetContext& ctx_;
  std::atomic<bool> stopping_{false};
  PduStream stream_;
  Bhs request_;  // the PDU being handled

  SessionParams params_;
  bool discovery_ = false;
  std::string initiator_name_;
  Isid isid_{};
  std::uint16_t tsih_ = 0;
  std::uint16_t cid_ = 0;
  NexusId nexus_ = 0;
  bool nexus_open_ = false;
  bool allowed_ = false;

  std::uint32_t stat_sn_ = 0;
  std::uint32_t exp_cmd_sn_ = 0;
  std::uint32_t next_ttt_ = 1;
  std::vector<std::uint32_t> aborted_cmd_sns_;  // within the window, not yet reached

  std::vector<std::unique_ptr<WriteTask>> tasks_;
  std::vector<std::unique_ptr<WriteTask>> spare_tasks_;  // reused with their buffers
  std::vector<std::uint8_t> data_in_;
  std::vector<std::uint8_t> cdb_;
};

std::string IsidText(const Isid& isid);

}  // namespace vandelor::iscsi
