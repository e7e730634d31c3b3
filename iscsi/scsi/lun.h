// The boundary between the iSCSI transport and the SCSI device it serves.
//
// The transport gathers a command's data-out (immediate, unsolicited and R2T-solicited data)
// into one buffer before calling Execute, and sends what the task's data_in holds at its
// completion as Data-In PDUs cut to the initiator's limits. Execute is called from several
// connection threads at once; the device keeps its own state safe.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "iscsi/io/io_callback.h"
#include "iscsi/scsi/image_gateways.h"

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
class Lun;

// The device's room in a task while the task's I/O is under way: the callback the image
// reports to, and what the device needs to finish the task from there. Kept in the task so
// that starting I/O allocates nothing.
class TaskIo final : public io::IoCallback {
 public:
  // Runs on the thread that heard the I/O end; `how` is whatever the device armed it with.
  using Finish = void (*)(void* device, ScsiTask& task, std::uint32_t how, int error);
  void Arm(ScsiTask& task, Finish finish, void* device, std::uint32_t how) {
    task_ = &task;
    finish_ = finish;
    device_ = device;
    how_ = how;
  }
  void IoDone(int error) override { finish_(device_, *task_, how_, error); }

 private:
  ScsiTask* task_ = nullptr;
  Finish finish_ = nullptr;
  void* device_ = nullptr;
  std::uint32_t how_ = 0;
};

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

  // The device's, from Execute until it completes the task.
  TaskIo io;
  // What a LUN map keeps of the route it gave the task. The unit, so that a reload dropping it
  // meanwhile does not take it from under the task's I/O; it is let go when the task is routed
  // again or destroyed, on its owner's thread, never on the image's (whose threads the unit may
  // own). And the number the initiator addressed, back in request.lun once the task completes
  // (until then the request carries the unit's own number).
  struct Route {
    std::shared_ptr<Lun> unit;
    std::uint64_t addressed = 0;
  } route;

 private:
  std::array<TaskCompletion*, 4> completions_{};
  std::size_t depth_ = 0;
};

class Lun {
 public:
  virtual ~Lun() = default;
  // Carries the task out and calls task.Complete() exactly once: on any thread, possibly
  // before Execute returns. The response starts as default (GOOD, no sense). The data-in ends
  // up holding exactly the command's data-in, replacing whatever it held (empty when there is
  // none): a reused task keeps its capacity, and a read reuses its size too, sparing the
  // zero-fill a cleared vector would need to grow. Execute may wait for other commands of the
  // unit (a COMPARE AND WRITE for the writes under way), never for its own completion, so it
  // is called from the transport's threads, not from the image's completions.
  virtual void Execute(ScsiTask& task) = 0;
  // Runs one command and waits for its end, for tools, tests and callers that do one command
  // at a time. Pass the same vector for every command, as a task's own.
  ScsiResponse ExecuteAndWait(const ScsiRequest& request, std::vector<std::uint8_t>& data_in);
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
  // The target ports the unit is served through, told each time the configuration is taken
  // (at the start and on every reload). A unit that gateways on other hosts serve too makes
  // them known there; one only this process serves needs them for nothing.
  virtual void ServedThrough(std::vector<scsi::GatewayPort> ports) { (void)ports; }
  // Every gateway's ports of a unit several serve, this process's included; empty for a unit
  // only this process serves.
  virtual std::vector<scsi::GatewayPortState> GatewayPorts() const { return {}; }
};

// A unit that answers every command before Execute returns.
class ImmediateLun : public Lun {
 public:
  void Execute(ScsiTask& task) final {
    task.response = ExecuteNow(task.request, task.data_in);
    task.Complete();
  }
  virtual ScsiResponse ExecuteNow(const ScsiRequest& request,
                                  std::vector<std::uint8_t>& data_in) = 0;
};

}  // namespace vandelor::iscsi
