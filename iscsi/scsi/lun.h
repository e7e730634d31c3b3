// The boundary between the iSCSI transport and the SCSI device it serves.
//
// The transport gathers a command's data-out (immediate, unsolicited and R2T-solicited data)
// into one buffer before calling Execute, and sends what Execute leaves in data_in as Data-In
// PDUs cut to the initiator's limits. Execute is called from several connection threads at
// once; the device keeps its own state safe.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vandelor::iscsi {

enum class ScsiStatus : std::uint8_t {
  kGood = 0x00,
  kCheckCondition = 0x02,
  kConditionMet = 0x04,
  kBusy = 0x08,
  kReservationConflict = 0x18,
  kTaskSetFull = 0x28,
  kTaskAborted = 0x40,
};

// The most data one command moves (the Block Limits page's maximum transfer length): the
// transport refuses a write announcing more before buffering anything for it.
inline constexpr std::uint32_t kMaxTransferBytes = 4u << 20;

// Which initiator port is asking: unit attentions and reservations are kept per I_T nexus.
using NexusId = std::uint64_t;

struct ScsiRequest {
  NexusId nexus = 0;
  std::uint64_t lun = 0;              // the LUN number the initiator addressed
  std::span<const std::uint8_t> cdb;  // 6 to 16 bytes (more with an extended CDB AHS)
  std::uint32_t expected_length = 0;  // Expected Data Transfer Length of the command PDU
  bool read = false;                  // the R bit: the initiator expects data-in
  bool write = false;                 // the W bit: data_out holds what it sent
  std::span<const std::uint8_t> data_out;
  // Set once the connection that sent the command is dropped: nobody waits for its status any
  // more, so a command that waits for long work gives up waiting (the work goes on).
  const std::atomic<bool>* abandoned = nullptr;
  // When the command's PDU began to arrive, for latency counts: taken once by the transport,
  // so whoever measures needs one clock read, at the end.
  std::chrono::steady_clock::time_point arrived{};
};

struct ScsiResponse {
  ScsiStatus status = ScsiStatus::kGood;
  // Fixed-format sense data (response code 0x70), valid when sense_length > 0.
  std::array<std::uint8_t, 32> sense{};
  std::uint8_t sense_length = 0;
  // What the command would transfer if the initiator had allowed it, in bytes, for the
  // residual counts: for data-in the length before truncation to expected_length, for
  // data-out the length the CDB asked for.
  std::uint32_t wanted_length = 0;
};

struct ScsiTask;

// Hears that a task ended: its response and data-in are final.
class TaskCompletion {
 public:
  virtual void TaskDone(ScsiTask& task) = 0;

 protected:
  ~TaskCompletion() = default;
};

// One command on its way through the device. Whoever hands it to Lun::Execute owns it and
// keeps it alive, unmoved, until its completion is called.
struct ScsiTask {
  ScsiRequest request;
  ScsiResponse response;
  // The command's data-in once it ends. The owner reuses the task, so the capacity is kept.
  std::vector<std::uint8_t> data_in;

  // Who hears of the end, the last pushed first: a decorator pushes itself before passing the
  // task on, and in its TaskDone calls Complete() again for the one before it. No allocation
  // per command.
  void PushCompletion(TaskCompletion* completion) {
    assert(depth_ < completions_.size());
    completions_[depth_++] = completion;
  }
  void Complete() {
    assert(depth_ > 0);
    completions_[--depth_]->TaskDone(*this);
  }

 private:
  std::array<TaskCompletion*, 4> completions_{};
  std::size_t depth_ = 0;
};

class Lun {
 public:
  virtual ~Lun() = default;
  // Carries the task out and calls task.Complete() exactly once: on any thread, possibly
  // before Execute returns. The response starts as default (GOOD, no sense). Until every
  // device is asynchronous this runs the synchronous Execute below.
  virtual void Execute(ScsiTask& task) {
    task.response = Execute(task.request, task.data_in);
    task.Complete();
  }
  // Leaves exactly the command's data-in in data_in, replacing whatever it held (empty when
  // there is none). Pass the same vector for every command: its capacity is reused, and a
  // read reuses its size too, sparing the zero-fill a cleared vector would need to grow.
  virtual ScsiResponse Execute(const ScsiRequest& request, std::vector<std::uint8_t>& data_in) = 0;
  // Task management: a LUN reset or a target reset clears what the standard says it clears
  // and raises a unit attention for every nexus, `from` included (as SAM has it for a logical
  // unit reset; multipath initiators and libiscsi's test suite expect it on every path).
  virtual void Reset(NexusId from) = 0;
  // A new nexus (a session logging in) starts with the power-on unit attention. The initiator
  // port names it the way SCSI does, "<initiator name>,i,0x<ISID in hex>": reservations kept
  // across a restart find their nexus again by it.
  virtual void NexusLoggedIn(NexusId nexus, std::string_view initiator_port) = 0;
  virtual void NexusLoggedOut(NexusId nexus) = 0;
  // The medium cannot be written: writes fail with DATA PROTECT.
  virtual bool WriteProtected() const { return false; }
  // Ends work the device does on its own, outside any command (a sanitize), when the target
  // stops; commands waiting for it are answered. Returns what the console should tell of the
  // work cut short, or nothing.
  virtual std::string StopBackgroundWork() { return {}; }
  // Takes a larger capacity, in 512-byte sectors, and tells every nexus CAPACITY DATA HAS
  // CHANGED. Returns why it cannot (empty when done).
  virtual std::string Grow(std::uint64_t capacity_sectors) {
    (void)capacity_sectors;
    return "its size cannot change while it is served";
  }
};

}  // namespace vandelor::iscsi
